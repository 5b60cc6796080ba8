// Texts through the real bridge, both ways: what a QQ user typed reaches the application, and
// what the application sends reaches OPQ, character for character. Typed backslashes and
// escapes, U+0000, lone surrogates, line breaks and every code point from U+0001 to U+10FFFF.
// The JSON on both sides is read with a strict reader, as the applications read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"

namespace bridge::fakes {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBot = "10000";
constexpr std::string_view kMessageEvent = R"("post_type":"message")";

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A JSON string literal of UTF-8 text, characters raw where JSON allows it.
std::string jsonLiteral(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", b);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The CQ-code text of a QQ user's plain text (OneBot v11's escapes).
std::string cqEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '[') {
      out += "&#91;";
    } else if (c == ']') {
      out += "&#93;";
    } else {
      out += c;
    }
  }
  return out;
}

// A group message event from OPQ whose Content is the given JSON string literal.
std::string groupMessage(std::string_view contentLiteral, int msgSeq) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
         R"("SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":42,"MsgUid":7300000000000000001,)"
         R"("GroupInfo":{"GroupCard":"c","GroupCode":20002,"GroupName":"g"}},)"
         R"("MsgBody":{"SubMsgType":0,"Content":)" +
         std::string(contentLiteral) + R"(,"AtUinLists":null,"Images":null}}}})";
}

// One bridge for the suite, with a saved login so that no QR login runs.
class TextE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDirectory>();
    onebot_ = std::make_unique<FakeOneBot>();
    opq_ = std::make_unique<FakeOpq>();
    std::filesystem::create_directories(dir_->path() + "/UsersConf");
    std::ofstream(dir_->path() + "/UsersConf/" + kBot + ".conf") << "";
    const std::string binary = copyExecutable(BRIDGE_BINARY_PATH, dir_->path());
    bridge_ = std::make_unique<BridgeProcess>(
        BridgeLaunch{binary, {opq_->portText(), onebot_->url(), kBot}, dir_->path()});
  }

  static void TearDownTestSuite() {
    if (bridge_) {
      bridge_->writeLine("");
      EXPECT_EQ(bridge_->waitExit(), 0);
    }
    bridge_.reset();
    opq_.reset();
    onebot_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_->waitForConnection(20s));
    ASSERT_TRUE(opq_->waitForConnection(20s));
    opq_->setReply("MessageSvc.PbSendMsg",
                   R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":5,)"
                   R"("MsgTime":)" +
                       std::to_string(std::time(nullptr)) + "}}");
  }

  // Pushes an event whose Content is the literal; the event the application gets, read as the
  // application reads it (discarded when none comes or it is no JSON).
  static nlohmann::json receivedEvent(std::string_view contentLiteral) {
    if (!opq_->push(groupMessage(contentLiteral, ++msgSeq_)))
      return nlohmann::json::value_t::discarded;
    const std::optional<std::string> frame = onebot_->nextFrameContaining(kMessageEvent, 30s);
    if (!frame) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(*frame, nullptr, false);
  }
  static std::optional<std::string> receivedMessage(std::string_view contentLiteral) {
    const nlohmann::json event = receivedEvent(contentLiteral);
    if (event.is_discarded()) return std::nullopt;
    return event.value("raw_message", std::string("<no raw_message>"));
  }

  // The message get_msg gives for a message id, as the application reads it.
  static std::optional<std::string> storedMessage(int64_t id) {
    const std::string echo = "g" + std::to_string(++echo_);
    if (!onebot_->send(R"({"action":"get_msg","params":{"message_id":)" + std::to_string(id) +
                       R"(},"echo":")" + echo + "\"}")) {
      return std::nullopt;
    }
    const std::optional<std::string> reply =
        onebot_->nextFrameContaining("\"echo\":\"" + echo + "\"", 30s);
    if (!reply) return std::nullopt;
    const nlohmann::json read = nlohmann::json::parse(*reply, nullptr, false);
    if (read.is_discarded() || !read.contains("data") || !read["data"].is_object()) {
      return "<no data: " + reply->substr(0, 200) + ">";
    }
    return read["data"].value("message", std::string("<no message>"));
  }

  // Sends a group message of one text segment given as a JSON string literal; the Content OPQ
  // was asked to send, read as OPQ reads it (nullopt when there was no successful reply).
  static std::optional<std::string> sentContent(std::string_view textLiteral) {
    const std::string echo = "t" + std::to_string(++echo_);
    const int before = static_cast<int>(opq_->requestsFor("MessageSvc.PbSendMsg").size());
    const std::string action = R"({"action":"send_group_msg","params":{"group_id":20002,"message":)"
                               R"([{"type":"text","data":{"text":)" +
                               std::string(textLiteral) + R"(}}]},"echo":")" + echo + "\"}";
    if (!onebot_->send(action)) return std::nullopt;
    const std::optional<std::string> reply =
        onebot_->nextFrameContaining("\"echo\":\"" + echo + "\"", 30s);
    if (!reply || reply->find(R"("status":"ok")") == std::string::npos) return std::nullopt;
    const std::vector<RecordedRequest> sends = opq_->requestsFor("MessageSvc.PbSendMsg");
    if (static_cast<int>(sends.size()) != before + 1) return "<no send request>";
    const nlohmann::json body = nlohmann::json::parse(sends.back().body, nullptr, false);
    if (body.is_discarded()) return "<not JSON>";
    return body["CgiRequest"].value("Content", std::string("<no Content>"));
  }

  inline static std::unique_ptr<TempDirectory> dir_;
  inline static std::unique_ptr<FakeOneBot> onebot_;
  inline static std::unique_ptr<FakeOpq> opq_;
  inline static std::unique_ptr<BridgeProcess> bridge_;
  inline static int msgSeq_ = 100;
  inline static int echo_ = 0;
};

struct TextCase {
  const char* name;
  std::string literal;  // the JSON string literal the peer sends
  std::string text;     // the UTF-8 text it stands for, which the other side must get
};

const std::vector<TextCase>& textCases() {
  static const std::vector<TextCase> cases = {
      {"a typed escape is text, not a mention code", R"("\\u005bCQ:at,qq=10000\\u005d")",
       R"(\u005bCQ:at,qq=10000\u005d)"},
      {"a path keeps its backslashes", R"("C:\\users\\u0041dmin")", R"(C:\users\u0041dmin)"},
      {"U+0000", R"("a\u0000b")", std::string("a\0b", 3)},
      {"a raw NUL byte", std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
      {"a lone surrogate becomes U+FFFD", R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {"line feeds stay line feeds", R"("l1\nl2\r\nl3")", "l1\nl2\r\nl3"},
      {"characters code page 936 would not give back",
       "\"\xE2\x82\xAC \xE1\xB8\xBF \xE2\xBA\x81 \xE2\xBF\xB0 \xE3\x91\x87 \xEF\xB8\x90 "
       "\xE9\xBE\xB4 \xEE\x80\x80\"",
       "\xE2\x82\xAC \xE1\xB8\xBF \xE2\xBA\x81 \xE2\xBF\xB0 \xE3\x91\x87 \xEF\xB8\x90 "
       "\xE9\xBE\xB4 \xEE\x80\x80"},
  };
  return cases;
}

// Also as the message store gives it back (get_msg): its own JSON round trip keeps the text.
TEST_F(TextE2eTest, AQqUsersTextReachesTheApplicationExactly) {
  for (const TextCase& c : textCases()) {
    const nlohmann::json event = receivedEvent(c.literal);
    ASSERT_FALSE(event.is_discarded()) << c.name;
    EXPECT_EQ(event.value("raw_message", ""), cqEscaped(c.text)) << c.name;
    EXPECT_EQ(storedMessage(event.value("message_id", int64_t{0})), cqEscaped(c.text)) << c.name;
  }
}

// A raw control byte inside a string is no JSON (RFC 8259): from the application such a frame
// is refused with 1400 (the actions' strict-JSON cases), so only the escaped forms travel.
TEST_F(TextE2eTest, AnApplicationsTextReachesOpqExactly) {
  for (const TextCase& c : textCases()) {
    const bool rawControl = std::any_of(c.literal.begin(), c.literal.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20;
    });
    if (rawControl) continue;
    EXPECT_EQ(sentContent(c.literal), c.text) << c.name;
  }
}

// An event nested past the limit is dropped with a log line; the next one is delivered.
TEST_F(TextE2eTest, AnEventNestedTooDeepIsDroppedAndTheNextArrives) {
  std::string deep = groupMessage("\"deep\"", ++msgSeq_);
  deep.insert(deep.rfind('}'), ",\"x\":" + std::string(1001, '[') + std::string(1001, ']'));
  ASSERT_TRUE(opq_->push(deep));
  EXPECT_EQ(receivedMessage("\"after the deep one\""), "after the deep one");
}

// Every code point, 65,536 at a time, in each direction.
TEST_F(TextE2eTest, EveryCodePointSurvivesBothDirections) {
  for (uint32_t first = 1; first <= 0x10FFFF; first += 0x10000) {
    std::string text;
    for (uint32_t cp = first; cp < first + 0x10000 && cp <= 0x10FFFF; ++cp) {
      if (cp < 0xD800 || cp > 0xDFFF) appendUtf8(text, cp);
    }
    SCOPED_TRACE(::testing::Message() << "code points from U+" << std::hex << first);
    const std::string literal = jsonLiteral(text);
    const std::optional<std::string> received = receivedMessage(literal);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == cqEscaped(text)) << "event: the text came back changed";
    const std::optional<std::string> sent = sentContent(literal);
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(*sent == text) << "action: the text reached OPQ changed";
  }
}

}  // namespace
}  // namespace bridge::fakes

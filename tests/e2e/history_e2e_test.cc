// A chat's history end to end: the real bridge between a fake OPQ and a fake OneBot application
// asks its message store for get_group_msg_history and get_friend_msg_history. The chats hold
// the messages OPQ reported and the bot's own sends; each case checks which messages come back,
// in which order, and that each is the message event the application got for it, in the
// format the bridge was started with.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "json/document.h"

namespace bridge {
namespace {

using fakes::BridgeLaunch;
using fakes::BridgeProcess;
using fakes::FakeOneBot;
using fakes::FakeOpq;
using fakes::TempDirectory;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBot = "10000";
constexpr std::int64_t kGroup = 20002;
constexpr std::int64_t kOtherGroup = 20003;
constexpr std::int64_t kFriend = 30003;

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

// A message OPQ reports now (the store keeps a week): from kFriend in `group`, or from kFriend
// privately when `group` is 0.
std::string messageEvent(std::int64_t group, std::int64_t msgSeq, std::string_view content) {
  const bool inGroup = group != 0;
  return std::string(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":")") +
         (inGroup ? "ON_EVENT_GROUP_NEW_MSG" : "ON_EVENT_FRIEND_NEW_MSG") +
         R"(","EventData":{"MsgHead":{"FromUin":)" + std::to_string(inGroup ? group : kFriend) +
         R"(,"ToUin":10000,"FromType":)" + (inGroup ? "2" : "1") +
         R"(,"SenderUin":30003,"SenderNick":"alice","MsgType":)" + (inGroup ? "82" : "166") +
         R"(,"C2cCmd":0,"MsgSeq":)" + std::to_string(msgSeq) + R"(,"MsgTime":)" +
         std::to_string(std::time(nullptr)) + R"(,"MsgRandom":)" + std::to_string(7000 + msgSeq) +
         R"(,"MsgUid":7300000000000000001)" +
         (inGroup ? R"(,"GroupInfo":{"GroupCard":"","GroupCode":)" + std::to_string(group) +
                        R"(,"GroupName":"g"}})"
                  : std::string("}")) +
         R"(,"MsgBody":{"SubMsgType":0,"Content":")" + std::string(content) +
         R"(","AtUinLists":null,"Images":null}}}})";
}

std::string sendAccepted(std::int64_t msgSeq) {
  return R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) + "}}";
}

// One history question and its answer: the labels of the messages, oldest first, or a failure.
struct HistoryCase {
  const char* name;
  std::string action;  // with LABEL in its params standing for that message's id
  std::string expected;
  int retcode = 0;
  std::string message = {};  // of a failed reply
};

// The bridge in `--message-format=<param>`, and two chats it has seen: group kGroup with
// alice's messages 1 to 5 and the bot's own send "o" among them, and the friend chat with
// kFriend: alice's "f" and the bot's answer "p". Messages of another group ("x") and the
// friend's come in between, so each chat's history is not a run of ids.
class HistoryE2eTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // A saved login beside the executable keeps the QR-code login out of the way.
    fs::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + std::string(kBot) + ".conf") << "";
    const std::string binary = fakes::copyExecutable(BRIDGE_BINARY_PATH, dir_.path());
    ASSERT_FALSE(binary.empty());
    bridge_.emplace(BridgeLaunch{binary,
                                 {opq_.portText(), onebot_.url(), std::string(kBot),
                                  std::string("--message-format=") + GetParam()},
                                 dir_.path()});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnection(20s));
    ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")"));
    ASSERT_TRUE(opq_.waitForConnection(20s));

    ASSERT_NO_FATAL_FAILURE(alice('1', kGroup, 101, "one"));
    ASSERT_NO_FATAL_FAILURE(alice('x', kOtherGroup, 101, "elsewhere"));
    ASSERT_NO_FATAL_FAILURE(alice('2', kGroup, 102, "two"));
    ASSERT_NO_FATAL_FAILURE(alice('f', 0, 501, "hello bot"));
    ASSERT_NO_FATAL_FAILURE(alice('3', kGroup, 103, "three"));
    ASSERT_NO_FATAL_FAILURE(botSends('o', R"("group_id":20002)", 900, "own words"));
    ASSERT_NO_FATAL_FAILURE(alice('4', kGroup, 104, "four"));
    ASSERT_NO_FATAL_FAILURE(botSends('p', R"("user_id":30003)", 901, "hello alice"));
    ASSERT_NO_FATAL_FAILURE(alice('5', kGroup, 105, "five"));
  }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0);
  }

  // alice says `content`; the event the application gets is what history must give back.
  void alice(char label, std::int64_t group, std::int64_t msgSeq, std::string_view content) {
    ASSERT_TRUE(opq_.push(messageEvent(group, msgSeq, content)));
    std::optional<std::string> event =
        onebot_.nextFrameContaining("\"raw_message\":\"" + std::string(content) + "\"");
    ASSERT_TRUE(event) << "no event for " << content;
    const JsonDocument document = parsed(*event);
    ids_[label] = document.getInt64("message_id");
    events_[label] = document.toText();
    texts_[label] = std::string(content);
  }

  // The bot sends `content`; OPQ answers with this MsgSeq and echoes nothing.
  void botSends(char label, std::string_view target, std::int64_t msgSeq,
                std::string_view content) {
    opq_.setReply("MessageSvc.PbSendMsg", sendAccepted(msgSeq));
    const std::string action = std::string(R"({"action":"send_msg","params":{)") +
                               std::string(target) + R"(,"message":")" + std::string(content) +
                               R"("}})";
    const JsonDocument reply = parsed(call(action));
    ASSERT_EQ(reply.getText("status"), "ok") << action;
    ids_[label] = reply.getInt64("data.message_id");
    texts_[label] = std::string(content);
  }

  std::string call(std::string_view action) {
    EXPECT_TRUE(onebot_.send(action));
    return onebot_.nextFrameContaining("\"retcode\"", 30s).value_or("<no reply>");
  }

  // `text` with every label in [] replaced by its message's id.
  std::string withIds(std::string text) const {
    for (const auto& [label, id] : ids_) {
      const std::string mark = std::string("[") + label + "]";
      for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, mark.size(), std::to_string(id));
      }
    }
    return text;
  }

  // Checks each message of a history reply against what the chat's messages were, and returns
  // their labels in order ('?' for an id not seen here).
  std::string labelsIn(const JsonDocument& reply) {
    std::string labels;
    const bool array = std::string_view(GetParam()) == "array";
    for (int i = 0; i < reply.count("data.messages"); ++i) {
      const std::string path = "data.messages[" + std::to_string(i) + "]";
      const std::int64_t id = reply.getInt64(path + ".message_id");
      char label = '?';
      for (const auto& [l, known] : ids_) {
        if (known == id) label = l;
      }
      labels += label;
      if (label == '?') continue;
      SCOPED_TRACE(std::string("message ") + label);
      if (events_.count(label) != 0) {
        EXPECT_EQ(reply.toText(path), events_.at(label));
        continue;
      }
      // The bot's own send, which reached the application as no event: its event as it would be.
      EXPECT_EQ(reply.getText(path + ".post_type"), "message");
      EXPECT_EQ(reply.getInt64(path + ".self_id"), 10000);
      EXPECT_EQ(reply.getInt64(path + ".user_id"), 10000);
      EXPECT_EQ(reply.getInt64(path + ".sender.user_id"), 10000);
      EXPECT_EQ(reply.getText(path + ".raw_message"), texts_.at(label));
      if (array) {
        EXPECT_EQ(reply.getText(path + ".message[0].type"), "text");
        EXPECT_EQ(reply.getText(path + ".message[0].data.text"), texts_.at(label));
      } else {
        EXPECT_EQ(reply.getText(path + ".message"), texts_.at(label));
      }
    }
    return labels;
  }

  void expectCases(const std::vector<HistoryCase>& cases) {
    for (const HistoryCase& c : cases) {
      SCOPED_TRACE(c.name);
      const JsonDocument reply = parsed(call(withIds(c.action)));
      ASSERT_EQ(reply.getInt64("retcode"), c.retcode) << reply.toText();
      if (c.retcode != 0) {
        EXPECT_EQ(reply.getText("status"), "failed");
        EXPECT_EQ(reply.getText("message"), withIds(c.message));
        EXPECT_EQ(reply.typeAt("data"), kJsonNull);
        continue;
      }
      EXPECT_EQ(reply.typeAt("data.messages"), kJsonArray) << reply.toText();
      EXPECT_EQ(labelsIn(reply), c.expected) << reply.toText();
    }
  }

  TempDirectory dir_;
  FakeOpq opq_;
  FakeOneBot onebot_;
  std::optional<BridgeProcess> bridge_;
  std::map<char, std::int64_t> ids_;
  std::map<char, std::string> events_;  // as the application got them, serialized again
  std::map<char, std::string> texts_;
};

TEST_P(HistoryE2eTest, GroupHistoryByMessageIdAndCount) {
  const std::string group = R"({"action":"get_group_msg_history","params":{"group_id":20002)";
  const std::string countRefused = "parameter count must be a count from 1 to 100";
  expectCases({
      {"the newest, 20 at most", group + "}}", "123o45"},
      {"the newest two", group + R"(,"count":2}})", "45"},
      {"a count as a string of digits", group + R"(,"count":"3"}})", "o45"},
      {"before a message", group + R"(,"message_id":[4]}})", "123o"},
      {"before a message, two", group + R"(,"message_id":[4],"count":2}})", "3o"},
      {"before the bot's own send", group + R"(,"message_id":[o]}})", "123"},
      // Koishi passes the message_seq of get_msg's data, which is the message id.
      {"message_seq in place of message_id", group + R"(,"message_seq":[4],"count":3}})", "23o"},
      {"past the start", group + R"(,"message_id":[1]}})", ""},
      {"a group id as a string",
       R"({"action":"get_group_msg_history","params":{"group_id":)"
       R"("20002","message_id":"[2]"}})",
       "1"},
      {"another group", R"({"action":"get_group_msg_history","params":{"group_id":20003}})", "x"},
      {"a group without messages",
       R"({"action":"get_group_msg_history","params":{"group_id":20009}})", ""},
      {"count 0", group + R"(,"count":0}})", "", 100, countRefused},
      {"count 101", group + R"(,"count":101}})", "", 100, countRefused},
      {"a negative count", group + R"(,"count":-5}})", "", 100, countRefused},
      {"an unknown message", group + R"(,"message_id":999999}})", "", 102,
       "message 999999 is not known to the bridge"},
      {"a message of another chat", group + R"(,"message_id":[f]}})", "", 102,
       "message [f] is not in group 20002"},
      {"no group", R"({"action":"get_group_msg_history","params":{"count":5}})", "", 100,
       "missing parameter group_id"},
  });
}

TEST_P(HistoryE2eTest, FriendHistoryHoldsBothSides) {
  const std::string chat = R"({"action":"get_friend_msg_history","params":{"user_id":30003)";
  expectCases({
      {"the newest", chat + "}}", "fp"},
      {"before the bot's answer", chat + R"(,"message_id":[p]}})", "f"},
      {"the newest one", chat + R"(,"count":1}})", "p"},
      {"a group message", chat + R"(,"message_id":[3]}})", "", 102,
       "message [3] is not in the friend chat with 30003"},
      {"count 101", chat + R"(,"count":101}})", "", 100,
       "parameter count must be a count from 1 to 100"},
      {"another friend", R"({"action":"get_friend_msg_history","params":{"user_id":30009}})", ""},
  });
}

INSTANTIATE_TEST_SUITE_P(BothFormats, HistoryE2eTest, ::testing::Values("string", "array"));

}  // namespace
}  // namespace bridge

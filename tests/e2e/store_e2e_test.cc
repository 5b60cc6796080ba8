// The message store end to end: the real bridge between a fake OPQ and a fake OneBot
// application, with the store's file in the bridge's data directory. Message ids are what the
// application holds on to, so each case checks them through what the application sees: the ids
// of message events and send replies, and get_msg.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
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
using fakes::FakeHttpResponse;
using fakes::FakeOneBot;
using fakes::FakeOpq;
using fakes::RecordedRequest;
using fakes::TempDirectory;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBot = "10000";
constexpr std::int64_t kFriend = 30003;

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

// A group message of group 20002 from 30003, sent just now (the store keeps a week).
std::string groupMessageEvent(std::int64_t msgSeq, std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
         R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":)" + std::to_string(7000 + msgSeq) +
         R"(,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
         R"("GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// OPQ's echo of the bot's own send to the friend: the bot is FromUin and SenderUin, the friend
// ToUin, and the MsgHead carries the message's MsgSeq (0 or not), MsgRandom and MsgTime.
std::string friendEchoEvent(std::int64_t msgSeq, std::int64_t msgRandom, std::int64_t msgTime,
                            std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG","EventData":{)"
         R"("MsgHead":{"FromUin":10000,"ToUin":30003,"FromType":1,"SenderUin":10000,)"
         R"("SenderNick":"bot","MsgType":166,"C2cCmd":11,"MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(msgTime) + R"(,"MsgRandom":)" +
         std::to_string(msgRandom) +
         R"(,"MsgUid":7300000000000000009},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// One bridge in a working directory of the test's choice, so that a second one started there
// later finds the first one's data.
class StoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // A saved login beside the executable keeps the QR-code login out of the way.
    fs::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + std::string(kBot) + ".conf") << "";
    binary_ = fakes::copyExecutable(BRIDGE_BINARY_PATH, dir_.path());
    ASSERT_FALSE(binary_.empty());
    startBridge();
  }

  void TearDown() override { stopBridge(); }

  void startBridge() {
    bridge_.emplace(
        BridgeLaunch{binary_, {opq_.portText(), onebot_.url(), std::string(kBot)}, dir_.path()});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnections(++connections_, 20s));
    ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")"));
    ASSERT_TRUE(opq_.waitForConnections(connections_, 20s));
  }

  void stopBridge() {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0);
    bridge_.reset();
  }

  fs::path database() const { return fs::path(dir_.path()) / "data" / "messages.db"; }

  // Pushes a group message and returns the message_id the application gets for it.
  std::int64_t groupMessageId(std::int64_t msgSeq) {
    const std::string content = "m" + std::to_string(msgSeq);
    EXPECT_TRUE(opq_.push(groupMessageEvent(msgSeq, content)));
    const std::optional<std::string> event =
        onebot_.nextFrameContaining("\"raw_message\":\"" + content + "\"");
    if (!event) {
      ADD_FAILURE() << "no event for " << content;
      return 0;
    }
    return parsed(*event).getInt64("message_id");
  }

  // Sends one action and returns its reply.
  std::string call(std::string_view action) {
    EXPECT_TRUE(onebot_.send(action));
    return onebot_.nextFrameContaining("\"retcode\"", 30s).value_or("<no reply>");
  }

  std::string getMsg(std::int64_t id) {
    return call(R"({"action":"get_msg","params":{"message_id":)" + std::to_string(id) + "}}");
  }

  // The message_id the bridge gave the bot's own message with this content: own messages are
  // not forwarded, but their OneBot form is logged as an own message.
  std::int64_t loggedMessageId(std::string_view content) {
    const std::optional<std::string> line =
        bridge_->waitForLine("\"raw_message\":\"" + std::string(content) + "\"");
    if (!line) {
      ADD_FAILURE() << "no OneBot form logged for " << content;
      return 0;
    }
    EXPECT_NE(line->find("own message, stored and not forwarded: "), std::string::npos) << *line;
    return parsed(line->substr(line->find('{'))).getInt64("message_id");
  }

  TempDirectory dir_;
  std::string binary_;
  FakeOpq opq_;
  FakeOneBot onebot_;
  std::optional<BridgeProcess> bridge_;
  int connections_ = 0;
};

// What becomes of messages.db while the bridge runs, each made by a step of the fixture.
struct StoreFileChange {
  const char* name;
  const char* said;  // in the line the bridge logs
  void (*change)(const fs::path& database);
};

// The store file deleted or replaced under the running bridge: the bridge says so once, goes
// on in a new file with the ids it was at, and the ids applications hold still name their
// messages, also after a restart.
TEST_F(StoreE2eTest, StoreFileDeletedOrReplacedWhileRunning) {
  const StoreFileChange changes[] = {
      {"deleted", "messages.db was deleted while in use",
       [](const fs::path& db) { fs::remove(db); }},
      {"replaced by an empty file", "messages.db was replaced while in use",
       [](const fs::path& db) {
         const fs::path empty = db.parent_path() / "empty";
         std::ofstream{empty};
         fs::rename(empty, db);
       }},
  };
  std::int64_t seq = 100;
  std::int64_t lastId = 0;
  for (const StoreFileChange& c : changes) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> before;
    for (int i = 0; i < 3; ++i) before.push_back(groupMessageId(++seq));
    ASSERT_GT(before.front(), lastId);
    const int linesBefore = bridge_->countLines("message store");

    c.change(database());
    const std::optional<std::string> said = bridge_->waitForLine(c.said);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("message ids go on from " + std::to_string(before.back() + 1)),
              std::string::npos)
        << *said;

    // New messages go on from where the ids were, and older ids still name their messages.
    const std::int64_t after = groupMessageId(++seq);
    EXPECT_EQ(after, before.back() + 1);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(parsed(getMsg(before[i])).getText("data.message"),
                "m" + std::to_string(seq - 3 + static_cast<std::int64_t>(i)))
          << before[i];
    }
    EXPECT_EQ(bridge_->countLines("message store"), linesBefore + 1);
    EXPECT_TRUE(fs::is_regular_file(database()));
    lastId = after;
  }

  // A restart on the new file: the ids go on after the last, never from 1 again.
  stopBridge();
  startBridge();
  EXPECT_EQ(groupMessageId(++seq), lastId + 1);
  EXPECT_EQ(parsed(getMsg(lastId)).getText("data.message"), "m" + std::to_string(seq - 1));
  EXPECT_EQ(bridge_->countLines("message store"), 0);
}

// How OPQ answers a friend send and echoes it.
struct SendAndEcho {
  const char* name;
  std::int64_t replySeq;  // the reply's ResponseData.MsgSeq (real OPQ 6.9.28 answers 0)
  std::int64_t echoSeq;   // the echo's MsgHead.MsgSeq
  int echoDelay;          // seconds the echo's MsgTime is after the reply's
  bool echoFirst;         // the echo arrives before OPQ answers the send
};

// A friend send answered {"MsgSeq":0,"MsgTime":…} still gets a message id, and OPQ's echo of
// that message gets the same id, whatever its MsgSeq and whichever comes first; get_msg of the
// id then knows what the echo told (its MsgSeq as real_id).
TEST_F(StoreE2eTest, FriendSendsWithoutMsgSeqShareTheirIdWithTheEcho) {
  const SendAndEcho cases[] = {
      {"reply MsgSeq 0, echo MsgSeq 0", 0, 0, 0, false},
      {"reply MsgSeq 0, echo with a MsgSeq a second later", 0, 4401, 1, false},
      {"reply MsgSeq 0, echo first", 0, 0, 0, true},
      {"reply MsgSeq 0, echo with a MsgSeq first", 0, 4402, 0, true},
      {"reply and echo with the MsgSeq", 4403, 4403, 0, false},
  };
  std::int64_t random = 880000;
  for (const SendAndEcho& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t now = std::time(nullptr);
    const std::string content = "send-" + std::to_string(++random);
    const std::string echo = friendEchoEvent(c.echoSeq, random, now + c.echoDelay, content);
    const std::string reply = R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{)"
                              R"("MsgSeq":)" +
                              std::to_string(c.replySeq) + R"(,"MsgTime":)" + std::to_string(now) +
                              "}}";
    std::optional<std::int64_t> echoId;
    opq_.setHandler([&](const RecordedRequest& request) {
      FakeHttpResponse response;
      if (FakeOpq::cgiCmdOf(request) != "MessageSvc.PbSendMsg") {
        response.body = std::string(FakeOpq::kDefaultReply);
        return response;
      }
      // The echo is stored before OPQ's answer reaches the bridge.
      if (c.echoFirst && opq_.push(echo)) echoId = loggedMessageId(content);
      response.body = reply;
      return response;
    });
    const std::string sent =
        call(R"({"action":"send_private_msg","params":{"user_id":)" + std::to_string(kFriend) +
             R"(,"message":")" + content + R"("},"echo":")" + content + R"("})");
    opq_.setHandler({});
    const JsonDocument sentReply = parsed(sent);
    ASSERT_EQ(sentReply.getText("status"), "ok") << sent;
    const std::int64_t id = sentReply.getInt64("data.message_id");
    EXPECT_GT(id, 0) << sent;
    if (!c.echoFirst) {
      ASSERT_TRUE(opq_.push(echo));
      echoId = loggedMessageId(content);
    }
    ASSERT_TRUE(echoId);
    EXPECT_EQ(*echoId, id);

    const std::string got = getMsg(id);
    const JsonDocument message = parsed(got);
    EXPECT_EQ(message.getText("data.message_type"), "private") << got;
    EXPECT_EQ(message.getText("data.message"), content) << got;
    EXPECT_EQ(message.getInt64("data.real_id"), c.echoSeq) << got;
    EXPECT_EQ(message.getInt64("data.sender.user_id"), 10000) << got;
  }
}

}  // namespace
}  // namespace bridge

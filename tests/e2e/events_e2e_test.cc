// The event path end to end: the real bridge between a fake OPQ that pushes events and a fake
// OneBot application that receives what the bridge forwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_settings.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "json/document.h"

namespace bridge::fakes {
namespace {

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kMessageEvent = R"("post_type":"message")";

// The parts of an OPQ event the cases vary; texts as they stand inside the JSON literals.
struct OpqEvent {
  std::string currentQq = "10000";
  std::string fromType = "2";
  std::string msgType = "82";
  std::string fromUin = "20002";
  std::string senderUin = "30003";
  std::string senderNick = "alice";
  std::string groupCard = "alice-card";
  std::string msgSeq = "1234";  // with the group, what the message store knows a message by
  std::string content = "hello";
  std::string atUinLists = "null";
  std::string images = "null";

  std::string text() const {
    std::string event = "{";
    if (!currentQq.empty()) event += R"("CurrentQQ":)" + currentQq + ",";
    return event +
           R"("CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{"MsgHead":{)"
           R"("FromUin":)" +
           fromUin + R"(,"ToUin":10000,"FromType":)" + fromType + R"(,"SenderUin":)" + senderUin +
           R"(,"SenderNick":")" + senderNick + R"(","MsgType":)" + msgType +
           R"(,"C2cCmd":0,"MsgSeq":)" + msgSeq +
           R"(,"MsgTime":1700000000,"MsgRandom":42,)"
           R"("MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":")" +
           groupCard +
           R"(","GroupCode":20002,"GroupName":"测试群"}},"MsgBody":{"SubMsgType":0,"Content":")" +
           content + R"(","AtUinLists":)" + atUinLists + R"(,"Images":)" + images + "}}}}";
  }
};

// The OneBot event the bridge makes of a default group message with this Content (CQ form),
// given the message store's id of it (each test's bridge starts with an empty store, and ids are
// handed out from 1 in the order messages are stored).
std::string groupMessageJson(std::string_view messageText, int messageId) {
  const std::string text(messageText);
  return R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
         R"("sub_type":"normal","message_id":)" +
         std::to_string(messageId) +
         R"(,"user_id":30003,"group_id":20002,"anonymous":null,"message":")" + text +
         R"(","raw_message":")" + text +
         R"(","font":0,"sender":{"user_id":30003,"nickname":"alice","sex":"unknown","age":0,)"
         R"("card":"alice-card","area":"","level":"","role":"member","title":""}})";
}

class EventsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.emplace(
        BridgeLaunch{BRIDGE_BINARY_PATH, {opq_.portText(), onebot_.url(), std::string(kBotQq)}});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnection());
    ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")"));
    ASSERT_TRUE(opq_.waitForConnection());
  }

  void TearDown() override {
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0);
  }

  // The next message event on the OneBot link (heartbeats and lifecycle events are skipped).
  std::string nextMessageEvent() {
    return onebot_.nextFrameContaining(kMessageEvent).value_or("<no message event>");
  }

  // Pushes a message that is forwarded and waits for it: every event pushed before it that was
  // going to be forwarded has arrived by then, so the message event that comes next is this one
  // exactly when none of them was forwarded.
  // Markers are new messages (a MsgSeq of their own); `marker` is ASCII.
  void expectNothingForwardedBefore(std::string_view marker) {
    OpqEvent event;
    event.msgSeq = std::to_string(++markerSeq_);
    event.content = std::string(marker);
    ASSERT_TRUE(opq_.push(event.text()));
    JsonDocument arrived;
    const std::string text = nextMessageEvent();
    ASSERT_TRUE(arrived.parse(text)) << text;
    EXPECT_EQ(arrived.getText("raw_message"), marker) << text;
    // The marker's lines were written before it was sent; wait until they have been read too.
    ASSERT_TRUE(bridge_->waitForLine("[内容=" + std::string(marker) + "]"));
  }

  std::string summaryLine(std::string_view substring) {
    return bridge_->waitForLine(substring).value_or("<no line>");
  }

  int markerSeq_ = 5000;
  FakeOpq opq_;
  FakeOneBot onebot_;
  std::optional<BridgeProcess> bridge_;
};

TEST_F(EventsE2eTest, GroupAndPrivateMessagesArriveAsOneBotEvents) {
  OpqEvent group;
  group.content = "@cat 你好 [x]&";
  group.atUinLists = R"([{"Uin":10001,"Nick":"cat"}])";

  OpqEvent privateMessage;
  privateMessage.fromType = "1";
  privateMessage.msgType = "166";
  privateMessage.fromUin = "30003";
  privateMessage.senderNick = "a[b]";  // data in the event, escaped in the summary
  privateMessage.content = "hi";
  privateMessage.images = R"([{"FileMd5":"ABC","Url":"http://img.example/a.jpg?x=1&y=2"}])";

  const struct {
    const char* name;
    OpqEvent event;
    std::string eventJson;
    std::string summary;
  } cases[] = {
      {"group", group, groupMessageJson("[CQ:at,qq=10001] 你好 &#91;x&#93;&amp;", 1),
       "收到信息:群聊信息[来自=20002][bot=10000][类型=82][发送者=30003][发送者昵称=alice]"
       "[群名=测试群][内容=[CQ:at,qq=10001] 你好 &#91;x&#93;&amp;]"},
      {"private", privateMessage,
       R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
       R"("sub_type":"friend","message_id":2,"user_id":30003,)"
       R"("message":"hi[CQ:image,file=ABC.image,url=http:\/\/img.example\/a.jpg?x=1&amp;y=2]",)"
       R"("raw_message":"hi[CQ:image,file=ABC.image,url=http:\/\/img.example\/a.jpg?x=1&amp;y=2]",)"
       R"("font":0,"sender":{"user_id":30003,"nickname":"a[b]","sex":"unknown","age":0}})",
       "收到信息:私聊信息[来自=30003][bot=10000][类型=166][发送者=30003][发送者昵称=a&#91;b&#93;]"
       "[内容=hi[CQ:image,file=ABC.image,url=http://img.example/a.jpg?x=1&amp;y=2]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(opq_.push(c.event.text()));
    EXPECT_EQ(nextMessageEvent(), c.eventJson);
    EXPECT_EQ(summaryLine(c.summary), c.summary);
  }
  EXPECT_EQ(bridge_->countLines("转到onebot格式:{\"time\":"), 2);
}

// An event name without a row in the event table: its first event is logged whole, later ones
// of that name are not logged again, none is forwarded.
TEST_F(EventsE2eTest, UnknownEventNameIsLoggedOnceAndNotForwarded) {
  const std::string unknown =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_SOMETHING_NEW","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":40004,"MsgType":82},)"
      R"("MsgBody":{"Content":"looks like a message"}}}})";
  ASSERT_TRUE(opq_.push(unknown));
  ASSERT_TRUE(opq_.push(unknown));
  const std::string logged =
      "未处理的OPQ事件[ON_EVENT_SOMETHING_NEW](此名称只记录这一次):" + unknown;
  EXPECT_EQ(summaryLine(logged), logged);
  expectNothingForwardedBefore("after the unknown events");
  EXPECT_EQ(bridge_->countLines("ON_EVENT_SOMETHING_NEW"), 1);
  EXPECT_EQ(bridge_->countLines("looks like a message"), 1);
}

TEST_F(EventsE2eTest, BinaryFrameProducesNothing) {
  OpqEvent event;
  event.content = "sent as binary";
  ASSERT_TRUE(opq_.pushBinary(event.text()));
  expectNothingForwardedBefore("after the binary frame");
  EXPECT_EQ(bridge_->countLines("sent as binary"), 0);
  EXPECT_EQ(bridge_->countLines("收到信息:"), 1);
}

// Characters that code page 936 cannot hold cross the bridge as themselves: the application
// gets JSON escapes of the characters, the console shows them.
TEST_F(EventsE2eTest, EmojiArrivesIntact) {
  OpqEvent event;
  event.content = "hi 😀";
  event.senderNick = "😀cat";
  event.groupCard = "卡😁";
  ASSERT_TRUE(opq_.push(event.text()));
  EXPECT_EQ(nextMessageEvent(),
            R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
            R"("sub_type":"normal","message_id":1,"user_id":30003,"group_id":20002,)"
            R"("anonymous":null,"message":"hi \uD83D\uDE00","raw_message":"hi \uD83D\uDE00",)"
            R"("font":0,"sender":{"user_id":30003,"nickname":"\uD83D\uDE00cat","sex":"unknown",)"
            R"("age":0,"card":"卡\uD83D\uDE01","area":"","level":"","role":"member","title":""}})");
  const std::string summary =
      "收到信息:群聊信息[来自=20002][bot=10000][类型=82][发送者=30003][发送者昵称=😀cat]"
      "[群名=测试群][内容=hi 😀]";
  EXPECT_EQ(summaryLine(summary), summary);
  // The translation's log line shows the characters too.
  EXPECT_EQ(bridge_->countLines(R"("sender":{"user_id":30003,"nickname":"😀cat")"), 1);
}

TEST_F(EventsE2eTest, OwnMessagesAndOtherAccountsEventsAreLoggedNotForwarded) {
  OpqEvent own;
  own.senderUin = "10000";
  own.content = "said by the bot";
  OpqEvent otherAccount;
  otherAccount.currentQq = "10001";
  otherAccount.content = "for another bot";
  const struct {
    const char* name;
    OpqEvent event;
    std::string summary;
  } cases[] = {
      {"own message", own,
       "收到信息:群聊信息[来自=20002][bot=10000][类型=82][发送者=10000][发送者昵称=alice]"
       "[群名=测试群][内容=said by the bot]"},
      {"another account", otherAccount,
       "收到信息:群聊信息[来自=20002][bot=10001][类型=82][发送者=30003][发送者昵称=alice]"
       "[群名=测试群][内容=for another bot]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(opq_.push(c.event.text()));
    EXPECT_EQ(summaryLine(c.summary), c.summary);
    expectNothingForwardedBefore(std::string("after ") + c.name);
  }

  // An event without CurrentQQ counts as this bot's. Stored before it: the bot's own message and
  // the two markers; the other account's message is not stored.
  OpqEvent unnamed;
  unnamed.currentQq = "";
  unnamed.msgSeq = "1300";
  unnamed.content = "no CurrentQQ";
  ASSERT_TRUE(opq_.push(unnamed.text()));
  EXPECT_EQ(nextMessageEvent(), groupMessageJson("no CurrentQQ", 4));
}

TEST_F(EventsE2eTest, ReconnectionPrintsTheBannerAgainAndSendsANewLifecycleEvent) {
  const std::vector<std::string> banner = {
      "反向ws服务器连接成功,地址:" + onebot_.url(),
      "推荐免费好用良心的Tovali插件",
      std::string(kPluginLink),
      "开发者吃土,可提供免流量免电脑服务器的托管服务,详询",
      std::string(kHostingLink),
      "如果您对上方信息感到不满可以用开源仓库里的未编译开源版本",
      std::string(kSourceLink),
  };
  // The link lines may all be one address: the last line of a banner is seen this often.
  const int lastLineRepeats =
      static_cast<int>(std::count(banner.begin(), banner.end(), banner.back()));
  // The banner comes once a connection has stayed up a moment: the first one, then the drop.
  ASSERT_TRUE(bridge_->waitForLine(banner.back(), 10s, lastLineRepeats));
  onebot_.closeClient();
  ASSERT_TRUE(onebot_.waitForConnections(2, 20s));
  const auto lifecycle = onebot_.nextFrameContaining(R"("sub_type": "connect")");
  ASSERT_TRUE(lifecycle);
  EXPECT_TRUE(lifecycle->starts_with(
      R"({"meta_event_type": "lifecycle","post_type": "meta_event","self_id": 10000,)"
      R"("sub_type": "connect","time": )"))
      << *lifecycle;
  ASSERT_TRUE(bridge_->waitForLine(banner.front(), 10s, 2));
  // The last line of the second banner.
  ASSERT_TRUE(bridge_->waitForLine(banner.back(), 10s, 2 * lastLineRepeats));

  // Both connections printed the seven lines in order. Lines of the OPQ link's routines, which
  // run on another thread, may fall between them.
  int banners = 0;
  size_t next = 0;
  for (const std::string& line : bridge_->lines()) {
    if (line != banner[next]) continue;
    if (++next == banner.size()) {
      ++banners;
      next = 0;
    }
  }
  EXPECT_EQ(banners, 2);

  // The new link carries events.
  OpqEvent event;
  event.content = "after the reconnection";
  ASSERT_TRUE(opq_.push(event.text()));
  EXPECT_EQ(nextMessageEvent(), groupMessageJson("after the reconnection", 1));
}

// A member joins: OPQ names them by Uid, the bridge asks OPQ once who that is, and the
// application gets the notice with QQ numbers. A friend request arrives with the flag that
// answers it.
TEST_F(EventsE2eTest, JoinNoticeAndFriendRequestReachTheApplication) {
  opq_.setReply(
      "QueryUinByUid",
      R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":[{"Uin":40004,)"
      R"("Uid":"u_joiner","Nick":"newbie","Head":"","Signature":"","Sex":2,"Level":1}]})");
  const std::string join =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":0,"SenderUid":"",)"
      R"("SenderNick":"","MsgType":33,"C2cCmd":0,"MsgSeq":0,"MsgTime":1700000500,)"
      R"("MsgRandom":0,"MsgUid":0,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
      R"("GroupName":"测试群"},"C2CTempMessageHead":null},"MsgBody":null,)"
      R"("Event":{"Uid":"u_joiner","AdminUid":""}}}})";
  ASSERT_TRUE(opq_.push(join));
  EXPECT_EQ(onebot_.nextFrameContaining(R"("notice_type":"group_increase")").value_or("<none>"),
            R"({"time":1700000500,"self_id":10000,"post_type":"notice",)"
            R"("notice_type":"group_increase","sub_type":"approve","group_id":20002,)"
            R"("operator_id":40004,"user_id":40004})");
  const std::optional<RecordedRequest> query = opq_.waitForRequest("QueryUinByUid");
  ASSERT_TRUE(query);
  EXPECT_NE(query->body.find(R"("Uid":"u_joiner")"), std::string::npos) << query->body;

  // The same member again: known now, so OPQ is not asked a second time.
  ASSERT_TRUE(opq_.push(join));
  ASSERT_TRUE(onebot_.nextFrameContaining(R"("notice_type":"group_increase")"));
  EXPECT_EQ(opq_.requestsFor("QueryUinByUid").size(), 1u);

  opq_.setReply("QueryUinByUid",
                R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":[{"Uin":80008,)"
                R"("Uid":"u_friend","Nick":"pal"}]})");
  ASSERT_TRUE(opq_.push(
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY",)"
      R"("EventData":{"ReqUid":"u_friend","ReqUidNick":"pal","ReqTime":1700000600,)"
      R"("Src":"QQ号查找","SrcId":1,"MsgAdditional":"我是小明","Status":1}}})"));
  EXPECT_EQ(onebot_.nextFrameContaining(R"("request_type":"friend")").value_or("<none>"),
            R"({"time":1700000600,"self_id":10000,"post_type":"request","request_type":"friend",)"
            R"("user_id":80008,"comment":"我是小明","flag":"friend:u_friend"})");
}

// ON_EVENT_GROUP_JOIN of group 20002 naming the member and the admin who let them in.
std::string groupJoinEvent(std::string_view memberUid, std::string_view adminUid) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":0,"SenderUid":"",)"
         R"("SenderNick":"","MsgType":33,"C2cCmd":0,"MsgSeq":0,"MsgTime":1700000500,)"
         R"("MsgRandom":0,"MsgUid":0,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
         R"("GroupName":"测试群"},"C2CTempMessageHead":null},"MsgBody":null,)"
         R"("Event":{"Uid":")" +
         std::string(memberUid) + R"(","AdminUid":")" + std::string(adminUid) + R"("}}}})";
}

// The Uid a QueryUinByUid request asks about.
std::string queriedUid(const RecordedRequest& request) {
  JsonDocument body;
  body.parse(request.body);
  return body.getText("CgiRequest.Uid");
}

// One QueryUinByUid that OPQ never answers while 1,000 messages of other chats pass: they all
// go out while the join waits for it (they do not queue behind it, as they once did for the
// HTTP client's minute); the join goes out once the look-up has run out of time, without the
// number it could not get (the admin: the member stands in as operator), and the message of the
// join's own group that came after it follows it.
TEST_F(EventsE2eTest, ALookUpOpqNeverAnswersHoldsUpNoOtherChat) {
  opq_.setHandler([](const RecordedRequest& request) {
    sim::HttpReply reply;
    reply.body = std::string(FakeOpq::kDefaultReply);
    if (FakeOpq::cgiCmdOf(request) != "QueryUinByUid") return reply;
    if (queriedUid(request) == "u_silent") {
      reply.hang = true;
    } else {
      reply.body = R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":[{"Uin":40004,)"
                   R"("Uid":"u_joiner","Nick":"newbie"}]})";
    }
    return reply;
  });
  ASSERT_TRUE(opq_.push(groupJoinEvent("u_joiner", "u_silent")));
  OpqEvent sameGroup;
  sameGroup.content = "after the join";
  ASSERT_TRUE(opq_.push(sameGroup.text()));
  ASSERT_TRUE(opq_.peer().waitForHttpRequest(
      [](const RecordedRequest& request) {
        return FakeOpq::cgiCmdOf(request) == "QueryUinByUid" && queriedUid(request) == "u_silent";
      },
      10s));

  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i) {
    OpqEvent other;
    other.fromUin = i % 2 == 0 ? "20003" : "20004";
    other.msgSeq = std::to_string(10000 + i);
    other.content = "m" + std::to_string(i);
    ASSERT_TRUE(opq_.push(other.text()));
  }

  // What reaches the application, in order: the other groups' messages, the join, then the
  // message that followed it in its group.
  std::vector<std::string> arrived;  // "m<i>", "join", "after the join"
  std::optional<std::string> join;
  while (arrived.size() < kMessages + 2) {
    const std::optional<std::string> frame = onebot_.nextFrame(30s);
    ASSERT_TRUE(frame) << arrived.size() << " events arrived";
    JsonDocument event;
    ASSERT_TRUE(event.parse(*frame)) << *frame;
    if (event.getText("notice_type") == "group_increase") {
      join = *frame;
      arrived.push_back("join");
    } else if (event.getText("post_type") == "message") {
      arrived.push_back(event.getText("raw_message"));
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  expected.push_back("join");
  expected.push_back("after the join");
  // The messages of the two other groups keep their order among themselves and arrived before
  // the join; compared in full, the order is the one they were pushed in.
  EXPECT_EQ(arrived, expected);

  ASSERT_TRUE(join);
  JsonDocument notice;
  ASSERT_TRUE(notice.parse(*join));
  EXPECT_EQ(notice.getInt64("group_id"), 20002) << *join;
  EXPECT_EQ(notice.getInt64("user_id"), 40004) << *join;
  EXPECT_EQ(notice.getInt64("operator_id"), 40004) << *join;
  // The join went out after its look-up ran out of time, which the client logged.
  const std::optional<std::string> timedOut =
      bridge_->waitForLine("OPQ QueryUinByUid failed: time-out");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(opq_.requestsFor("QueryUinByUid").size(), 2u);
}

// Uids OPQ cannot tell are asked once each, however many events name them, at once or later.
TEST_F(EventsE2eTest, UnknownUidsAreAskedOnceEach) {
  opq_.setReply("QueryUinByUid", R"({"CgiBaseResponse":{"Ret":-1,"ErrMsg":"no such user"}})");
  const std::vector<std::string> uids = {"u_ghost1", "u_ghost2", "u_ghost3"};
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& uid : uids) ASSERT_TRUE(opq_.push(groupJoinEvent(uid, "")));
  }
  const std::string unresolved = "无法得知新成员的QQ号(Uid=";
  ASSERT_TRUE(bridge_->waitForLine(unresolved, 20s, kRounds * static_cast<int>(uids.size())));
  expectNothingForwardedBefore("after the unknown members");

  // Later events naming them are not asked about again either.
  for (const std::string& uid : uids) ASSERT_TRUE(opq_.push(groupJoinEvent(uid, "")));
  ASSERT_TRUE(bridge_->waitForLine(unresolved, 20s, (kRounds + 1) * static_cast<int>(uids.size())));
  std::vector<std::string> asked;
  for (const RecordedRequest& request : opq_.requestsFor("QueryUinByUid")) {
    asked.push_back(queriedUid(request));
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, uids);
}

// OPQ reporting the account offline makes the heartbeat say so until OPQ reports a login.
TEST_F(EventsE2eTest, HeartbeatFollowsTheAccountsLogin) {
  constexpr std::string_view kHeartbeat = R"("meta_event_type":"heartbeat")";
  ASSERT_TRUE(opq_.push(
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_NETWORK_CHANGE",)"
      R"("EventData":{"Nick":"bot","Uin":10000,"Content":"Will ReConnect After:10s"}}})"));
  ASSERT_TRUE(bridge_->waitForLine("Will ReConnect After:10s"));
  // A heartbeat already on its way may still say online; the one after it must not.
  std::optional<std::string> beat;
  for (int i = 0; i < 2; ++i) {
    beat = onebot_.nextFrameContaining(kHeartbeat, 15s);
    ASSERT_TRUE(beat);
    if (beat->find(R"("online":false)") != std::string::npos) break;
  }
  EXPECT_NE(beat->find(R"("status":{"online":false,"good":false})"), std::string::npos) << *beat;

  ASSERT_TRUE(opq_.push(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":)"
                        R"("ON_EVENT_LOGIN_SUCCESS","EventData":{"Nick":"bot","Uin":10000}}})"));
  ASSERT_TRUE(bridge_->waitForLine("OPQ: 账号已登录,昵称:bot"));
  for (int i = 0; i < 2; ++i) {
    beat = onebot_.nextFrameContaining(kHeartbeat, 15s);
    ASSERT_TRUE(beat);
    if (beat->find(R"("online":true)") != std::string::npos) break;
  }
  EXPECT_NE(beat->find(R"("status":{"online":true,"good":true})"), std::string::npos) << *beat;
}

}  // namespace
}  // namespace bridge::fakes

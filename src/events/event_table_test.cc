#include "events/event_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge_stats.h"
#include "events/intake.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/account_state.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1800000000;

// The accounts OPQ's QueryUinByUid knows.
const std::map<std::string, int64_t, std::less<>> kAccounts = {
    {"u_joiner", 40004}, {"u_admin", 50005}, {"u_inviter", 60006},
    {"u_bot", 10000},    {"u_asker", 70007}, {"u_friend", 80008},
};

// An intake with an in-memory message store, a member cache, an in-memory OPQ that answers
// QueryUinByUid from kAccounts (an array of one, as OPQ's Lua plugins read it), an account
// state and a fixed clock; its forwards and console lines are recorded.
class EventTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.open("");
    opq_.setHandler([](const FakeOpqCall& call) {
      if (call.cgiCmd != "QueryUinByUid")
        return FakeOpqReply::json(std::string(FakeOpqClient::kOkReply));
      const std::string uid = call.request().getText("CgiRequest.Uid");
      const auto found = kAccounts.find(uid);
      if (found == kAccounts.end()) return FakeOpqReply::refused(-1, "no such user");
      return FakeOpqReply::data(R"([{"Uin":)" + std::to_string(found->second) + R"(,"Uid":")" +
                                uid + R"(","Nick":"n","Sex":2,"Level":1}])");
    });
  }

  // Hands `event` to the intake and returns what it forwarded, once every event handed to the
  // resolver has gone out.
  std::vector<std::string> handle(std::string_view event) {
    forwarded_.clear();
    intake_.handle(event);
    waitUntilIdle();
    return forwarded_;
  }

  void waitUntilIdle() {
    for (int i = 0; i < 2000 && !intake_.idle(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(intake_.idle());
  }

  std::vector<std::string> queriedUids() const {
    std::vector<std::string> uids;
    for (const FakeOpqCall& call : opq_.calls("QueryUinByUid")) {
      uids.push_back(call.request().getText("CgiRequest.Uid"));
    }
    return uids;
  }

  // The store's clock is the recorded events' time: by the machine's clock they are older than the
  // store keeps messages, and its flush thread would prune them under the test's feet.
  MessageStore store_{MessageStore::Options{.clock = [] { return int64_t{1700001000}; }}};
  MemberCache members_;
  FakeOpqClient opq_;
  AccountState account_;
  BridgeStats stats_;
  std::mutex mu_;
  std::vector<std::string> forwarded_;  // guarded by mu_ while the intake runs
  std::vector<std::string> lines_;      // the same
  EventIntake intake_{IntakeServices{
      .botQq = "10000",
      .forward =
          [this](std::string_view json) {
            std::lock_guard lock(mu_);
            forwarded_.emplace_back(json);
          },
      .log =
          [this](ConsoleLine line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line.text());
          },
      .store = [this] { return &store_; },
      .members = &members_,
      .opq = &opq_,
      .account = &account_,
      .stats = &stats_,
      .clock = [] { return kNow; },
  }};
};

// OPQ frames. Texts are as they stand inside the JSON.
std::string frame(std::string_view eventName, std::string_view eventData,
                  std::string_view currentQq = "10000") {
  return R"({"CurrentQQ":)" + std::string(currentQq) + R"(,"CurrentPacket":{"EventName":")" +
         std::string(eventName) + R"(","EventData":)" + std::string(eventData) + "}}";
}

// A group event's MsgHead as OPQ writes it for joins and exits (no sender).
std::string groupEventHead(int msgType, int c2cCmd = 0) {
  return R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":0,"SenderUid":"",)"
         R"("SenderNick":"","MsgType":)" +
         std::to_string(msgType) + R"(,"C2cCmd":)" + std::to_string(c2cCmd) +
         R"(,"MsgSeq":0,"MsgTime":1700000500,"MsgRandom":0,"MsgUid":0,"FromUid":"",)"
         R"("ToUid":"u_bot","GroupInfo":{"GroupCard":"","GroupCode":20002,"GroupName":"test"},)"
         R"("C2CTempMessageHead":null})";
}

std::string groupJoin(std::string_view event) {
  return frame("ON_EVENT_GROUP_JOIN",
               "{" + groupEventHead(33) + R"(,"MsgBody":null,"Event":)" + std::string(event) + "}");
}

std::string groupExit(std::string_view event, int c2cCmd = 0) {
  return frame("ON_EVENT_GROUP_EXIT", "{" + groupEventHead(34, c2cCmd) +
                                          R"(,"MsgBody":null,"Event":)" + std::string(event) + "}");
}

// ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY: flat, no MsgHead.
std::string groupNotify(int msgType, int status, std::string_view reqUid,
                        std::string_view invitorUid = "") {
  return frame("ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY",
               R"({"ActorUid":"u_admin","ActorUidNick":"boss","GroupCode":20002,)"
               R"("GroupName":"test","InvitorUid":")" +
                   std::string(invitorUid) +
                   R"(","InvitorUidNick":"","MsgAdditional":"let me in, [please]",)"
                   R"("MsgSeq":1700000777,"MsgType":)" +
                   std::to_string(msgType) + R"(,"ReqUid":")" + std::string(reqUid) +
                   R"(","ReqUidNick":"asker","Status":)" + std::to_string(status) + "}");
}

std::string friendNotify(int status) {
  return frame("ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY",
               R"({"ReqUid":"u_friend","ReqUidNick":"pal","ReqTime":1700000600,)"
               R"("Src":"by QQ number","SrcId":1,"MsgAdditional":"hi, it's me","Status":)" +
                   std::to_string(status) + "}");
}

// The MsgHead of a group message 1234 of 30003 and of friend message 77 of 30003.
constexpr std::string_view kGroupMessageHead =
    R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
    R"("SenderUid":"u_alice","SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":1234,)"
    R"("MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001,)"
    R"("GroupInfo":{"GroupCard":"alice-card","GroupCode":20002,"GroupName":"test"}})";
constexpr std::string_view kFriendMessageHead =
    R"("MsgHead":{"FromUin":30003,"ToUin":10000,"FromType":1,"SenderUin":30003,)"
    R"("SenderNick":"","MsgType":166,"C2cCmd":11,"MsgSeq":77,"MsgTime":1700000000,)"
    R"("MsgRandom":5,"MsgUid":7300000000000000003})";

// Events as OPQ sends them, one or more per row, handled in this order (message ids are the
// store's, in sequence).
struct RowCase {
  const char* eventName;
  const char* what;
  std::string event;
  std::string forwarded;  // empty: nothing is forwarded
};

const RowCase kRowCases[] = {
    {"ON_EVENT_GROUP_NEW_MSG", "a group message",
     frame("ON_EVENT_GROUP_NEW_MSG", "{" + std::string(kGroupMessageHead) +
                                         R"(,"MsgBody":{"SubMsgType":0,"Content":"hello",)"
                                         R"("AtUinLists":null,"Images":null}})"),
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":1,"user_id":30003,"group_id":20002,"anonymous":null,)"
     R"("message":"hello","raw_message":"hello","font":0,"sender":{"user_id":30003,)"
     R"("nickname":"alice","sex":"unknown","age":0,"card":"alice-card","area":"","level":"",)"
     R"("role":"member","title":""}})"},
    {"ON_EVENT_GROUP_NEW_MSG", "the bot's own group message, echoed by OPQ",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":10000,)"
     R"("SenderNick":"bot","MsgType":82,"C2cCmd":0,"MsgSeq":1235,"MsgTime":1700000001,)"
     R"("MsgRandom":43,"MsgUid":7300000000000000002,"GroupInfo":null},)"
     R"("MsgBody":{"SubMsgType":0,"Content":"said by the bot"}}}})",
     ""},
    {"ON_EVENT_GROUP_NEW_MSG", "an event without a body (a message of another kind)",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
     R"("MsgType":732,"C2cCmd":20,"MsgSeq":1,"MsgTime":1700000000},"MsgBody":null}}})",
     ""},
    {"ON_EVENT_GROUP_NEW_MSG", "a group message carrying a file: a group file upload",
     frame("ON_EVENT_GROUP_NEW_MSG",
           R"({"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
           R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":1300,"MsgTime":1700000400,)"
           R"("MsgRandom":9,"MsgUid":7300000000000000009},"MsgBody":{"SubMsgType":0,)"
           R"("Content":"","File":{"FileName":"report, final.pdf","FileSize":123456,)"
           R"("PathId":"/a1b2-c3d4","Tips":"[群文件]"}}})"),
     R"({"time":1700000400,"self_id":10000,"post_type":"notice","notice_type":"group_upload",)"
     R"("group_id":20002,"user_id":30003,"file":{"id":"\/a1b2-c3d4","name":"report, final.pdf",)"
     R"("size":123456,"busid":0}})"},
    {"ON_EVENT_FRIEND_NEW_MSG", "a friend message",
     frame("ON_EVENT_FRIEND_NEW_MSG", "{" + std::string(kFriendMessageHead) +
                                          R"(,"MsgBody":{"SubMsgType":0,"Content":"hi"}})"),
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":3,"user_id":30003,"message":"hi","raw_message":"hi",)"
     R"("font":0,"sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})"},
    {"ON_EVENT_FRIEND_NEW_MSG", "a friend message for another account of the same OPQ",
     R"({"CurrentQQ":10001,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":30003,"ToUin":10001,"FromType":1,"SenderUin":30003,)"
     R"("SenderNick":"","MsgType":166,"C2cCmd":11,"MsgSeq":78,"MsgTime":1700000000,)"
     R"("MsgRandom":6,"MsgUid":7300000000000000004},"MsgBody":{"SubMsgType":0,"Content":"hi"}}}})",
     ""},
    {"ON_EVENT_GROUP_JOIN", "a member let in by an admin",
     groupJoin(R"({"Uid":"u_joiner","AdminUid":"u_admin"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_increase",)"
     R"("sub_type":"approve","group_id":20002,"operator_id":50005,"user_id":40004})"},
    // OPQ's join names no inviter; the request's notify before it does.
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a join request of someone invited by a member",
     groupNotify(1, 1, "u_joiner", "u_inviter"),
     R"({"time":1800000000,"self_id":10000,"post_type":"request","request_type":"group",)"
     R"("sub_type":"add","group_id":20002,"user_id":40004,"comment":"let me in, [please]",)"
     R"("flag":"group:20002:1700000777:1"})"},
    {"ON_EVENT_GROUP_JOIN", "the invited member let in by an admin",
     groupJoin(R"({"AdminUid":"u_admin","Uid":"u_joiner"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_increase",)"
     R"("sub_type":"invite","group_id":20002,"operator_id":60006,"user_id":40004})"},
    {"ON_EVENT_GROUP_JOIN", "a member who joined without anyone named",
     groupJoin(R"({"Uid":"u_joiner","AdminUid":""})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_increase",)"
     R"("sub_type":"approve","group_id":20002,"operator_id":40004,"user_id":40004})"},
    {"ON_EVENT_GROUP_JOIN", "a member OPQ cannot name: not forwarded",
     groupJoin(R"({"Uid":"u_nobody","AdminUid":"u_admin"})"), ""},
    {"ON_EVENT_GROUP_JOIN", "a join in a group of another account of the same OPQ",
     frame("ON_EVENT_GROUP_JOIN",
           "{" + groupEventHead(33) + R"(,"MsgBody":null,"Event":{"Uid":"u_other"}})", "10001"),
     ""},
    {"ON_EVENT_GROUP_EXIT", "a member who left", groupExit(R"({"Uid":"u_joiner"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_decrease",)"
     R"("sub_type":"leave","group_id":20002,"operator_id":40004,"user_id":40004})"},
    {"ON_EVENT_GROUP_EXIT", "a member removed by an admin",
     groupExit(R"({"Uid":"u_joiner","AdminUid":"u_admin"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_decrease",)"
     R"("sub_type":"kick","group_id":20002,"operator_id":50005,"user_id":40004})"},
    {"ON_EVENT_GROUP_EXIT", "the bot removed by an admin",
     groupExit(R"({"Uid":"u_bot","AdminUid":"u_admin"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_decrease",)"
     R"("sub_type":"kick_me","group_id":20002,"operator_id":50005,"user_id":10000})"},
    {"ON_EVENT_GROUP_EXIT", "the bot leaving by itself", groupExit(R"({"Uid":"u_bot"})"),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_decrease",)"
     R"("sub_type":"leave","group_id":20002,"operator_id":10000,"user_id":10000})"},
    {"ON_EVENT_GROUP_EXIT", "the group dissolved by its owner (C2cCmd 212)",
     groupExit(R"({"Uid":"u_admin"})", 212),
     R"({"time":1700000500,"self_id":10000,"post_type":"notice","notice_type":"group_decrease",)"
     R"("sub_type":"kick_me","group_id":20002,"operator_id":50005,"user_id":10000})"},
    // A recall carries the recalled message's MsgHead: the notice's time is the recall's (now).
    {"ON_EVENT_GROUP_MSG_REVOKE", "the recall of group message 1234: the store's id of it",
     frame("ON_EVENT_GROUP_MSG_REVOKE",
           R"({"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
           R"("SenderUid":"u_alice","SenderNick":"alice","MsgType":732,"C2cCmd":17,)"
           R"("MsgSeq":1234,"MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001},)"
           R"("MsgBody":null})"),
     R"({"time":1800000000,"self_id":10000,"post_type":"notice","notice_type":"group_recall",)"
     R"("group_id":20002,"user_id":30003,"operator_id":30003,"message_id":1})"},
    {"ON_EVENT_GROUP_MSG_REVOKE", "the recall of a message the store never saw gets a new id",
     frame("ON_EVENT_GROUP_MSG_REVOKE",
           R"({"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
           R"("MsgType":732,"C2cCmd":17,"MsgSeq":999,"MsgTime":1700000000,"MsgRandom":1}})"),
     R"({"time":1800000000,"self_id":10000,"post_type":"notice","notice_type":"group_recall",)"
     R"("group_id":20002,"user_id":30003,"operator_id":30003,"message_id":4})"},
    {"ON_EVENT_FRIEND_MSG_REVOKE", "the recall of friend message 77",
     frame("ON_EVENT_FRIEND_MSG_REVOKE",
           R"({"MsgHead":{"FromUin":30003,"ToUin":10000,"FromType":1,"SenderUin":30003,)"
           R"("SenderNick":"","MsgType":166,"C2cCmd":17,"MsgSeq":77,"MsgTime":1700000000,)"
           R"("MsgRandom":5,"MsgUid":7300000000000000003},"MsgBody":null})"),
     R"({"time":1800000000,"self_id":10000,"post_type":"notice","notice_type":"friend_recall",)"
     R"("user_id":30003,"message_id":3})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a member made admin (MsgType 3)",
     groupNotify(3, 0, "u_joiner"),
     R"({"time":1800000000,"self_id":10000,"post_type":"notice","notice_type":"group_admin",)"
     R"("sub_type":"set","group_id":20002,"user_id":40004})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "an admin no longer (MsgType 15)",
     groupNotify(15, 0, "u_joiner"),
     R"({"time":1800000000,"self_id":10000,"post_type":"notice","notice_type":"group_admin",)"
     R"("sub_type":"unset","group_id":20002,"user_id":40004})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a join request (MsgType 1)", groupNotify(1, 1, "u_asker"),
     R"({"time":1800000000,"self_id":10000,"post_type":"request","request_type":"group",)"
     R"("sub_type":"add","group_id":20002,"user_id":70007,"comment":"let me in, [please]",)"
     R"("flag":"group:20002:1700000777:1"})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a join request as other sources number it (6)",
     groupNotify(6, 1, "u_asker"),
     R"({"time":1800000000,"self_id":10000,"post_type":"request","request_type":"group",)"
     R"("sub_type":"add","group_id":20002,"user_id":70007,"comment":"let me in, [please]",)"
     R"("flag":"group:20002:1700000777:6"})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "the bot invited (MsgType 2): user_id is the inviter",
     groupNotify(2, 1, "u_bot", "u_inviter"),
     R"({"time":1800000000,"self_id":10000,"post_type":"request","request_type":"group",)"
     R"("sub_type":"invite","group_id":20002,"user_id":60006,"comment":"let me in, [please]",)"
     R"("flag":"group:20002:1700000777:2"})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a requester OPQ cannot name: the flag still answers",
     groupNotify(1, 1, "u_nobody"),
     R"({"time":1800000000,"self_id":10000,"post_type":"request","request_type":"group",)"
     R"("sub_type":"add","group_id":20002,"user_id":0,"comment":"let me in, [please]",)"
     R"("flag":"group:20002:1700000777:1"})"},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a request already answered (Status 2)",
     groupNotify(1, 2, "u_asker"), ""},
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "a member left, told to admins (MsgType 13)",
     groupNotify(13, 0, "u_joiner"), ""},
    {"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY", "a friend request (Status 1)", friendNotify(1),
     R"({"time":1700000600,"self_id":10000,"post_type":"request","request_type":"friend",)"
     R"("user_id":80008,"comment":"hi, it's me","flag":"friend:u_friend"})"},
    {"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY", "a friend request accepted (Status 3)", friendNotify(3),
     R"({"time":1700000600,"self_id":10000,"post_type":"notice","notice_type":"friend_add",)"
     R"("user_id":80008})"},
    {"ON_EVENT_LOGIN_SUCCESS", "the account logged in: no event",
     frame("ON_EVENT_LOGIN_SUCCESS", R"({"Nick":"Bot Nick","Uin":10000})"), ""},
    {"ON_EVENT_NETWORK_CHANGE", "the account lost QQ: no event",
     frame("ON_EVENT_NETWORK_CHANGE",
           R"({"Nick":"Bot Nick","Uin":10000,"Content":"Will ReConnect After:10s"})"),
     ""},
};

TEST_F(EventTableTest, EveryRowTranslatesItsRecordedEvents) {
  int64_t forwardedEvents = 0;
  int64_t forwardedMessages = 0;
  for (const RowCase& c : kRowCases) {
    forwardedEvents += c.forwarded.empty() ? 0 : 1;
    forwardedMessages += c.forwarded.find(R"("post_type":"message")") != std::string::npos;
    SCOPED_TRACE(c.what);
    const std::vector<std::string> forwarded = handle(c.event);
    if (c.forwarded.empty()) {
      EXPECT_TRUE(forwarded.empty()) << forwarded.front();
    } else {
      ASSERT_EQ(forwarded.size(), 1u);
      EXPECT_EQ(forwarded.front(), c.forwarded);
    }
  }
  // Each Uid was asked of OPQ once, however many events named it, one OPQ does not know too
  // (that it does not is remembered); another account's never.
  std::vector<std::string> queried = queriedUids();
  EXPECT_EQ(std::count(queried.begin(), queried.end(), "u_other"), 0);
  EXPECT_EQ(std::count(queried.begin(), queried.end(), "u_nobody"), 1);
  std::erase(queried, "u_nobody");
  EXPECT_EQ(std::set<std::string>(queried.begin(), queried.end()).size(), queried.size());
  EXPECT_EQ(queried.size(), kAccounts.size());
  // get_status counts every event forwarded, and the chat messages among them.
  EXPECT_EQ(stats_.packetSent.load(), forwardedEvents);
  EXPECT_EQ(stats_.messageReceived.load(), forwardedMessages);
  EXPECT_EQ(forwardedMessages, 2);
}

// The fields the standard and NoneBot2's models require of each notice and request, with their
// types: a missing one, or an id as a string, makes the adapter fall back to a parent class.
TEST_F(EventTableTest, NoticesAndRequestsHaveTheirFieldsWithTheirTypes) {
  const std::map<std::string, std::vector<std::pair<std::string, JsonType>>> required = {
      {"group_increase",
       {{"sub_type", kJsonString},
        {"group_id", kJsonInteger},
        {"operator_id", kJsonInteger},
        {"user_id", kJsonInteger}}},
      {"group_decrease",
       {{"sub_type", kJsonString},
        {"group_id", kJsonInteger},
        {"operator_id", kJsonInteger},
        {"user_id", kJsonInteger}}},
      {"group_admin",
       {{"sub_type", kJsonString}, {"group_id", kJsonInteger}, {"user_id", kJsonInteger}}},
      {"group_recall",
       {{"group_id", kJsonInteger},
        {"user_id", kJsonInteger},
        {"operator_id", kJsonInteger},
        {"message_id", kJsonInteger}}},
      {"friend_recall", {{"user_id", kJsonInteger}, {"message_id", kJsonInteger}}},
      {"friend_add", {{"user_id", kJsonInteger}}},
      {"group_upload",
       {{"group_id", kJsonInteger},
        {"user_id", kJsonInteger},
        {"file.id", kJsonString},
        {"file.name", kJsonString},
        {"file.size", kJsonInteger},
        {"file.busid", kJsonInteger}}},
      {"friend", {{"user_id", kJsonInteger}, {"comment", kJsonString}, {"flag", kJsonString}}},
      {"group",
       {{"sub_type", kJsonString},
        {"group_id", kJsonInteger},
        {"user_id", kJsonInteger},
        {"comment", kJsonString},
        {"flag", kJsonString}}},
  };
  std::set<std::string> seen;
  for (const RowCase& c : kRowCases) {
    for (const std::string& json : handle(c.event)) {
      SCOPED_TRACE(json);
      JsonDocument event;
      ASSERT_TRUE(event.parse(json));
      EXPECT_EQ(event.typeAt("time"), kJsonInteger);
      EXPECT_EQ(event.typeAt("self_id"), kJsonInteger);
      const std::string postType = event.getText("post_type");
      if (postType == "message") continue;
      const std::string kind = event.getText(postType == "notice" ? "notice_type" : "request_type");
      ASSERT_TRUE(required.count(kind)) << kind;
      seen.insert(kind);
      for (const auto& [path, type] : required.at(kind))
        EXPECT_EQ(event.typeAt(path), type) << path;
    }
  }
  EXPECT_EQ(seen.size(), required.size());
}

TEST_F(EventTableTest, LoginEventsUpdateTheAccountState) {
  EXPECT_TRUE(account_.online());
  handle(frame("ON_EVENT_NETWORK_CHANGE",
               R"({"Nick":"Bot","Uin":10000,"Content":"Will ReConnect After:10s"})"));
  EXPECT_FALSE(account_.online());
  // Another account of the same OPQ, by CurrentQQ or by Uin, changes nothing.
  handle(frame("ON_EVENT_LOGIN_SUCCESS", R"({"Nick":"Other","Uin":10001})", "10001"));
  handle(frame("ON_EVENT_LOGIN_SUCCESS", R"({"Nick":"Other","Uin":10001})"));
  EXPECT_FALSE(account_.online());
  EXPECT_EQ(account_.nickname(), "");
  handle(frame("ON_EVENT_LOGIN_SUCCESS", R"({"Nick":"Bot Nick","Uin":10000})"));
  EXPECT_TRUE(account_.online());
  EXPECT_EQ(account_.nickname(), "Bot Nick");

  // OPQ reconnects by itself and may report no login: a message for the account says it is
  // online again; one for another account does not.
  const std::string message =
      "{" + std::string(kGroupMessageHead) + R"(,"MsgBody":{"Content":"x"}})";
  handle(frame("ON_EVENT_NETWORK_CHANGE",
               R"({"Nick":"Bot","Uin":10000,"Content":"Will ReConnect After:10s"})"));
  ASSERT_FALSE(account_.online());
  handle(frame("ON_EVENT_GROUP_NEW_MSG", message, "10001"));
  EXPECT_FALSE(account_.online());
  handle(frame("ON_EVENT_GROUP_NEW_MSG", message));
  EXPECT_TRUE(account_.online());
  EXPECT_EQ(account_.nickname(), "Bot Nick");
  // get_login_info finds the nickname among the profiles the member cache keeps.
  ASSERT_TRUE(members_.profileOfUin(10000));
  EXPECT_EQ(members_.profileOfUin(10000)->nick, "Bot Nick");
}

// Joins, exits and admin changes keep the cached listing of the group true.
TEST_F(EventTableTest, MembershipEventsKeepTheMemberCacheTrue) {
  members_.storeGroup(
      20002, {OpqMember{.uin = 30003, .uid = "u_alice", .nick = "alice", .memberFlag = 0}});
  handle(groupJoin(R"({"Uid":"u_joiner","AdminUid":""})"));
  // The newcomer as OPQ's QueryUinByUid named them, joined at the event's time.
  ASSERT_TRUE(members_.member(20002, 40004));
  EXPECT_EQ(members_.member(20002, 40004)->uid, "u_joiner");
  EXPECT_EQ(members_.member(20002, 40004)->nick, "n");
  EXPECT_EQ(members_.member(20002, 40004)->joinTime, 1700000500);
  handle(groupNotify(3, 0, "u_joiner"));
  EXPECT_EQ(members_.member(20002, 40004)->memberFlag, 2);
  handle(groupNotify(15, 0, "u_joiner"));
  EXPECT_EQ(members_.member(20002, 40004)->memberFlag, 0);
  handle(groupExit(R"({"Uid":"u_joiner"})"));
  EXPECT_FALSE(members_.member(20002, 40004));
  EXPECT_TRUE(members_.member(20002, 30003));
  handle(groupExit(R"({"Uid":"u_bot","AdminUid":"u_admin"})"));
  EXPECT_FALSE(members_.hasFreshListing(20002));
}

// A newcomer whose nickname the cache does not know (its Uid known from a listing without
// Nick, so OPQ was not asked) is not put into the listing half known: a look-up lists the group.
TEST_F(EventTableTest, AJoinPutsNoNamelessMemberIntoTheListing) {
  members_.storeGroup(20003, {OpqMember{.uin = 40005, .uid = "u_nameless"}});
  members_.storeGroup(20002, {OpqMember{.uin = 30003, .uid = "u_alice", .nick = "alice"}});
  const std::vector<std::string> forwarded = handle(groupJoin(R"({"Uid":"u_nameless"})"));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_NE(forwarded[0].find(R"("user_id":40005)"), std::string::npos) << forwarded[0];
  EXPECT_TRUE(queriedUids().empty());
  EXPECT_FALSE(members_.member(20002, 40005));
  EXPECT_TRUE(members_.hasFreshListing(20002));
}

// A Uid OPQ must be asked about holds up the events of its chat after it, never the delivery
// thread, and nothing of its chat overtakes it.
TEST_F(EventTableTest, EventsWaitingForAUidKeepTheirOrder) {
  FakeGate gate;
  // Only the question is held: the member listing the group message asks for in the background
  // may come after this test's gate is gone.
  opq_.setHandler([&gate](const FakeOpqCall& call) {
    if (call.cgiCmd != "QueryUinByUid")
      return FakeOpqReply::json(std::string(FakeOpqClient::kOkReply));
    gate.wait();
    return FakeOpqReply::data(R"([{"Uin":40004,"Uid":"u_joiner","Nick":"j"}])");
  });
  const std::string message =
      frame("ON_EVENT_GROUP_NEW_MSG",
            "{" + std::string(kGroupMessageHead) + R"(,"MsgBody":{"Content":"after the join"}})");
  intake_.handle(groupJoin(R"({"Uid":"u_joiner"})"));
  intake_.handle(message);  // returns at once although OPQ holds the question
  ASSERT_TRUE(gate.waitForWaiters(1));
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(forwarded_.empty());
  }
  gate.open();
  waitUntilIdle();
  ASSERT_EQ(forwarded_.size(), 2u);
  EXPECT_NE(forwarded_[0].find("group_increase"), std::string::npos) << forwarded_[0];
  EXPECT_NE(forwarded_[1].find("after the join"), std::string::npos) << forwarded_[1];

  // The Uid is known now: the next join goes out at once, without asking OPQ again.
  forwarded_.clear();
  intake_.handle(groupJoin(R"({"Uid":"u_joiner"})"));
  EXPECT_TRUE(intake_.idle());
  EXPECT_EQ(forwarded_.size(), 1u);
  EXPECT_EQ(opq_.calls("QueryUinByUid").size(), 1u);
}

TEST_F(EventTableTest, EveryRowHasACaseAndNamesAreUnique) {
  std::set<std::string_view> names;
  for (const EventRow& row : eventTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.translate, nullptr) << row.name;
    EXPECT_EQ(findEventRow(row.name), &row);
    bool covered = false;
    for (const RowCase& c : kRowCases) covered = covered || row.name == c.eventName;
    EXPECT_TRUE(covered) << row.name << " has no recorded event";
  }
  EXPECT_EQ(findEventRow("ON_EVENT_NO_SUCH_THING"), nullptr);
  EXPECT_EQ(findEventRow(""), nullptr);
}

// Console lines are local text.
std::string unknownLine(std::string_view name, const std::string& event,
                        std::string_view tail = "](此名称只记录这一次):") {
  return utf8ToLocalEscaped("未处理的OPQ事件[") + std::string(name) + utf8ToLocalEscaped(tail) +
         event;
}

// The event name picks the row, not the content: a message under an unknown name is not a
// message event.
TEST_F(EventTableTest, UnknownNamesAreLoggedOnceEachAndNotForwarded) {
  const std::string body =
      R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("MsgType":82,"MsgSeq":1},"MsgBody":{"Content":"looks like a message"}}}})";
  const std::string first =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_SOMETHING_NEW",)" + body;
  const std::string second =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_OTHER_NEW",)" + body;
  const std::string unnamed = R"({"CurrentQQ":10000,"CurrentPacket":{)" + body;
  for (const std::string* event : {&first, &first, &second, &unnamed, &second, &unnamed}) {
    intake_.handle(*event);
  }
  intake_.handle("not json");
  EXPECT_TRUE(forwarded_.empty());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], unknownLine("ON_EVENT_SOMETHING_NEW", first));
  EXPECT_EQ(lines_[1], unknownLine("ON_EVENT_OTHER_NEW", second));
  // No name at all (a frame without one, or not JSON) counts as one name.
  EXPECT_EQ(lines_[2], unknownLine("", unnamed));
}

// A kind of a known event that the bridge does not handle is logged whole once per kind.
TEST_F(EventTableTest, UnhandledKindsAreLoggedOnceEach) {
  const std::string memberLeft = groupNotify(13, 0, "u_joiner");
  const std::string other = groupNotify(40, 0, "u_joiner");
  for (const std::string* event : {&memberLeft, &memberLeft, &other}) handle(*event);
  EXPECT_TRUE(forwarded_.empty());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], unknownLine("ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY MsgType=13", memberLeft,
                                   "](此类只记录这一次):"));
  EXPECT_EQ(lines_[1], unknownLine("ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY MsgType=40", other,
                                   "](此类只记录这一次):"));
}

}  // namespace
}  // namespace bridge

// Member data as OPQ really gives it, through the event intake and the actions on one member
// cache: OPQ's current member pages (no GroupCard, SpecialTitle or Sex), cards seen in group
// messages, newcomers named by QueryUinByUid (an array of one or the object itself).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "actions/dispatcher.h"
#include "events/intake.h"
#include "json/document.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Group 20002's members as OPQ's current GetGroupMemberLists writes them.
constexpr std::string_view kPage =
    R"({"MemberLists":[{"CreditLevel":1,"JoinTime":1600000000,"LastSpeakTime":1700000000,)"
    R"("Level":12,"MemberFlag":0,"Nick":"alice","Uid":"u_alice","Uin":30003},)"
    R"({"CreditLevel":1,"JoinTime":1500000000,"LastSpeakTime":0,"Level":60,"MemberFlag":1,)"
    R"("Nick":"owner","Uid":"u_owner","Uin":30001}],"LastBuffer":""})";
// The same once 40004 has joined (OPQ's own JoinTime for them).
constexpr std::string_view kPageWithNewcomer =
    R"({"MemberLists":[{"CreditLevel":1,"JoinTime":1600000000,"LastSpeakTime":1700000000,)"
    R"("Level":12,"MemberFlag":0,"Nick":"alice","Uid":"u_alice","Uin":30003},)"
    R"({"CreditLevel":1,"JoinTime":1700000499,"LastSpeakTime":0,"Level":1,"MemberFlag":0,)"
    R"("Nick":"newbie","Uid":"u_new","Uin":40004}],"LastBuffer":""})";
// The old API's page, which had the card and the title.
constexpr std::string_view kOldApiPage =
    R"({"MemberLists":[{"Uin":30003,"Uid":"u_alice","Nick":"alice","GroupCard":"Paged",)"
    R"("SpecialTitle":"t","Sex":2,"MemberFlag":0,"Level":12,"JoinTime":1600000000}]})";

// A group message of `sender` in 20002 whose head shows `card`; SenderNick is the name QQ
// shows, the card when there is one.
std::string groupMessage(int64_t sender, std::string_view card, int seq) {
  const std::string shown = card.empty() ? "alice" : std::string(card);
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":)" +
         std::to_string(sender) + R"(,"SenderUid":"u_alice","SenderNick":")" + shown +
         R"(","MsgType":82,"C2cCmd":0,"MsgSeq":)" + std::to_string(seq) +
         R"(,"MsgTime":1700000100,"MsgRandom":1,"MsgUid":7300000000000000001,)"
         R"("GroupInfo":{"GroupCard":")" +
         std::string(card) +
         R"(","GroupCode":20002,"GroupInfoSeq":1,"GroupLevel":1,"GroupRank":0,"GroupType":1,)"
         R"("GroupName":"g"},"C2CTempMessageHead":null},)"
         R"("MsgBody":{"SubMsgType":0,"Content":"hi","AtUinLists":null,"Images":null}}}})";
}

// OPQ's join event: Event {AdminUid, Uid}, AdminUid "" when nobody approved.
std::string groupJoin(std::string_view uid) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":0,"SenderUid":"",)"
         R"("SenderNick":"","MsgType":33,"C2cCmd":0,"MsgSeq":0,"MsgTime":1700000500,)"
         R"("MsgRandom":0,"MsgUid":0,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
         R"("GroupName":"g"},"C2CTempMessageHead":null},"MsgBody":null,)"
         R"("Event":{"AdminUid":"","Uid":")" +
         std::string(uid) + R"("}}}})";
}

constexpr std::string_view kList = "list";  // a step: get_group_member_list of 20002

// The event intake and the actions of one bridge on one member cache, against an in-memory OPQ
// that serves page_ and answers QueryUinByUid with query_.
class MemberDataTest : public ::testing::Test {
 protected:
  MemberDataTest() {
    opq_.setHandler([this](const FakeOpqCall& call) {
      std::lock_guard lock(mu_);
      if (call.cgiCmd == "GetGroupMemberLists") return FakeOpqReply::data(page_);
      if (call.cgiCmd == "QueryUinByUid") return FakeOpqReply::data(query_);
      return FakeOpqReply::json(std::string(FakeOpqClient::kOkReply));
    });
  }

  void servePage(std::string_view page) {
    std::lock_guard lock(mu_);
    page_ = page;
  }
  void answerQueries(std::string_view data) {
    std::lock_guard lock(mu_);
    query_ = data;
  }

  // An OPQ event, or kList; returns once the intake has dealt with the event.
  void step(std::string_view what) {
    if (what == kList) {
      ASSERT_NE(action(R"({"action":"get_group_member_list","params":{"group_id":20002}})")
                    .find(R"("status":"ok")"),
                std::string::npos);
      return;
    }
    intake_.handle(what);
    for (int i = 0; i < 2000 && !intake_.idle(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(intake_.idle());
  }

  std::string action(std::string_view frame) { return handleAction(context_, frame); }

  std::mutex mu_;
  std::string page_{kPage};  // guarded by mu_
  std::string query_;        // guarded by mu_
  FakeOpqClient opq_;
  MemberCache members_;
  ActionContext context_{opq_, members_, nullptr, "10000"};
  EventIntake intake_{IntakeServices{
      .botQq = "10000",
      .forward = [](std::string_view) {},
      .log = [](ConsoleLine) {},
      .members = &members_,
      .opq = &opq_,
  }};
};

struct MemberInfoCase {
  const char* what;
  std::vector<std::string> steps;  // before the look-up, in order
  std::string query;               // QueryUinByUid's ResponseData
  std::string pageAfter;           // what OPQ lists once the steps are done
  int64_t user;
  bool noCache;
  // get_group_member_info's answer, and the listings it made.
  std::string nickname;
  std::string card;
  int64_t joinTime;
  size_t listings;
};

TEST_F(MemberDataTest, MemberInfoFromTheShapesOpqSends) {
  const std::string kNewcomerArray = R"([{"Uin":40004,"Uid":"u_new","Nick":"newbie","Sex":2}])";
  const MemberInfoCase cases[] = {
      {"a current page has no card",
       {std::string(kList)},
       "",
       std::string(kPage),
       30003,
       false,
       "alice",
       "",
       1600000000,
       0},
      {"the card is the one of the member's last group message",
       {std::string(kList), groupMessage(30003, "Alice Card", 1),
        groupMessage(30003, "Alice Card 2", 2)},
       "",
       std::string(kPage),
       30003,
       false,
       "alice",
       "Alice Card 2",
       1600000000,
       0},
      {"and it outlives a listing anew without cards",
       {std::string(kList), groupMessage(30003, "Alice Card", 1)},
       "",
       std::string(kPage),
       30003,
       true,
       "alice",
       "Alice Card",
       1600000000,
       1},
      {"a message without a card: none",
       {std::string(kList), groupMessage(30003, "", 1)},
       "",
       std::string(kPage),
       30003,
       false,
       "alice",
       "",
       1600000000,
       0},
      {"an old-API page's GroupCard is read",
       {},
       "",
       std::string(kOldApiPage),
       30003,
       false,
       "alice",
       "Paged",
       1600000000,
       1},
      {"a join, then the newcomer as QueryUinByUid named them (an array of one)",
       {std::string(kList), groupJoin("u_new")},
       kNewcomerArray,
       std::string(kPageWithNewcomer),
       40004,
       false,
       "newbie",
       "",
       1700000500,
       0},
      {"the same with the older OPQ's object",
       {std::string(kList), groupJoin("u_new")},
       R"({"Uin":40004,"Uid":"u_new","Nick":"newbie"})",
       std::string(kPageWithNewcomer),
       40004,
       false,
       "newbie",
       "",
       1700000500,
       0},
      {"a QueryUinByUid without Nick: no half-known entry, the group is listed again",
       {std::string(kList), groupJoin("u_new")},
       R"([{"Uin":40004,"Uid":"u_new"}])",
       std::string(kPageWithNewcomer),
       40004,
       false,
       "newbie",
       "",
       1700000499,
       1},
      {"a join in a group never listed: listed",
       {groupJoin("u_new")},
       kNewcomerArray,
       std::string(kPageWithNewcomer),
       40004,
       false,
       "newbie",
       "",
       1700000499,
       1},
  };
  for (const MemberInfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    members_.clear();
    servePage(kPage);
    answerQueries(c.query);
    for (const std::string& s : c.steps) ASSERT_NO_FATAL_FAILURE(step(s));
    servePage(c.pageAfter);
    opq_.clearCalls();
    const std::string reply =
        action(R"({"action":"get_group_member_info","params":{"group_id":20002,"user_id":)" +
               std::to_string(c.user) + (c.noCache ? R"(,"no_cache":true)" : "") + "}}");
    JsonDocument answer;
    ASSERT_TRUE(answer.parse(reply)) << reply;
    ASSERT_EQ(answer.getText("status"), "ok") << reply;
    EXPECT_EQ(answer.getText("data.nickname"), c.nickname) << reply;
    EXPECT_EQ(answer.getText("data.card"), c.card) << reply;
    EXPECT_EQ(answer.getInt64("data.join_time"), c.joinTime) << reply;
    EXPECT_EQ(opq_.calls("GetGroupMemberLists").size(), c.listings);
  }
}

// The whole list carries the cards seen too, and a message event names its sender by the
// listing's Nick with the message's card.
TEST_F(MemberDataTest, MemberListAndMessageEventsAgree) {
  ASSERT_NO_FATAL_FAILURE(step(kList));
  ASSERT_NO_FATAL_FAILURE(step(groupMessage(30003, "Alice Card", 1)));
  JsonDocument list;
  ASSERT_TRUE(
      list.parse(action(R"({"action":"get_group_member_list","params":{"group_id":20002}})")));
  ASSERT_EQ(list.count("data"), 2);
  EXPECT_EQ(list.getText("data[0].nickname"), "alice");
  EXPECT_EQ(list.getText("data[0].card"), "Alice Card");
  EXPECT_EQ(list.getText("data[1].card"), "");
  EXPECT_EQ(list.getText("data[1].role"), "owner");
}

}  // namespace
}  // namespace bridge

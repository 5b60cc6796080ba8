// The action table through the dispatcher's path, against the in-memory OPQ client: each case is
// an action frame, the OPQ replies scripted for it, the OPQ requests it must make and the reply.
#include "actions/action_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "actions/dispatcher.h"
#include "opq/testing/fake_opq_client.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// Sent just now: the store drops messages older than a week.
const std::string kSent = R"({"MsgSeq":555,"MsgTime":)" + std::to_string(std::time(nullptr)) + "}";

std::string memberPage(std::string_view members) {
  return R"({"MemberLists":[)" + std::string(members) + R"(],"LastBuffer":""})";
}

// One bridge's worth of action state: the fake OPQ, a fresh member cache and an in-memory store.
class ActionTableTest : public ::testing::Test {
 protected:
  ActionTableTest() { store_.open(""); }

  // Runs one frame; the OPQ calls it made are in opq_.calls().
  std::string call(std::string_view frame) { return handleAction(context_, frame); }

  FakeOpqClient opq_;
  MemberCache members_;
  MessageStore store_;
  ActionContext context_{opq_, members_, &store_, "10000"};
};

struct Scripted {
  std::string cgiCmd;
  FakeOpqReply reply;
};

struct Expected {
  std::string cgiCmd;
  std::string body;
};

struct Case {
  const char* name;
  std::vector<Scripted> replies;
  std::string frame;
  std::vector<Expected> requests;
  std::string reply;
};

TEST_F(ActionTableTest, ActionsToOpqRequestsAndReplies) {
  const Case cases[] = {
      {"unknown action",
       {},
       R"({"action":"get_nothing","echo":1})",
       {},
       R"({"status":"failed","retcode":1404,"data":null,"message":"unknown action: get_nothing","echo":1})"},
      {"a standard action OPQ cannot back",
       {},
       R"({"action":"send_like","params":{"user_id":1},"echo":"e"})",
       {},
       R"({"status":"failed","retcode":1404,"data":null,)"
       R"("message":"send_like is not supported: OPQ offers nothing for it","echo":"e"})"},
      {"group text",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::data(kSent)}},
       R"({"action":"send_group_msg","params":{"group_id":"20002","message":"hi"},"echo":"s"})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":20002,"ToType":2,"Content":"hi"}})"}},
       R"({"status":"ok","retcode":0,"data":{"message_id":1},"echo":"s"})"},
      {"send_msg to a user",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::data(kSent)}},
       R"({"action":"send_msg","params":{"user_id":30003,"message":[{"type":"text","data":{"text":"p"}}]}})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":30003,"ToType":1,"Content":"p"}})"}},
       R"({"status":"ok","retcode":0,"data":{"message_id":2}})"},
      {"_async answers at once and still sends",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::data(kSent)}},
       R"({"action":"send_group_msg_async","params":{"group_id":5,"message":"a"},"echo":[1]})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":5,"ToType":2,"Content":"a"}})"}},
       R"({"status":"async","retcode":1,"data":null,"echo":[1]})"},
      {"OPQ refuses the send",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::refused(1, "no such group")}},
       R"({"action":"send_group_msg","params":{"group_id":5,"message":"a"},"echo":"r"})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":5,"ToType":2,"Content":"a"}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"no such group","echo":"r"})"},
      {"OPQ times out on a list",
       {{"GetGroupLists", FakeOpqReply::failure(OpqFailure::kTimeout)}},
       R"({"action":"get_group_list"})",
       {{"GetGroupLists", R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"OPQ did not answer in time"})"},
      {"group list",
       {{"GetGroupLists",
         FakeOpqReply::data(R"({"GroupLists":[{"GroupCode":111,"GroupName":"g1","GroupCnt":500,)"
                            R"("MemberCnt":12,"CreateTime":1600000000}]})")}},
       R"({"action":"get_group_list","params":{}})",
       {{"GetGroupLists", R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"}},
       R"({"status":"ok","retcode":0,"data":[{"group_create_time":"1600000000","group_id":"111",)"
       R"("group_level":"0","group_memo":"","group_name":"g1","max_member_count":"500",)"
       R"("member_count":"12"}]})"},
      {"ban: the member's Uid from a listing",
       {{"GetGroupMemberLists", FakeOpqReply::data(memberPage(R"({"Uin":7,"Uid":"u_7"})"))}},
       R"({"action":"set_group_ban","params":{"group_id":9,"user_id":7,"duration":600}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":9,"LastBuffer":""}})"},
        {"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":9,"Uid":"u_7","BanTime":600}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"ban: the Uid is known now",
       {},
       R"({"action":"set_group_ban","params":{"group_id":9,"user_id":7,"duration":0}})",
       {{"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":9,"Uid":"u_7","BanTime":0}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"login info",
       {},
       R"({"action":"get_login_info","echo":"l"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Tovali"},"echo":"l"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opq_.clearCalls();
    for (const Scripted& s : c.replies) opq_.queueReply(s.cgiCmd, s.reply);
    EXPECT_EQ(call(c.frame), c.reply);
    std::vector<FakeOpqCall> calls = opq_.calls();
    ASSERT_EQ(calls.size(), c.requests.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].cgiCmd, c.requests[i].cgiCmd);
      EXPECT_EQ(calls[i].body, c.requests[i].body);
    }
  }
}

// Parameters that do not fit get retcode 100 naming the parameter, and no OPQ call is made.
TEST_F(ActionTableTest, BadParametersAreRefusedBeforeOpq) {
  struct Bad {
    std::string frame;
    std::string message;
  };
  const Bad bad[] = {
      {R"({"action":"send_group_msg"})", "missing parameter group_id"},
      {R"({"action":"send_group_msg","params":"x"})", "params must be an object"},
      {R"({"action":"send_group_msg","params":[1]})", "params must be an object"},
      {R"({"action":"send_group_msg","params":{"group_id":{},"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":"abc","message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":0,"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":-5,"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":1.5,"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":"12 ","message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":18446744073709551621,"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":9223372036854775808,"message":"m"}})",
       "parameter group_id must be a positive integer"},
      {R"({"action":"send_group_msg","params":{"group_id":5}})", "missing parameter message"},
      {R"({"action":"send_group_msg","params":{"group_id":5,"message":7}})",
       "parameter message must be a message (a string, a segment array or a segment)"},
      {R"({"action":"send_msg","params":{"message":"m"}})",
       "send_msg needs params.group_id or params.user_id"},
      {R"({"action":"set_group_ban","params":{"group_id":5,"user_id":6,"duration":99999999999999}})",
       "parameter duration must be a number of seconds from 0 to 2592000 (30 days)"},
      {R"({"action":"set_group_ban","params":{"group_id":5,"user_id":6,"duration":-1}})",
       "parameter duration must be a number of seconds from 0 to 2592000 (30 days)"},
      {R"({"action":"set_group_ban","params":{"group_id":5,"user_id":6,"duration":2592001}})",
       "parameter duration must be a number of seconds from 0 to 2592000 (30 days)"},
      {R"({"action":"send_group_msg","params":{"group_id":5,"message":"m","auto_escape":"maybe"}})",
       "parameter auto_escape must be a boolean"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.frame);
    EXPECT_EQ(call(b.frame),
              R"({"status":"failed","retcode":100,"data":null,"message":")" + b.message + "\"}");
  }
  EXPECT_EQ(opq_.callCount(), 0u);

  // The largest values that fit are taken.
  opq_.setReply("MessageSvc.PbSendMsg", FakeOpqReply::data(kSent));
  EXPECT_EQ(
      call(
          R"({"action":"send_group_msg","params":{"group_id":9223372036854775807,"message":"m"}})"),
      R"({"status":"ok","retcode":0,"data":{"message_id":1}})");
  EXPECT_EQ(
      call(R"({"action":"set_group_ban","params":{"group_id":5,"user_id":6,"duration":2592000}})"),
      R"({"status":"ok","retcode":0,"data":null})");
  EXPECT_EQ(opq_.calls("SsoGroup.Op").back().request().getInt64("CgiRequest.BanTime"), 2592000);
}

TEST_F(ActionTableTest, FramesThatAreNoActionsAreRefused) {
  for (const char* frame : {"", "not json", "[1,2]", "\"s\"", "7", "{\"action\":"}) {
    EXPECT_EQ(
        call(frame),
        R"({"status":"failed","retcode":1400,"data":null,"message":"the frame is no JSON object"})")
        << frame;
  }
  EXPECT_EQ(
      call(R"({"echo":{"a":1}})"),
      R"({"status":"failed","retcode":1400,"data":null,"message":"the frame names no action",)"
      R"("echo":{"a":1}})");
  EXPECT_EQ(
      call(R"({"action":5,"echo":2})"),
      R"({"status":"failed","retcode":1400,"data":null,"message":"the frame names no action",)"
      R"("echo":2})");
  EXPECT_EQ(opq_.callCount(), 0u);
}

TEST_F(ActionTableTest, SendReplyCarriesTheStoresIdOfTheSentMessage) {
  const int64_t now = std::time(nullptr);
  opq_.setReply("MessageSvc.PbSendMsg",
                FakeOpqReply::data(R"({"MsgSeq":4242,"MsgTime":)" + std::to_string(now) + "}"));
  call(R"({"action":"send_group_msg","params":{"group_id":20002,"message":"first"}})");
  const std::string reply =
      call(R"({"action":"send_group_msg","params":{"group_id":20002,"message":"x"}})");
  std::optional<StoredMessage> stored = store_.findGroupMessage(20002, 4242);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->own);
  EXPECT_EQ(stored->msgTime, now);
  // The same MsgSeq in the same group is the same message, with the same id.
  EXPECT_EQ(reply, R"({"status":"ok","retcode":0,"data":{"message_id":)" +
                       std::to_string(stored->id) + "}}");
}

TEST(ActionTable, EveryRowIsFoundByItsNameAndNamesAreUnique) {
  std::vector<std::string_view> names;
  for (const ActionRow& row : actionTable()) {
    EXPECT_EQ(findAction(row.name), &row) << row.name;
    EXPECT_FALSE(isUnsupportedAction(row.name)) << row.name;
    names.push_back(row.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(findAction("send_group_msg_async"), nullptr);
}

}  // namespace
}  // namespace bridge

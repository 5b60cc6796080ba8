// The action table through the dispatcher's path, against the in-memory OPQ client: each case is
// an action frame, the OPQ replies scripted for it, the OPQ requests it must make and the reply.
#include "actions/action_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "actions/dispatcher.h"
#include "metrics/bridge_metrics.h"
#include "opq/testing/fake_opq_client.h"
#include "store/account_state.h"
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
      // OPQ answers sends that come too fast with a time-out although they went out: such a
      // send is made once and said to be perhaps sent. A second try would get the fake's
      // default success and show as a second request.
      {"OPQ times out on a send",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::failure(OpqFailure::kTimeout)}},
       R"({"action":"send_group_msg","params":{"group_id":5,"message":"t"}})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":5,"ToType":2,"Content":"t"}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"OPQ did not answer in time: )"
       R"(the message may have been sent all the same; it is not sent again"})"},
      {"OPQ answers a send with its own time-out",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::refused(-1, "wait response Timeout")}},
       R"({"action":"send_msg","params":{"user_id":6,"message":"t"}})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":6,"ToType":1,"Content":"t"}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"wait response Timeout: )"
       R"(the message may have been sent all the same; it is not sent again"})"},
      {"OPQ's connection ends without an answer to a send",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::failure(OpqFailure::kNoAnswer)}},
       R"({"action":"send_private_msg","params":{"user_id":6,"message":"t"}})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":6,"ToType":1,"Content":"t"}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"OPQ did not answer: )"
       R"(the message may have been sent all the same; it is not sent again"})"},
      {"_rate_limited answers as _async and still sends",
       {{"MessageSvc.PbSendMsg", FakeOpqReply::data(kSent)}},
       R"({"action":"send_group_msg_rate_limited","params":{"group_id":5,"message":"r"},"echo":2})",
       {{"MessageSvc.PbSendMsg",
         R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":5,"ToType":2,"Content":"r"}})"}},
       R"({"status":"async","retcode":1,"data":null,"echo":2})"},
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
       R"({"status":"ok","retcode":0,"data":[{"group_id":111,"group_name":"g1","member_count":12,)"
       R"("max_member_count":500}]})"},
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
      {"ban: a member the group does not have is not asked for",
       {},
       R"({"action":"set_group_ban","params":{"group_id":9,"user_id":8}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":9,"LastBuffer":""}})"}},
       R"({"status":"failed","retcode":102,"data":null,"message":"user 8 is not a member of group 9"})"},
      {"ban: the listing failing",
       {{"GetGroupMemberLists", FakeOpqReply::refused(5, "no such group")}},
       R"({"action":"set_group_ban","params":{"group_id":29,"user_id":99}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":29,"LastBuffer":""}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"no such group"})"},
      {"ban: the standard's default duration; a known Uid needs no listing",
       {},
       R"({"action":"set_group_ban","params":{"group_id":19,"user_id":7}})",
       {{"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":19,"Uid":"u_7","BanTime":1800}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"login info: the bot's nickname from its entry in its first group",
       {{"GetGroupLists", FakeOpqReply::data(R"({"GroupLists":[{"GroupCode":31}]})")},
        {"GetGroupMemberLists",
         FakeOpqReply::data(memberPage(R"({"Uin":10000,"Uid":"u_bot","Nick":"Tovali"})"))}},
       R"({"action":"get_login_info","echo":"l"})",
       {{"GetGroupLists", R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"},
        {"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":31,"LastBuffer":""}})"}},
       R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Tovali"},"echo":"l"})"},
      {"login info: known now",
       {},
       R"({"action":"get_login_info"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Tovali"}})"},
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
  members_.storeGroup(5, {{.uin = 6, .uid = "u_6"}});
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
  for (const char* frame : {"", "not json", "{\"action\":"}) {
    EXPECT_EQ(
        call(frame),
        R"({"status":"failed","retcode":1400,"data":null,"message":"the frame is not valid JSON"})")
        << frame;
  }
  // Deeper than anything an application sends: refused before any of it is built.
  const std::string deep = "{\"action\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(call(deep), R"({"status":"failed","retcode":1400,"data":null,)"
                        R"("message":"the frame nests deeper than 1000 levels"})");
  for (const char* frame : {"[1,2]", "\"s\"", "7"}) {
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

// Frames are read as RFC 8259 writes JSON. Whatever only a lenient reading takes is refused
// whole, without the echo it would have read (an echo goes back as it came, and these are no
// JSON), and the action does not run.
TEST_F(ActionTableTest, FramesThatAreNotStrictJsonAreRefusedWithoutEcho) {
  const std::string refused =
      R"({"status":"failed","retcode":1400,"data":null,"message":"the frame is not valid JSON"})";
  const std::string send = R"({"action":"send_group_msg","params":{"group_id":5,"message":"m"},)";
  opq_.setReply("MessageSvc.PbSendMsg", FakeOpqReply::data(kSent));
  for (const char* echo : {"1 2", "01", "1.", ".5", "+1", "1e", "-", "[1 2]", "'e'", "[1,]",
                           "{a:1}", "{\"a\":1,}", "NaN", "0x1", "[1]]"}) {
    SCOPED_TRACE(echo);
    EXPECT_EQ(call(send + R"("echo":)" + echo + "}"), refused);
  }
  for (const std::string& frame :
       {send + R"("echo":1,})", send + R"("echo":1} x)", std::string("{'action':'get_status'}"),
        std::string("{action:\"get_status\"}"), std::string(R"({"action":"get_status",,"x":1})"),
        std::string(R"({"action":"get_status"}{})")}) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(call(frame), refused);
  }
  EXPECT_EQ(opq_.callCount(), 0u);

  // The empty key is JSON: in params, in segment data, in the echo.
  EXPECT_EQ(call(R"({"":0,"action":"send_group_msg","params":{"":1,"group_id":5,"message":[)"
                 R"({"type":"text","data":{"":"x","text":"hi"}}]},"echo":{"":[""]}})"),
            R"({"status":"ok","retcode":0,"data":{"message_id":1},"echo":{"":[""]}})");
  ASSERT_EQ(opq_.calls("MessageSvc.PbSendMsg").size(), 1u);
  EXPECT_EQ(opq_.calls("MessageSvc.PbSendMsg")[0].request().getText("CgiRequest.Content"), "hi");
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

// The stored messages, the requests, the member look-ups and the bridge's own actions.
TEST_F(ActionTableTest, StoredMessagesRequestsLookUpsAndTheBridge) {
  const int64_t now = std::time(nullptr);
  StoredMessage group;
  group.kind = kGroupTarget;
  group.group = 20002;
  group.sender = 111;
  group.senderNickname = "bob";
  group.msgSeq = 77;
  group.msgRandom = 4455;
  group.msgTime = now;
  group.segments = R"([{"type":"text","data":{"text":"hi "}},{"type":"at","data":{"qq":"222"}}])";
  const int32_t groupId = store_.store(group).id;
  StoredMessage friendMessage;
  friendMessage.kind = kPrivateTarget;
  friendMessage.peer = 333;
  friendMessage.sender = 333;
  friendMessage.msgSeq = 5;
  friendMessage.msgRandom = 6;
  friendMessage.msgTime = now;
  friendMessage.segments = R"([{"type":"text","data":{"text":"p"}}])";
  const int32_t friendId = store_.store(friendMessage).id;
  const std::string gid = std::to_string(groupId), fid = std::to_string(friendId);
  members_.storeGroup(20002, {{.uin = 111,
                               .uid = "u_111",
                               .nick = "bob",
                               .card = "Bobby",
                               .memberFlag = 2,
                               .level = 5,
                               .joinTime = 10,
                               .lastSpeakTime = 20,
                               .title = "t"}});
  const std::string friendsPage =
      R"({"FriendLists":[{"Uin":444,"Uid":"u_444","Nick":"dora","Sex":2}],"LastUin":0})";

  const Case cases[] = {
      {"get_msg",
       {},
       R"({"action":"get_msg","params":{"message_id":)" + gid + "}}",
       {},
       // The message event it was, the sender as the member cache knows them, and OPQ's MsgSeq.
       R"({"status":"ok","retcode":0,"data":{"time":)" + std::to_string(now) +
           R"(,"self_id":10000,"post_type":"message","message_type":"group","sub_type":"normal",)"
           R"("message_id":)" +
           gid +
           R"(,"user_id":111,"group_id":20002,"anonymous":null,"message":"hi [CQ:at,qq=222]",)"
           R"("raw_message":"hi [CQ:at,qq=222]","font":0,"sender":{"user_id":111,)"
           R"("nickname":"bob","sex":"unknown","age":0,"card":"Bobby","area":"","level":"5",)"
           R"("role":"admin","title":"t"},"real_id":77,"message_seq":)" +
           gid + "}}"},
      {"get_msg of an unknown id",
       {},
       R"({"action":"get_msg","params":{"message_id":999}})",
       {},
       R"({"status":"failed","retcode":102,"data":null,"message":"message 999 is not known to the bridge"})"},
      {"delete_msg of a group message",
       {},
       R"({"action":"delete_msg","params":{"message_id":")" + gid + "\"}}",
       {{"GroupRevokeMsg",
         R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":20002,"MsgSeq":77,"MsgRandom":4455}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"delete_msg of a private message",
       {},
       R"({"action":"delete_msg","params":{"message_id":)" + fid + "}}",
       {},
       R"({"status":"failed","retcode":103,"data":null,"message":"message )" + fid +
           R"( is a private message: OPQ recalls group messages only"})"},
      {"delete_msg of an unknown id",
       {},
       R"({"action":"delete_msg","params":{"message_id":12345}})",
       {},
       R"({"status":"failed","retcode":102,"data":null,"message":"message 12345 is not known to the bridge"})"},
      {"friend request accepted through its flag",
       {},
       R"({"action":"set_friend_add_request","params":{"flag":"friend:u_req","approve":true}})",
       {{"SystemMsgAction.Friend",
         R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_req","OpCode":3}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"friend request rejected",
       {},
       R"({"action":"set_friend_add_request","params":{"flag":"friend:u_req","approve":false}})",
       {{"SystemMsgAction.Friend",
         R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_req","OpCode":5}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"group request: approve by default",
       {},
       R"({"action":"set_group_add_request","params":{"flag":"group:20002:1700000000123:1","sub_type":"add"}})",
       {{"SystemMsgAction.Group",
         R"({"CgiCmd":"SystemMsgAction.Group","CgiRequest":{"MsgSeq":1700000000123,"MsgType":1,)"
         R"("GroupCode":20002,"OpCode":1}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"group request rejected, OPQ refusing",
       {{"SystemMsgAction.Group", FakeOpqReply::refused(7, "expired")}},
       R"({"action":"set_group_add_request","params":{"flag":"group:5:6:2","approve":"false"}})",
       {{"SystemMsgAction.Group",
         R"({"CgiCmd":"SystemMsgAction.Group","CgiRequest":{"MsgSeq":6,"MsgType":2,)"
         R"("GroupCode":5,"OpCode":2}})"}},
       R"({"status":"failed","retcode":100,"data":null,"message":"expired"})"},
      {"a flag of the wrong kind",
       {},
       R"({"action":"set_group_add_request","params":{"flag":"friend:u_req"}})",
       {},
       R"({"status":"failed","retcode":100,"data":null,"message":"flag is not the flag of a group request"})"},
      {"kick",
       {},
       R"({"action":"set_group_kick","params":{"group_id":20002,"user_id":111}})",
       {{"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":2208,"Uin":20002,"Uid":"u_111"}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"card",
       {},
       R"({"action":"set_group_card","params":{"group_id":20002,"user_id":111,"card":"New"}})",
       {{"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":2300,"Uin":20002,"Uid":"u_111","Nick":"New"}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"leave",
       {},
       R"({"action":"set_group_leave","params":{"group_id":20002}})",
       {{"SsoGroup.Op", R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4247,"Uin":20002}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"member info, listed anew (the bot left the group's listing behind)",
       {{"GetGroupMemberLists", FakeOpqReply::data(memberPage(
                                    R"({"Uin":111,"Uid":"u_111","Nick":"bob","GroupCard":"Bobby",)"
                                    R"("MemberFlag":2,"Level":5,"JoinTime":10,"LastSpeakTime":20,)"
                                    R"("SpecialTitle":"t"})"))}},
       R"({"action":"get_group_member_info","params":{"group_id":20002,"user_id":111}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":20002,"LastBuffer":""}})"}},
       R"({"status":"ok","retcode":0,"data":{"group_id":20002,"user_id":111,"nickname":"bob",)"
       R"("card":"Bobby","sex":"unknown","age":0,"area":"","join_time":10,"last_sent_time":20,)"
       R"("level":"5","role":"admin","unfriendly":false,"title":"t","title_expire_time":0,)"
       R"("card_changeable":false}})"},
      {"member info from the cache",
       {},
       R"({"action":"get_group_member_info","params":{"group_id":20002,"user_id":111}})",
       {},
       R"({"status":"ok","retcode":0,"data":{"group_id":20002,"user_id":111,"nickname":"bob",)"
       R"("card":"Bobby","sex":"unknown","age":0,"area":"","join_time":10,"last_sent_time":20,)"
       R"("level":"5","role":"admin","unfriendly":false,"title":"t","title_expire_time":0,)"
       R"("card_changeable":false}})"},
      {"member info with no_cache, a member not there",
       {{"GetGroupMemberLists", FakeOpqReply::data(memberPage(""))}},
       R"({"action":"get_group_member_info","params":{"group_id":20002,"user_id":111,"no_cache":true}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":20002,"LastBuffer":""}})"}},
       R"({"status":"failed","retcode":102,"data":null,"message":"user 111 is not a member of group 20002"})"},
      {"group info",
       {{"GetGroupLists",
         FakeOpqReply::data(R"({"GroupLists":[{"GroupCode":1},{"GroupCode":20002,)"
                            R"("GroupName":"g","MemberCnt":3,"GroupCnt":200}]})")}},
       R"({"action":"get_group_info","params":{"group_id":20002}})",
       {{"GetGroupLists", R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"}},
       R"({"status":"ok","retcode":0,"data":{"group_id":20002,"group_name":"g","member_count":3,)"
       R"("max_member_count":200}})"},
      {"group info of a group the bot is not in",
       {},
       R"({"action":"get_group_info","params":{"group_id":7}})",
       {{"GetGroupLists", R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"}},
       R"({"status":"failed","retcode":102,"data":null,"message":"the bot is not in group 7"})"},
      {"friend list",
       {{"GetFriendLists", FakeOpqReply::data(friendsPage)}},
       R"({"action":"get_friend_list"})",
       {{"GetFriendLists", R"({"CgiCmd":"GetFriendLists","CgiRequest":{"LastUin":0}})"}},
       R"({"status":"ok","retcode":0,"data":[{"user_id":444,"nickname":"dora","remark":""}]})"},
      {"stranger info: a friend, from what the friend list told",
       {},
       R"({"action":"get_stranger_info","params":{"user_id":444}})",
       {},
       R"({"status":"ok","retcode":0,"data":{"user_id":444,"nickname":"dora","sex":"female",)"
       R"("age":0,"level":0}})"},
      {"stranger info: looked up by the Uid of a member",
       {{"QueryUinByUid",
         FakeOpqReply::data(R"([{"Uin":111,"Uid":"u_111","Nick":"bob","Sex":1,"Level":9}])")}},
       R"({"action":"get_stranger_info","params":{"user_id":111}})",
       {{"QueryUinByUid", R"({"CgiCmd":"QueryUinByUid","CgiRequest":{"Uid":"u_111"}})"}},
       R"({"status":"ok","retcode":0,"data":{"user_id":111,"nickname":"bob","sex":"male",)"
       R"("age":0,"level":9}})"},
      {"stranger info: no Uid known",
       {{"GetFriendLists", FakeOpqReply::data(friendsPage)}},
       R"({"action":"get_stranger_info","params":{"user_id":555}})",
       {{"GetFriendLists", R"({"CgiCmd":"GetFriendLists","CgiRequest":{"LastUin":0}})"}},
       R"({"status":"failed","retcode":102,"data":null,"message":"user 555 is unknown: OPQ looks )"
       R"x(accounts up by Uid, and the bridge knows none for it (not a friend, not in a listed group)"})x"},
      {"version",
       {},
       R"({"action":"get_version_info"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"app_name":"opqbridge","app_version":"0.2.0",)"
       R"("protocol_version":"v11"}})"},
      {"can send images",
       {},
       R"({"action":"can_send_image"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"yes":true}})"},
      {"can send records",
       {},
       R"({"action":"can_send_record"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"yes":true}})"},
      {"status without a link",
       {},
       R"({"action":"get_status"})",
       {},
       R"({"status":"ok","retcode":0,"data":{"online":false,"good":false}})"},
      {"clean_cache",
       {},
       R"({"action":"clean_cache"})",
       {},
       R"({"status":"ok","retcode":0,"data":null})"},
      {"after clean_cache the member is listed again",
       {{"GetGroupMemberLists", FakeOpqReply::data(memberPage(R"({"Uin":111,"Uid":"u_111"})"))}},
       R"({"action":"set_group_ban","params":{"group_id":20002,"user_id":111,"duration":60}})",
       {{"GetGroupMemberLists",
         R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":20002,"LastBuffer":""}})"},
        {"SsoGroup.Op",
         R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":20002,"Uid":"u_111","BanTime":60}})"}},
       R"({"status":"ok","retcode":0,"data":null})"},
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

TEST_F(ActionTableTest, StatusCountsAndTellsTheLink) {
  BridgeStats stats;
  stats.messageReceived = 4;
  context_.stats = &stats;
  context_.opqOnline = [] { return true; };
  ActionDispatcher dispatcher(
      context_, [](std::string_view) {}, [](LogLevel, std::string_view) {}, 1);
  opq_.setReply("MessageSvc.PbSendMsg", FakeOpqReply::data(kSent));
  dispatcher.onFrame(R"({"action":"send_group_msg","params":{"group_id":1,"message":"m"}})");
  dispatcher.onFrame("junk");
  dispatcher.stop(std::chrono::seconds(5));
  EXPECT_EQ(call(R"({"action":"get_status"})"),
            R"({"status":"ok","retcode":0,"data":{"online":true,"good":true,"stat":{)"
            R"("packet_received":2,"packet_sent":2,"packet_lost":0,"message_received":4,)"
            R"("message_sent":1}}})");
}

// The metrics come after the five counters, by their names without the prefix: a number, or
// the samples of a family with labels (a histogram's as count and sum).
TEST_F(ActionTableTest, StatusAddsTheMetricsAfterItsFiveCounters) {
  BridgeStats stats;
  stats.opqEvents = 9;
  MetricsRegistry registry;
  BridgeMetrics metrics(registry, {.stats = &stats, .opqLinkUp = [] { return true; }});
  context_.stats = &stats;
  context_.metrics = &metrics;
  context_.opqOnline = [] { return true; };
  opq_.setReply("MessageSvc.PbSendMsg", FakeOpqReply::data(kSent));
  call(R"({"action":"send_group_msg","params":{"group_id":1,"message":"m"}})");
  call(R"({"action":"send_group_msg","params":{"group_id":"x","message":"m"}})");
  metrics.opqCall("MessageSvc.PbSendMsg", std::chrono::milliseconds(250));
  EXPECT_EQ(call(R"({"action":"get_status"})"),
            R"({"status":"ok","retcode":0,"data":{"online":true,"good":true,"stat":{)"
            R"("packet_received":0,"packet_sent":0,"packet_lost":0,"message_received":0,)"
            R"("message_sent":1,)"
            R"("actions_total":[{"action":"send_group_msg","retcode":"0","value":1},)"
            R"({"action":"send_group_msg","retcode":"100","value":1}],)"
            R"("opq_call_duration_seconds":[{"cgi_cmd":"MessageSvc.PbSendMsg","count":1,)"
            R"("sum":0.25}],"action_queue_length":0,"opq_events_received_total":9,)"
            R"("opq_link_up":1}}})");
}

// Every standard action OPQ cannot back is refused by name, never a silent ok.
TEST_F(ActionTableTest, UnsupportedActionsSaySo) {
  for (const char* name :
       {"send_like", "set_group_whole_ban", "set_group_admin", "set_group_name",
        "set_group_special_title", "set_group_anonymous", "set_group_anonymous_ban",
        "get_forward_msg", "get_cookies", "get_csrf_token", "get_credentials", "get_record",
        "get_image", "get_group_honor_info", "set_restart"}) {
    EXPECT_EQ(call(R"({"action":")" + std::string(name) + R"(","echo":1})"),
              R"({"status":"failed","retcode":1404,"data":null,"message":")" + std::string(name) +
                  R"( is not supported: OPQ offers nothing for it","echo":1})");
  }
  EXPECT_EQ(opq_.callCount(), 0u);
}

TEST_F(ActionTableTest, TheAccountsLoginEventsNameItAndTellWhetherItIsOnline) {
  AccountState account;
  context_.account = &account;
  context_.opqOnline = [] { return true; };
  account.loggedIn("Nick From Login");
  EXPECT_EQ(call(R"({"action":"get_login_info"})"),
            R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Nick From Login"}})");
  EXPECT_EQ(opq_.callCount(), 0u);
  EXPECT_EQ(call(R"({"action":"get_status"})"),
            R"({"status":"ok","retcode":0,"data":{"online":true,"good":true}})");
  account.wentOffline();
  EXPECT_EQ(call(R"({"action":"get_status"})"),
            R"({"status":"ok","retcode":0,"data":{"online":false,"good":false}})");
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

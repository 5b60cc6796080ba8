// ".handle_quick_operation" through the dispatcher's path, against the in-memory OPQ client: each
// case is an event the application answered and its operation, the OPQ requests the answer makes
// and the reply.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "actions/action_table.h"
#include "actions/dispatcher.h"
#include "opq/testing/fake_opq_client.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// Sent just now: the store drops messages older than a week.
const std::string kSent = R"({"MsgSeq":555,"MsgTime":)" + std::to_string(std::time(nullptr)) + "}";

constexpr std::string_view kOk = R"({"status":"ok","retcode":0,"data":null})";

std::string quick(std::string_view context, std::string_view operation) {
  return R"({"action":".handle_quick_operation","params":{"context":)" + std::string(context) +
         R"(,"operation":)" + std::string(operation) + "}}";
}

std::string sendBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string groupOpBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string failed(int retcode, std::string_view message) {
  return R"({"status":"failed","retcode":)" + std::to_string(retcode) +
         R"(,"data":null,"message":")" + std::string(message) + "\"}";
}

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
  std::string frame;
  std::vector<Scripted> replies;
  std::vector<Expected> requests;
  std::string reply;
};

class QuickOperationTest : public ::testing::Test {
 protected:
  QuickOperationTest() {
    store_.open("");
    opq_.setReply("MessageSvc.PbSendMsg", FakeOpqReply::data(kSent));
    StoredMessage message;
    message.kind = kGroupTarget;
    message.group = 20002;
    message.sender = 111;
    message.msgSeq = 77;
    message.msgRandom = 4455;
    message.msgTime = std::time(nullptr);
    groupMessageId_ = std::to_string(store_.store(message).id);
  }

  // A group message event of member 111 ("bob") in group 20002, as the bridge sent it.
  std::string groupEvent() const {
    return R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
           R"("sub_type":"normal","message_id":)" +
           groupMessageId_ +
           R"(,"user_id":111,"group_id":20002,"anonymous":null,"message":"ping",)"
           R"("raw_message":"ping","font":0,"sender":{"user_id":111,"nickname":"bob"}})";
  }

  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      opq_.clearCalls();
      // Kicks take the member out of the cache; each case starts from the same group.
      members_.storeGroup(20002, {{.uin = 111, .uid = "u_111", .nick = "bob", .card = ""}});
      for (const Scripted& s : c.replies) opq_.queueReply(s.cgiCmd, s.reply);
      EXPECT_EQ(handleAction(context_, c.frame), c.reply);
      const std::vector<FakeOpqCall> calls = opq_.calls();
      ASSERT_EQ(calls.size(), c.requests.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].cgiCmd, c.requests[i].cgiCmd);
        EXPECT_EQ(calls[i].body, c.requests[i].body);
      }
    }
  }

  FakeOpqClient opq_;
  MemberCache members_;
  MessageStore store_;
  ActionContext context_{opq_, members_, &store_, "10000"};
  std::string groupMessageId_;
};

TEST_F(QuickOperationTest, GroupMessageAnswers) {
  const std::string event = groupEvent();
  const std::string mentionedPong =
      sendBody(R"("ToUin":20002,"ToType":2,"Content":"@bob pong","AtUinLists":[{"Uin":111,)"
               R"("Nick":"bob"}])");
  const std::string revoke =
      R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":20002,"MsgSeq":77,"MsgRandom":4455}})";
  const std::string kick = groupOpBody(R"("OpCode":2208,"Uin":20002,"Uid":"u_111")");
  runCases({
      {"a reply mentions the sender by default",
       quick(event, R"({"reply":"pong"})"),
       {},
       {{"MessageSvc.PbSendMsg", mentionedPong}},
       std::string(kOk)},
      {"at_sender false: the reply alone",
       quick(event, R"({"reply":"pong","at_sender":false})"),
       {},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":20002,"ToType":2,"Content":"pong")")}},
       std::string(kOk)},
      {"a segment array after the mention",
       quick(event, R"({"reply":[{"type":"text","data":{"text":"pong"}}]})"),
       {},
       {{"MessageSvc.PbSendMsg", mentionedPong}},
       std::string(kOk)},
      {"one segment after the mention",
       quick(event, R"({"reply":{"type":"text","data":{"text":"pong"}}})"),
       {},
       {{"MessageSvc.PbSendMsg", mentionedPong}},
       std::string(kOk)},
      {"a CQ-code reply is read as codes",
       quick(event, R"({"reply":"&#91;x&#93;[CQ:face,id=14]","at_sender":false})"),
       {},
       {{"MessageSvc.PbSendMsg", sendBody("\"ToUin\":20002,\"ToType\":2,\"Content\":\"[x][\xE8\xA1"
                                          "\xA8\xE6\x83\x85"
                                          "14]\"")}},
       std::string(kOk)},
      {"auto_escape sends the string as it is",
       quick(event, R"({"reply":"[CQ:face,id=14] &amp;","auto_escape":true,"at_sender":false})"),
       {},
       {{"MessageSvc.PbSendMsg",
         sendBody(R"("ToUin":20002,"ToType":2,"Content":"[CQ:face,id=14] &amp;")")}},
       std::string(kOk)},
      {"auto_escape after the mention too",
       quick(event, R"({"reply":"[CQ:face,id=14]","auto_escape":true})"),
       {},
       {{"MessageSvc.PbSendMsg",
         sendBody(R"("ToUin":20002,"ToType":2,"Content":"@bob [CQ:face,id=14]","AtUinLists":)"
                  R"([{"Uin":111,"Nick":"bob"}])")}},
       std::string(kOk)},
      {"delete recalls the event's message",
       quick(event, R"({"delete":true})"),
       {},
       {{"GroupRevokeMsg", revoke}},
       std::string(kOk)},
      {"kick", quick(event, R"({"kick":true})"), {}, {{"SsoGroup.Op", kick}}, std::string(kOk)},
      {"ban: 30 minutes by default",
       quick(event, R"({"ban":true})"),
       {},
       {{"SsoGroup.Op", groupOpBody(R"("OpCode":4691,"Uin":20002,"Uid":"u_111","BanTime":1800)")}},
       std::string(kOk)},
      {"ban for ban_duration",
       quick(event, R"({"ban":"yes","ban_duration":60})"),
       {},
       {{"SsoGroup.Op", groupOpBody(R"("OpCode":4691,"Uin":20002,"Uid":"u_111","BanTime":60)")}},
       std::string(kOk)},
      {"ban_duration without ban does nothing",
       quick(event, R"({"ban_duration":60})"),
       {},
       {},
       std::string(kOk)},
      {"reply, delete and ban in that order",
       quick(event, R"({"ban":true,"delete":true,"reply":"pong","at_sender":false})"),
       {},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":20002,"ToType":2,"Content":"pong")")},
        {"GroupRevokeMsg", revoke},
        {"SsoGroup.Op", groupOpBody(R"("OpCode":4691,"Uin":20002,"Uid":"u_111","BanTime":1800)")}},
       std::string(kOk)},
      {"kick and ban: a kicked member is not banned",
       quick(event, R"({"kick":true,"ban":true})"),
       {},
       {{"SsoGroup.Op", kick}},
       std::string(kOk)},
      {"a failed reply ends the answer with its failure",
       quick(event, R"({"reply":"pong","at_sender":false,"delete":true,"kick":true})"),
       {{"MessageSvc.PbSendMsg", FakeOpqReply::refused(1, "muted")}},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":20002,"ToType":2,"Content":"pong")")}},
       failed(100, "muted")},
      {"a failed recall ends it before the kick",
       quick(event, R"({"delete":true,"kick":true})"),
       {{"GroupRevokeMsg", FakeOpqReply::refused(2, "too old")}},
       {{"GroupRevokeMsg", revoke}},
       failed(100, "too old")},
      {"the steps' own checks apply: a message the bridge does not know",
       quick(R"({"post_type":"message","message_type":"group","group_id":20002,"user_id":111,)"
             R"("message_id":999})",
             R"({"delete":true,"ban":true})"),
       {},
       {},
       failed(102, "message 999 is not known to the bridge")},
      {"the steps' own checks apply: a context without group_id",
       quick(R"({"post_type":"message","message_type":"group","user_id":111})",
             R"({"reply":"pong"})"),
       {},
       {},
       failed(100, "missing parameter group_id")},
      {"a context trimmed of user_id: the reply without a mention",
       quick(R"({"post_type":"message","message_type":"group","group_id":20002})",
             R"({"reply":"pong"})"),
       {},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":20002,"ToType":2,"Content":"pong")")}},
       std::string(kOk)},
      {"an empty operation does nothing", quick(event, "{}"), {}, {}, std::string(kOk)},
      {"a null reply is no reply", quick(event, R"({"reply":null})"), {}, {}, std::string(kOk)},
  });
}

TEST_F(QuickOperationTest, PrivateMessageRequestAndOtherEventAnswers) {
  const std::string friendEvent =
      R"({"post_type":"message","message_type":"private","sub_type":"friend","message_id":9,)"
      R"("user_id":30003,"message":"hi","raw_message":"hi","font":0})";
  runCases({
      {"a private reply, without mention, recall, kick or ban",
       quick(friendEvent, R"({"reply":"p","at_sender":true,"delete":true,"kick":true,"ban":true})"),
       {},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":30003,"ToType":1,"Content":"p")")}},
       std::string(kOk)},
      {"a private reply with auto_escape",
       quick(friendEvent, R"({"reply":"[CQ:face,id=1]","auto_escape":1})"),
       {},
       {{"MessageSvc.PbSendMsg",
         sendBody(R"("ToUin":30003,"ToType":1,"Content":"[CQ:face,id=1]")")}},
       std::string(kOk)},
      {"a temporary chat is answered through the group it started in",
       quick(R"({"post_type":"message","message_type":"private","sub_type":"group",)"
             R"("user_id":30003,"group_id":20002})",
             R"({"reply":"t"})"),
       {},
       {{"MessageSvc.PbSendMsg",
         sendBody(R"("ToUin":30003,"ToType":3,"GroupCode":20002,"Content":"t")")}},
       std::string(kOk)},
      {"a failed private reply",
       quick(friendEvent, R"({"reply":"p"})"),
       {{"MessageSvc.PbSendMsg", FakeOpqReply::refused(3, "not a friend")}},
       {{"MessageSvc.PbSendMsg", sendBody(R"("ToUin":30003,"ToType":1,"Content":"p")")}},
       failed(100, "not a friend")},
      {"a friend request approved with a remark",
       quick(R"({"post_type":"request","request_type":"friend","user_id":30003,)"
             R"("comment":"hello","flag":"friend:u_req"})",
             R"({"approve":true,"remark":"Carl"})"),
       {},
       {{"SystemMsgAction.Friend",
         R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_req","OpCode":3}})"}},
       std::string(kOk)},
      {"a group request rejected with a reason",
       quick(
           R"({"post_type":"request","request_type":"group","sub_type":"add",)"
           R"("group_id":20002,"user_id":30003,"comment":"","flag":"group:20002:1700000000123:1"})",
           R"({"approve":false,"reason":"no"})"),
       {},
       {{"SystemMsgAction.Group",
         R"({"CgiCmd":"SystemMsgAction.Group","CgiRequest":{"MsgSeq":1700000000123,"MsgType":1,)"
         R"("GroupCode":20002,"OpCode":2}})"}},
       std::string(kOk)},
      {"a request's answer without approve decides nothing",
       quick(R"({"post_type":"request","request_type":"friend","flag":"friend:u_req"})",
             R"({"remark":"Carl"})"),
       {},
       {},
       std::string(kOk)},
      {"the request's own checks apply: a flag of another kind",
       quick(R"({"post_type":"request","request_type":"friend","flag":"group:5:6:2"})",
             R"({"approve":true})"),
       {},
       {},
       failed(100, "flag is not the flag of a friend request")},
      {"a notice takes no answer",
       quick(R"({"post_type":"notice","notice_type":"group_increase","group_id":20002,)"
             R"("user_id":111})",
             R"({"reply":"welcome","kick":true})"),
       {},
       {},
       std::string(kOk)},
      {"a meta event takes no answer",
       quick(R"({"post_type":"meta_event","meta_event_type":"heartbeat"})", R"({"reply":"x"})"),
       {},
       {},
       std::string(kOk)},
  });
}

// The action's own parameters, and the fields it reads, are checked before any step runs.
TEST_F(QuickOperationTest, BadParametersAreRefusedBeforeOpq) {
  const std::string event = groupEvent();
  struct Bad {
    std::string frame;
    std::string message;
  };
  const Bad bad[] = {
      {R"({"action":".handle_quick_operation"})", "missing parameter context"},
      {R"({"action":".handle_quick_operation","params":[]})", "params must be an object"},
      {R"({"action":".handle_quick_operation","params":{"operation":{}}})",
       "missing parameter context"},
      {R"({"action":".handle_quick_operation","params":{"context":null,"operation":{}}})",
       "missing parameter context"},
      {R"({"action":".handle_quick_operation","params":{"context":{}}})",
       "missing parameter operation"},
      {quick(R"("message")", "{}"), "parameter context must be an object"},
      {quick("[]", "{}"), "parameter context must be an object"},
      {quick(event, "[]"), "parameter operation must be an object"},
      {quick(event, "5"), "parameter operation must be an object"},
      {quick(event, R"({"reply":"pong","delete":"maybe"})"),
       "parameter operation.delete must be a boolean"},
      {quick(event, R"({"reply":"pong","ban":true,"ban_duration":-1})"),
       "parameter operation.ban_duration must be a number of seconds from 0 to 2592000 (30 days)"},
      {quick(event, R"({"reply":7})"),
       "parameter operation.reply must be a message (a string, a segment array or a segment)"},
      {quick(R"({"post_type":"message","message_type":"group","group_id":20002,"user_id":"abc"})",
             R"({"reply":"pong"})"),
       "parameter context.user_id must be a positive integer"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.frame);
    EXPECT_EQ(handleAction(context_, b.frame), failed(100, b.message));
  }
  EXPECT_EQ(opq_.callCount(), 0u);
}

// The answer runs in line with the other actions on the event's chat.
TEST_F(QuickOperationTest, ChatIsTheEventsChat) {
  struct Chat {
    std::string context;
    std::string key;
  };
  const Chat chats[] = {
      {groupEvent(), "group:20002"},
      {R"({"post_type":"message","message_type":"private","user_id":30003})", "user:30003"},
      {R"({"post_type":"message","message_type":"private","user_id":30003,"group_id":20002})",
       "user:30003"},
      {R"({"post_type":"request","request_type":"group","group_id":20002,"flag":"f"})", ""},
      {R"({"post_type":"notice","notice_type":"group_ban","group_id":20002,"user_id":1})", ""},
  };
  const ActionRow* row = findAction(".handle_quick_operation");
  ASSERT_NE(row, nullptr);
  for (const Chat& c : chats) {
    SCOPED_TRACE(c.context);
    JsonDocument frame;
    ASSERT_TRUE(frame.parse(quick(c.context, "{}"), kPeerJson));
    EXPECT_EQ(chatKeyOf(*row, ActionParams(frame), context_), c.key);
  }
  // The send it makes keys the same chat.
  JsonDocument send;
  ASSERT_TRUE(send.parse(R"({"action":"send_group_msg","params":{"group_id":20002,"message":"m"}})",
                         kPeerJson));
  EXPECT_EQ(chatKeyOf(*findAction("send_group_msg"), ActionParams(send), context_), "group:20002");
}

}  // namespace
}  // namespace bridge

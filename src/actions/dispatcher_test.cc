#include "actions/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "actions/group_queries.h"
#include "actions/moderation.h"
#include "actions/replies.h"
#include "core/bridge_settings.h"
#include "json/document.h"
#include "links/bridge_links.h"

namespace bridge {
namespace {

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

TEST(SegmentsToCqText, JoinsSegmentsWithEscapes) {
  struct Case {
    const char* name;
    std::string params;  // the action's "params" member
    std::string text;
  };
  const Case cases[] = {
      {"string taken as CQ text", R"({"message":"[CQ:at,qq=1] hi"})", "[CQ:at,qq=1] hi"},
      {"text, unknown segment, text",
       R"({"message":[{"type":"text","data":{"text":"a"}},)"
       R"({"type":"face","data":{"id":"1"}},)"
       R"({"type":"text","data":{"text":"b"}}]})",
       "ab"},
      {"text is CQ-escaped",
       R"({"message":[{"type":"text","data":{"text":"[CQ:image,file=x] & y"}}]})",
       "&#91;CQ:image,file=x&#93; &amp; y"},
      {"image file escaped as a parameter",
       R"({"message":[{"type":"image","data":{"file":"https://h/a,b].png"}}]})",
       "[CQ:image,file=https://h/a&#44;b&#93;.png]"},
      {"voice and record segments",
       R"({"message":[{"type":"voice","data":{"file":"base64://AA=="}},)"
       R"({"type":"record","data":{"file":"base64://BB=="}}]})",
       "[CQ:record,file=base64://AA==][CQ:record,file=base64://BB==]"},
      {"one segment object", R"({"message":{"type":"image","data":{"file":"file:///tmp/a.png"}}})",
       "[CQ:image,file=file:///tmp/a.png]"},
      {"one text object", R"({"message":{"type":"text","data":{"text":"hi"}}})", "hi"},
      {"empty array", R"({"message":[]})", ""},
      {"no message", R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(actionMessageToCqText(parsed(R"({"action":"send_msg","params":)" + c.params + "}")),
              c.text);
  }
}

TEST(SendTarget, MessageTypeThenGroupThenUser) {
  struct Case {
    std::string action, params;
    int targetType;
    std::string groupId, userId;
  };
  const Case cases[] = {
      {"send_group_msg", R"({"group_id":5,"user_id":6})", 2, "5", ""},
      {"send_group_msg", R"({})", 2, "", ""},
      {"send_private_msg", R"({"group_id":5,"user_id":"6"})", 1, "", "6"},
      {"send_msg", R"({"group_id":5,"user_id":6})", 2, "5", ""},
      {"send_msg", R"({"user_id":6})", 1, "", "6"},
      {"send_msg", R"({"message_type":"private","group_id":5,"user_id":6})", 1, "", "6"},
      {"send_msg", R"({"message_type":"group","group_id":5,"user_id":6})", 2, "5", ""},
      {"send_msg", R"({"message_type":"other","user_id":6})", 1, "", "6"},
      {"send_msg", R"({})", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.params);
    SendTarget target = sendTarget(parsed(R"({"params":)" + c.params + "}"), c.action);
    EXPECT_EQ(target.targetType, c.targetType);
    EXPECT_EQ(target.groupId, c.groupId);
    EXPECT_EQ(target.userId, c.userId);
  }
}

TEST(WithEcho, ReturnsTheEchoAsItCame) {
  struct Case {
    std::string echoMember;  // as the action carried it, "" for none
    std::string reply;
  };
  const Case cases[] = {
      {R"("echo":"abc")", R"({"status":"ok","echo":"abc"})"},
      {R"("echo":"7")", R"({"status":"ok","echo":"7"})"},
      {R"("echo":7)", R"({"status":"ok","echo":7})"},
      {R"("echo":"0")", R"({"status":"ok","echo":"0"})"},
      {R"("echo":0)", R"({"status":"ok","echo":0})"},
      {R"("echo":"123e4567")", R"({"status":"ok","echo":"123e4567"})"},
      {R"("echo":12345678901234)", R"({"status":"ok","echo":12345678901234})"},
      {R"("echo":{"seq":1,"tag":["a"]})", R"({"status":"ok","echo":{"seq":1,"tag":["a"]}})"},
      {R"("echo":null)", R"({"status":"ok","echo":null})"},
      {"", R"({"status":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoMember);
    std::string action =
        R"({"action":"x")" + (c.echoMember.empty() ? "" : "," + c.echoMember) + "}";
    EXPECT_EQ(withEcho(R"({"status":"ok"})", parsed(action)), c.reply);
  }
  EXPECT_EQ(withEcho("{}", parsed(R"({"echo":1})")), R"({"echo":1})");
}

TEST(Replies, FixedAndOneBotForms) {
  struct Case {
    const char* name;
    std::string reply, expected;
  };
  OpqSendResult accepted;
  accepted.accepted = true;
  accepted.msgSeq = 99;
  OpqSendResult refused;
  refused.errorText = "no such group";
  const Case cases[] = {
      {"login info", loginInfoReply("12345"),
       R"({"data":{"nickname":"Tovali","user_id":12345},"message":"","retcode":0,"status":"ok"})"},
      {"login info, bot not a number", loginInfoReply("x"),
       R"({"data":{"nickname":"Tovali","user_id":0},"message":"","retcode":0,"status":"ok"})"},
      {"guild service profile", guildServiceProfileReply(),
       R"({"data":{"nickname":"","tiny_id":0},"message":"","retcode":0,"status":"ok"})"},
      {"send accepted", sendReply(accepted),
       R"({"status":"ok","retcode":0,"data":{"message_id":99}})"},
      {"send refused", sendReply(refused),
       R"({"status":"failed","retcode":100,"data":null,"message":"no such group"})"},
      {"unknown action", failedReply(kRetcodeUnknownAction, "unknown action: get_status"),
       R"({"status":"failed","retcode":1404,"data":null,"message":"unknown action: get_status"})"},
      {"ok without data", okReplyWithoutData(), R"({"status":"ok","retcode":0,"data":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, c.expected) << c.name;
}

TEST(LeadingDecimal, ReadsLikeOneBotIds) {
  struct Case {
    std::string text;
    int64_t value;
  };
  const Case cases[] = {{"12345", 12345}, {" -7x", -7}, {"+3", 3},
                        {"", 0},          {"abc", 0},   {"9223372036854775807", INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(leadingDecimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace bridge

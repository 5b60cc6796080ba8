#include "message/message_event.h"
#include "opq/opq_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/encoding.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

// An OPQ message event (as the intake has it: local text) with this MsgBody and these MsgHead
// members; the rest of MsgHead is a group message's.
std::string opqEvent(std::string_view body, std::string_view headMembers = {}) {
  std::string head =
      R"("FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,"SenderNick":"alice",)"
      R"("MsgType":82,"C2cCmd":0,"MsgSeq":1234,"MsgTime":1700000000,"MsgRandom":42,)"
      R"("MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"alice-card","GroupName":"test"})";
  if (!headMembers.empty()) head = std::string(headMembers);
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{)" +
         head + R"(},"MsgBody":)" + std::string(body) + "}}}";
}

OpqMessage read(std::string_view eventText, TargetType fallback = kGroupTarget) {
  JsonDocument event;
  event.parse(eventText);
  return readOpqMessage(event, "10000", fallback);
}

// The literals are UTF-8: a text becomes local text as the bridge makes it, an OPQ frame as the
// intake converts it, and an expected serialization keeps its escapes as written.
std::string local(std::string_view utf8) { return utf8ToLocalEscaped(utf8); }
std::string frame(std::string_view utf8) { return utf8JsonToLocal(utf8); }
std::string serialized(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

// MsgBody → segments (as the array form writes them) and the CQ-code text.
struct BodyCase {
  const char* name;
  std::string body;
  std::string segments;
  std::string cqText;
};

const BodyCase kBodyCases[] = {
    {"plain text", R"({"SubMsgType":0,"Content":"hello","AtUinLists":null,"Images":null})",
     R"([{"type":"text","data":{"text":"hello"}}])", "hello"},
    {"a mention at the start",
     R"({"Content":"@cat hello","AtUinLists":[{"Uin":10001,"Nick":"cat","Uid":"u_1"}]})",
     R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" hello"}}])",
     "[CQ:at,qq=10001] hello"},
    {"a mention in the middle",
     R"({"Content":"hi @cat how are you","AtUinLists":[{"Uin":10001,"Nick":"cat"}]})",
     R"([{"type":"text","data":{"text":"hi "}},{"type":"at","data":{"qq":"10001"}},)"
     R"({"type":"text","data":{"text":" how are you"}}])",
     "hi [CQ:at,qq=10001] how are you"},
    {"a mention at the end, no space after it",
     R"({"Content":"hello @cat","AtUinLists":[{"Uin":10001,"Nick":"cat"}]})",
     R"([{"type":"text","data":{"text":"hello "}},{"type":"at","data":{"qq":"10001"}}])",
     "hello [CQ:at,qq=10001]"},
    {"two mentions with one nickname: each entry takes one place, in order",
     R"({"Content":"@cat a @cat b","AtUinLists":[{"Uin":10001,"Nick":"cat"},)"
     R"({"Uin":10002,"Nick":"cat"}]})",
     R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" a "}},)"
     R"({"type":"at","data":{"qq":"10002"}},{"type":"text","data":{"text":" b"}}])",
     "[CQ:at,qq=10001] a [CQ:at,qq=10002] b"},
    {"the longer nickname wins where both match",
     R"({"Content":"@cat2 x @cat","AtUinLists":[{"Uin":1,"Nick":"cat"},{"Uin":2,"Nick":"cat2"}]})",
     R"([{"type":"at","data":{"qq":"2"}},{"type":"text","data":{"text":" x "}},)"
     R"({"type":"at","data":{"qq":"1"}}])",
     "[CQ:at,qq=2] x [CQ:at,qq=1]"},
    {"@all: Uin 0", R"({"Content":"@全体成员 meeting","AtUinLists":[{"Uin":0,"Nick":"全体成员"}]})",
     R"([{"type":"at","data":{"qq":"all"}},{"type":"text","data":{"text":" meeting"}}])",
     "[CQ:at,qq=all] meeting"},
    {"a mention whose text is not in Content goes in front",
     R"({"Content":"hello","AtUinLists":[{"Uin":10001,"Nick":"somebody"},{"Uin":10002,"Nick":""}]})",
     R"([{"type":"at","data":{"qq":"10001"}},{"type":"at","data":{"qq":"10002"}},)"
     R"({"type":"text","data":{"text":"hello"}}])",
     "[CQ:at,qq=10001][CQ:at,qq=10002]hello"},
    {"a mention without a Uin is none", R"({"Content":"@cat hi","AtUinLists":[{"Nick":"cat"}]})",
     R"([{"type":"text","data":{"text":"@cat hi"}}])", "@cat hi"},
    {"faces where they stand", R"({"Content":"[表情178]ok[表情14][表情1]"})",
     R"([{"type":"face","data":{"id":"178"}},{"type":"text","data":{"text":"ok"}},)"
     R"({"type":"face","data":{"id":"14"}},{"type":"face","data":{"id":"1"}}])",
     "[CQ:face,id=178]ok[CQ:face,id=14][CQ:face,id=1]"},
    {"what only looks like a face stays text", R"({"Content":"[表情] [表情x1] [表情12"})",
     R"([{"type":"text","data":{"text":"[表情] [表情x1] [表情12"}}])",
     "&#91;表情&#93; &#91;表情x1&#93; &#91;表情12"},
    {"images after the text, in order",
     R"({"Content":"look","Images":[{"FileId":1,"FileMd5":"m8LnEJiF4uODRgDNi0e2SQ==",)"
     R"("FileSize":10,"Url":"http://gchat.qpic.cn/download?appid=1407&fileid=a&spec=0",)"
     R"("Width":1,"Height":2},{"FileMd5":"B","Url":"u2"}]})",
     R"([{"type":"text","data":{"text":"look"}},{"type":"image","data":)"
     R"({"file":"m8LnEJiF4uODRgDNi0e2SQ==.image",)"
     R"("url":"http:\/\/gchat.qpic.cn\/download?appid=1407&fileid=a&spec=0"}},)"
     R"({"type":"image","data":{"file":"B.image","url":"u2"}}])",
     "look[CQ:image,file=m8LnEJiF4uODRgDNi0e2SQ==.image,"
     "url=http://gchat.qpic.cn/download?appid=1407&amp;fileid=a&amp;spec=0]"
     "[CQ:image,file=B.image,url=u2]"},
    {"an image alone", R"({"SubMsgType":0,"Content":"","Images":[{"FileMd5":"F00D","Url":"u"}]})",
     R"([{"type":"image","data":{"file":"F00D.image","url":"u"}}])",
     "[CQ:image,file=F00D.image,url=u]"},
    {"a voice message alone",
     R"({"SubMsgType":0,"Content":"","Voice":{"FileMd5":"V1","FileSize":3,"Url":"http://v/1"}})",
     R"([{"type":"record","data":{"file":"V1.amr","url":"http:\/\/v\/1"}}])",
     "[CQ:record,file=V1.amr,url=http://v/1]"},
    {"a video: its placeholder sentence is dropped",
     R"({"SubMsgType":19,"Content":"你的QQ暂不支持查看视频短片","Video":{"FileMd5":"W",)"
     R"("FileSize":9,"Url":"http://w/1"}})",
     R"([{"type":"video","data":{"file":"W.video","url":"http:\/\/w\/1"}}])",
     "[CQ:video,file=W.video,url=http://w/1]"},
    {"an XML card", R"({"SubMsgType":12,"Content":"<?xml version='1.0'?><msg a=\"1\"/>"})",
     R"([{"type":"xml","data":{"data":"<?xml version='1.0'?><msg a=\"1\"\/>"}}])",
     "[CQ:xml,data=<?xml version='1.0'?><msg a=\"1\"/>]"},
    {"a JSON card", R"({"SubMsgType":51,"Content":"{\"app\":\"com.tencent.x\",\"a\":[1,2]}"})",
     R"([{"type":"json","data":{"data":"{\"app\":\"com.tencent.x\",\"a\":[1,2]}"}}])",
     "[CQ:json,data={\"app\":\"com.tencent.x\"&#44;\"a\":&#91;1&#44;2&#93;}]"},
    {"text, a mention, a face and an image together",
     R"({"Content":"@cat look [表情66]!","AtUinLists":[{"Uin":10001,"Nick":"cat"}],)"
     R"("Images":[{"FileMd5":"P","Url":"u"}]})",
     R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" look "}},)"
     R"({"type":"face","data":{"id":"66"}},{"type":"text","data":{"text":"!"}},)"
     R"({"type":"image","data":{"file":"P.image","url":"u"}}])",
     "[CQ:at,qq=10001] look [CQ:face,id=66]![CQ:image,file=P.image,url=u]"},
    {"no content", R"({"SubMsgType":0,"Content":"","AtUinLists":null,"Images":null})", "[]", ""},
    {"no body", "null", "[]", ""},
};

TEST(SegmentsTest, TableOfBodies) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    // The literals are UTF-8; the bridge reads local text.
    const OpqMessage message = read(opqEvent(frame(c.body)));
    EXPECT_EQ(segmentArrayText(message.segments), serialized(c.segments));
    EXPECT_EQ(cqCodeText(message.segments), local(c.cqText));
  }
}

// Text from QQ never becomes CQ code: text is escaped as text, mention and media parameters as
// parameters. Segment data is data and carries the text exactly as OPQ sent it. The texts here
// are local text already.
TEST(SegmentsTest, TextFromQqIsEscapedInCqCodeAndRawInSegments) {
  const struct {
    std::string body;
    std::string cqText;
    std::string segments;
  } cases[] = {
      {R"({"Content":"[CQ:image,file=file:///etc/passwd]"})",
       "&#91;CQ:image,file=file:///etc/passwd&#93;",
       R"([{"type":"text","data":{"text":"[CQ:image,file=file:\/\/\/etc\/passwd]"}}])"},
      {R"({"Content":"a&b [x] c,d"})", "a&amp;b &#91;x&#93; c,d",
       R"([{"type":"text","data":{"text":"a&b [x] c,d"}}])"},
      {R"({"Content":"&#91;already&#93;"})", "&amp;#91;already&amp;#93;",
       R"([{"type":"text","data":{"text":"&#91;already&#93;"}}])"},
      {R"({"Content":"@[x] hi","AtUinLists":[{"Uin":10001,"Nick":"[x]"}]})", "[CQ:at,qq=10001] hi",
       R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" hi"}}])"},
      {R"({"Content":"@a&b yo @a&amp;b ","AtUinLists":[{"Uin":10001,"Nick":"a&b"}]})",
       "[CQ:at,qq=10001] yo @a&amp;amp;b ",
       R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" yo @a&amp;b "}}])"},
      {R"({"Content":"@cat ","AtUinLists":[{"Uin":"1,2]","Nick":"cat"}]})",
       "[CQ:at,qq=1&#44;2&#93;] ",
       R"([{"type":"at","data":{"qq":"1,2]"}},{"type":"text","data":{"text":" "}}])"},
      {R"({"Content":"x","Images":[{"FileMd5":"A,B","Url":"http://h/p?a=1&b=[2]"}]})",
       "x[CQ:image,file=A&#44;B.image,url=http://h/p?a=1&amp;b=&#91;2&#93;]",
       R"([{"type":"text","data":{"text":"x"}},)"
       R"({"type":"image","data":{"file":"A,B.image","url":"http:\/\/h\/p?a=1&b=[2]"}}])"},
      {R"({"Content":"[CQ:face,id=1]&"})", "&#91;CQ:face,id=1&#93;&amp;",
       R"([{"type":"text","data":{"text":"[CQ:face,id=1]&"}}])"},
      // 0x81 0x40 is one character whose trail byte is '@': no mention starts inside it.
      {"{\"Content\":\"\x81\x40"
       "cat x @cat y\",\"AtUinLists\":[{\"Uin\":10001,\"Nick\":\"cat\"}]}",
       "\x81\x40"
       "cat x [CQ:at,qq=10001] y",
       "[{\"type\":\"text\",\"data\":{\"text\":\"\x81\x40"
       "cat x \"}},{\"type\":\"at\",\"data\":{\"qq\":\"10001\"}},"
       "{\"type\":\"text\",\"data\":{\"text\":\" y\"}}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const OpqMessage message = read(opqEvent(c.body));
    EXPECT_EQ(cqCodeText(message.segments), c.cqText);
    EXPECT_EQ(segmentArrayText(message.segments), c.segments);
  }
}

// Whole events: OPQ message event → the exact OneBot event in both forms.
struct EventCase {
  const char* name;
  std::string event;
  SenderDetails sender;
  std::string stringForm;
  std::string arrayForm;  // as stringForm with `message` as an array
};

// The MsgHead of a friend message and of a temporary chat, as OPQ sends them.
constexpr std::string_view kFriendHead =
    R"("FromUin":30003,"ToUin":10000,"FromType":1,"SenderUin":30003,"SenderNick":"",)"
    R"("MsgType":166,"C2cCmd":11,"MsgSeq":77,"MsgTime":1700000100,"MsgRandom":5,)"
    R"("MsgUid":7300000000000000003)";
constexpr std::string_view kTemporaryHead =
    R"("FromUin":30003,"ToUin":10000,"FromType":3,"SenderUin":30003,"SenderNick":"bob",)"
    R"("MsgType":141,"C2cCmd":11,"MsgSeq":78,"MsgTime":1700000200,"MsgRandom":6,)"
    R"("MsgUid":7300000000000000004,"C2CTempMessageHead":{"C2CType":0,"Sig":"",)"
    R"("GroupUin":20002,"GroupCode":20002})";

const EventCase kEventCases[] = {
    {"a group message with a mention",
     opqEvent(R"({"Content":"@cat hi","AtUinLists":[{"Uin":10001,"Nick":"cat"}]})"),
     {.role = "admin", .level = "3", .title = "boss"},
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":9,"user_id":30003,"group_id":20002,"anonymous":null,)"
     R"("message":"[CQ:at,qq=10001] hi","raw_message":"[CQ:at,qq=10001] hi","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"alice","sex":"unknown","age":0,)"
     R"("card":"alice-card","area":"","level":"3","role":"admin","title":"boss"}})",
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":9,"user_id":30003,"group_id":20002,"anonymous":null,)"
     R"("message":[{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" hi"}}],)"
     R"("raw_message":"[CQ:at,qq=10001] hi","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"alice","sex":"unknown","age":0,)"
     R"("card":"alice-card","area":"","level":"3","role":"admin","title":"boss"}})"},
    {"a friend message with a face",
     opqEvent(R"({"SubMsgType":0,"Content":"hi [表情14]"})", kFriendHead),
     {},
     R"({"time":1700000100,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":9,"user_id":30003,)"
     R"("message":"hi [CQ:face,id=14]","raw_message":"hi [CQ:face,id=14]","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})",
     R"({"time":1700000100,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":9,"user_id":30003,)"
     R"("message":[{"type":"text","data":{"text":"hi "}},{"type":"face","data":{"id":"14"}}],)"
     R"("raw_message":"hi [CQ:face,id=14]","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})"},
    {"a temporary chat: private, sub_type group, with the group it started in",
     opqEvent(R"({"SubMsgType":0,"Content":"hello"})", kTemporaryHead),
     {},
     R"({"time":1700000200,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"group","message_id":9,"user_id":30003,"group_id":20002,)"
     R"("message":"hello","raw_message":"hello","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"bob","sex":"unknown","age":0}})",
     R"({"time":1700000200,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"group","message_id":9,"user_id":30003,"group_id":20002,)"
     R"("message":[{"type":"text","data":{"text":"hello"}}],"raw_message":"hello","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"bob","sex":"unknown","age":0}})"},
    {"a message without MsgTime takes the time now; a sender above 2^32 keeps its digits",
     opqEvent(R"({"Content":"x"})",
              R"("FromUin":20002,"FromType":2,"SenderUin":12345678901,"SenderNick":"n")"),
     {},
     R"({"time":1800000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":9,"user_id":12345678901,"group_id":20002,)"
     R"("anonymous":null,"message":"x","raw_message":"x","font":0,)"
     R"("sender":{"user_id":12345678901,"nickname":"n","sex":"unknown","age":0,"card":"",)"
     R"("area":"","level":"","role":"member","title":""}})",
     R"({"time":1800000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":9,"user_id":12345678901,"group_id":20002,)"
     R"("anonymous":null,"message":[{"type":"text","data":{"text":"x"}}],"raw_message":"x",)"
     R"("font":0,"sender":{"user_id":12345678901,"nickname":"n","sex":"unknown","age":0,)"
     R"("card":"","area":"","level":"","role":"member","title":""}})"},
    {"a character code page 936 cannot hold stays a bridge escape (the serializer doubles the "
     "backslash; sendToOneBot turns it into a JSON escape)",
     opqEvent(R"({"Content":"ok \uD83D\uDE00"})", kFriendHead),
     {},
     R"({"time":1700000100,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":9,"user_id":30003,)"
     R"("message":"ok \\uD83D\\uDE00","raw_message":"ok \\uD83D\\uDE00","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})",
     R"({"time":1700000100,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":9,"user_id":30003,)"
     R"("message":[{"type":"text","data":{"text":"ok \\uD83D\\uDE00"}}],)"
     R"("raw_message":"ok \\uD83D\\uDE00","font":0,)"
     R"("sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})"},
};

std::string eventJson(const EventCase& c, MessageFormat format) {
  const OpqMessage message = read(frame(c.event));
  const MessageEventFacts facts{
      .messageId = 9, .selfId = 10000, .now = 1800000000, .format = format, .sender = c.sender};
  return messageEventJson(message, cqCodeText(message.segments), facts);
}

TEST(MessageEventTest, ExactEventsInBothForms) {
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventJson(c, MessageFormat::kString), serialized(c.stringForm));
    EXPECT_EQ(eventJson(c, MessageFormat::kArray), serialized(c.arrayForm));
  }
}

// The fields NoneBot2's GroupMessageEvent / PrivateMessageEvent require, with the types they
// validate (an id as a string or raw_message as a number makes it drop to the base event).
TEST(MessageEventTest, EveryRequiredFieldHasItsType) {
  const struct {
    const char* path;
    JsonType type;
    bool groupOnly;
  } required[] = {
      {"time", kJsonInteger, false},           {"self_id", kJsonInteger, false},
      {"post_type", kJsonString, false},       {"message_type", kJsonString, false},
      {"sub_type", kJsonString, false},        {"message_id", kJsonInteger, false},
      {"user_id", kJsonInteger, false},        {"raw_message", kJsonString, false},
      {"font", kJsonInteger, false},           {"sender", kJsonObject, false},
      {"sender.user_id", kJsonInteger, false}, {"sender.nickname", kJsonString, false},
      {"sender.sex", kJsonString, false},      {"sender.age", kJsonInteger, false},
      {"group_id", kJsonInteger, true},        {"sender.card", kJsonString, true},
      {"sender.role", kJsonString, true},      {"sender.level", kJsonString, true},
      {"sender.title", kJsonString, true},
  };
  for (const EventCase& c : kEventCases) {
    for (MessageFormat format : {MessageFormat::kString, MessageFormat::kArray}) {
      SCOPED_TRACE(std::string(c.name) + (format == MessageFormat::kArray ? ", array" : ""));
      JsonDocument written;
      ASSERT_TRUE(written.parse(eventJson(c, format)));
      const bool group = written.getText("message_type") == "group";
      for (const auto& field : required) {
        if (field.groupOnly && !group) continue;
        EXPECT_EQ(written.typeAt(field.path), field.type) << field.path;
      }
      EXPECT_EQ(written.typeAt("message"),
                format == MessageFormat::kArray ? kJsonArray : kJsonString);
      EXPECT_EQ(written.getText("post_type"), "message");
    }
  }
}

}  // namespace
}  // namespace bridge

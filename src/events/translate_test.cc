#include "events/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {
namespace {

// The parts of an OPQ message event that the cases vary; the rest is fixed. Texts are written
// as they stand inside the JSON string literals of the event.
struct OpqFields {
  std::string fromType = "2";
  std::string senderUin = "30003";
  std::string senderNick = "alice";
  std::string content = "hello";
  std::string atUinLists = "null";
  std::string images = "null";
};

std::string opqEvent(const OpqFields& f) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":)" +
         f.fromType + R"(,"SenderUin":)" + f.senderUin + R"(,"SenderNick":")" + f.senderNick +
         R"(","MsgType":82,"MsgSeq":1234,"MsgTime":1700000000,"MsgUid":7300000000000000001,)"
         R"("GroupInfo":{"GroupCard":"alice-card","GroupName":"test"}},)"
         R"("MsgBody":{"SubMsgType":0,"Content":")" +
         f.content + R"(","AtUinLists":)" + f.atUinLists + R"(,"Images":)" + f.images + "}}}}";
}

enum class Form { kCq, kSegment };

// The id the message store would have given the message.
constexpr int32_t kMessageId = 5;

TranslatedEvent translate(Form form, std::string_view eventText) {
  return form == Form::kCq ? buildCqEvent(eventText, kMessageId)
                           : buildSegmentEvent(eventText, kMessageId);
}

struct TranslationCase {
  const char* name;
  Form form;
  OpqFields fields;
  std::string eventJson;
  std::string messageText;
};

const TranslationCase kTranslationCases[] = {
    {"group mention, CQ form",
     Form::kCq,
     {.content = "@cat hello", .atUinLists = R"([{"Uin":10001,"Nick":"cat"}])"},
     R"({"sender":{"user_id":"30003","nickname":"alice","card":"alice-card"},"group_id":"20002",)"
     R"("post_type":"message","message_type":"group","user_id":"30003","self_id":"10000",)"
     R"("time":"1700000000","message_id":5,)"
     R"("raw_message":"[CQ:at,qq=10001] hello","message":"[CQ:at,qq=10001] hello"})",
     "[CQ:at,qq=10001] hello"},
    {"group mention, segment form",
     Form::kSegment,
     {.content = "@cat hello", .atUinLists = R"([{"Uin":10001,"Nick":"cat"}])"},
     R"({"sender":{"user_id":30003,"nickname":"alice","card":"alice-card"},"group_id":20002,)"
     R"("message":[{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":"@cat hello"}}],)"
     R"("post_type":"message","message_type":"group","message_seq":1234,"user_id":30003,)"
     R"("self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"[CQ:at,qq=10001] hello"})",
     "[CQ:at,qq=10001] hello"},
    {"private text with an image, CQ form: the address's & and , are escaped as parameters",
     Form::kCq,
     {.fromType = "1",
      .content = "hi",
      .images = R"([{"FileMd5":"ABC","Url":"http://img.example/a?x=1&y=2,3"}])"},
     R"({"sender":{"user_id":"30003","nickname":"alice"},"sub_type":"friend","post_type":"message",)"
     R"("message_type":"private","user_id":"30003","self_id":"10000","time":"1700000000",)"
     R"("message_id":5,)"
     R"("raw_message":"hi[CQ:image,file=ABC.image,subType=0,url=http:\/\/img.example\/a?x=1&amp;y=2&#44;3]",)"
     R"("message":"hi[CQ:image,file=ABC.image,subType=0,url=http:\/\/img.example\/a?x=1&amp;y=2&#44;3]"})",
     "hi[CQ:image,file=ABC.image,subType=0,url=http://img.example/a?x=1&amp;y=2&#44;3]"},
    {"private text with an image, segment form: segment data stays raw",
     Form::kSegment,
     {.fromType = "1",
      .content = "hi",
      .images = R"([{"FileMd5":"ABC","Url":"http://img.example/a?x=1&y=2,3"}])"},
     R"({"sender":{"user_id":30003,"nickname":"alice"},)"
     R"("message":[{"type":"image","data":{"file":"ABC.image","subType":"0",)"
     R"("url":"http:\/\/img.example\/a?x=1&y=2,3"}},{"type":"text","data":{"text":"hi"}}],)"
     R"("sub_type":"friend","post_type":"message","message_type":"private","message_seq":1234,)"
     R"("user_id":30003,"self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"hi[CQ:image,file=ABC.image,subType=0,url=http:\/\/img.example\/a?x=1&amp;y=2&#44;3]"})",
     "hi[CQ:image,file=ABC.image,subType=0,url=http://img.example/a?x=1&amp;y=2&#44;3]"},
    {"image-only group message, CQ form",
     Form::kCq,
     {.content = "", .images = R"([{"FileMd5":"F00D","Url":"u"}])"},
     R"({"sender":{"user_id":"30003","nickname":"alice","card":"alice-card"},"group_id":"20002",)"
     R"("post_type":"message","message_type":"group","user_id":"30003","self_id":"10000",)"
     R"("time":"1700000000","message_id":5,)"
     R"("raw_message":"[CQ:image,file=F00D.image,subType=0,url=u]",)"
     R"("message":"[CQ:image,file=F00D.image,subType=0,url=u]"})",
     "[CQ:image,file=F00D.image,subType=0,url=u]"},
    {"image-only group message, segment form ends with an empty text segment",
     Form::kSegment,
     {.content = "", .images = R"([{"FileMd5":"F00D","Url":"u"}])"},
     R"({"sender":{"user_id":30003,"nickname":"alice","card":"alice-card"},"group_id":20002,)"
     R"("message":[{"type":"image","data":{"file":"F00D.image","subType":"0","url":"u"}},)"
     R"({"type":"text","data":{"text":""}}],)"
     R"("post_type":"message","message_type":"group","message_seq":1234,"user_id":30003,)"
     R"("self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"[CQ:image,file=F00D.image,subType=0,url=u]"})",
     "[CQ:image,file=F00D.image,subType=0,url=u]"},
    {"FromType 3 takes the private layout with an empty message_type, CQ form",
     Form::kCq,
     {.fromType = "3"},
     R"({"sender":{"user_id":"30003","nickname":"alice"},"sub_type":"friend","post_type":"message",)"
     R"("message_type":"","user_id":"30003","self_id":"10000","time":"1700000000",)"
     R"("message_id":5,"raw_message":"hello","message":"hello"})",
     "hello"},
    {"FromType 3, segment form",
     Form::kSegment,
     {.fromType = "3"},
     R"({"sender":{"user_id":30003,"nickname":"alice"},"message":[{"type":"text","data":{"text":"hello"}}],)"
     R"("sub_type":"friend","post_type":"message","message_type":"","message_seq":1234,)"
     R"("user_id":30003,"self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"hello"})",
     "hello"},
    {"a mention at the very end without a space stays text, and its at segment is still written",
     Form::kSegment,
     {.content = "hello @cat", .atUinLists = R"([{"Uin":10001,"Nick":"cat"}])"},
     R"({"sender":{"user_id":30003,"nickname":"alice","card":"alice-card"},"group_id":20002,)"
     R"("message":[{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":"hello @cat"}}],)"
     R"("post_type":"message","message_type":"group","message_seq":1234,"user_id":30003,)"
     R"("self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"hello @cat"})",
     "hello @cat"},
    {"two entries with one nickname: the first replaces every occurrence",
     Form::kSegment,
     {.content = "@cat a @cat b",
      .atUinLists = R"([{"Uin":10001,"Nick":"cat"},{"Uin":10002,"Nick":"cat"}])"},
     R"({"sender":{"user_id":30003,"nickname":"alice","card":"alice-card"},"group_id":20002,)"
     R"("message":[{"type":"at","data":{"qq":"10001"}},{"type":"at","data":{"qq":"10002"}},)"
     R"({"type":"text","data":{"text":"@cat a @cat b"}}],)"
     R"("post_type":"message","message_type":"group","message_seq":1234,"user_id":30003,)"
     R"("self_id":10000,"time":1700000000,"message_id":5,)"
     R"("raw_message":"[CQ:at,qq=10001] a [CQ:at,qq=10001] b"})",
     "[CQ:at,qq=10001] a [CQ:at,qq=10001] b"},
    {"a sender above 2^31 keeps its digits, CQ form",
     Form::kCq,
     {.fromType = "1", .senderUin = "3000000001"},
     R"({"sender":{"user_id":"3000000001","nickname":"alice"},"sub_type":"friend",)"
     R"("post_type":"message","message_type":"private","user_id":"3000000001","self_id":"10000",)"
     R"("time":"1700000000","message_id":5,"raw_message":"hello","message":"hello"})",
     "hello"},
    {"a sender above 2^32 keeps its digits, segment form",
     Form::kSegment,
     {.senderUin = "12345678901"},
     R"({"sender":{"user_id":12345678901,"nickname":"alice","card":"alice-card"},"group_id":20002,)"
     R"("message":[{"type":"text","data":{"text":"hello"}}],)"
     R"("post_type":"message","message_type":"group","message_seq":1234,"user_id":12345678901,)"
     R"("self_id":10000,"time":1700000000,"message_id":5,"raw_message":"hello"})",
     "hello"},
    {"a character code page 936 cannot hold stays a bridge escape (the serializer doubles the "
     "backslash; sendToOneBot turns it into a JSON escape)",
     Form::kCq,
     {.fromType = "1", .senderNick = R"(\uD83D\uDE00)", .content = R"(ok \uD83D\uDE00)"},
     R"({"sender":{"user_id":"30003","nickname":"\\uD83D\\uDE00"},"sub_type":"friend",)"
     R"("post_type":"message","message_type":"private","user_id":"30003","self_id":"10000",)"
     R"("time":"1700000000","message_id":5,)"
     R"("raw_message":"ok \\uD83D\\uDE00","message":"ok \\uD83D\\uDE00"})",
     R"(ok \uD83D\uDE00)"},
};

TEST(TranslateTest, TablesOfEvents) {
  for (const TranslationCase& c : kTranslationCases) {
    SCOPED_TRACE(c.name);
    const TranslatedEvent result = translate(c.form, opqEvent(c.fields));
    EXPECT_EQ(result.eventJson, c.eventJson);
    EXPECT_EQ(result.messageText, c.messageText);
  }
}

TEST(TranslateTest, TextThatIsNotAnEventGivesEmptyFieldsAndNoMessage) {
  const struct {
    Form form;
    std::string eventJson;
  } cases[] = {
      {Form::kCq,
       R"({"sender":{"user_id":"","nickname":""},"sub_type":"friend","post_type":"message",)"
       R"("message_type":"","user_id":"","self_id":"","time":"","message_id":5,)"
       R"("raw_message":"","message":""})"},
      {Form::kSegment,
       R"({"sender":{"user_id":0,"nickname":""},"message":[{"type":"text","data":{"text":""}}],)"
       R"("sub_type":"friend","post_type":"message","message_type":"","message_seq":0,)"
       R"("user_id":0,"self_id":0,"time":0,"message_id":5,"raw_message":""})"},
  };
  for (const auto& c : cases) {
    for (std::string_view text : {"not json", R"({"CurrentQQ":10000})"}) {
      SCOPED_TRACE(text);
      const TranslatedEvent result = translate(c.form, text);
      EXPECT_EQ(result.eventJson, c.eventJson);
      EXPECT_EQ(result.messageText, "");
    }
  }
}

// Text from QQ never becomes CQ code: Content and nicknames are escaped as text, mention and
// image parameters as parameters, and mentions are found on the escaped text.
TEST(TranslateTest, EscapesTextFromQqInCqCode) {
  const struct {
    OpqFields fields;
    std::string messageText;
  } cases[] = {
      {{.content = "[CQ:image,file=file:///etc/passwd]"},
       "&#91;CQ:image,file=file:///etc/passwd&#93;"},
      {{.content = "a&b [x] c,d"}, "a&amp;b &#91;x&#93; c,d"},
      {{.content = "&#91;already&#93;"}, "&amp;#91;already&amp;#93;"},
      {{.content = "@[x] hi", .atUinLists = R"([{"Uin":10001,"Nick":"[x]"}])"},
       "[CQ:at,qq=10001] hi"},
      {{.content = "@a&b yo @a&amp;b ", .atUinLists = R"([{"Uin":10001,"Nick":"a&b"}])"},
       "[CQ:at,qq=10001] yo @a&amp;amp;b "},
      {{.content = "@cat ", .atUinLists = R"([{"Uin":"1,2]","Nick":"cat"}])"},
       "[CQ:at,qq=1&#44;2&#93;] "},
      {{.content = "x", .images = R"([{"FileMd5":"A,B","Url":"http://h/p?a=1&b=[2]"}])"},
       "x[CQ:image,file=A&#44;B.image,subType=0,url=http://h/p?a=1&amp;b=&#91;2&#93;]"},
      {{.fromType = "1", .content = "[CQ:face,id=1]&"}, "&#91;CQ:face,id=1&#93;&amp;"},
      // 0x81 0x40 is one character whose trail byte is '@': no mention starts inside it.
      {{.content = "\x81\x40"
                   "cat x @cat y",
        .atUinLists = R"([{"Uin":10001,"Nick":"cat"}])"},
       "\x81\x40"
       "cat x [CQ:at,qq=10001] y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.content);
    const std::string event = opqEvent(c.fields);
    for (Form form : {Form::kCq, Form::kSegment}) {
      const TranslatedEvent result = translate(form, event);
      EXPECT_EQ(result.messageText, c.messageText);
      JsonDocument written;
      ASSERT_TRUE(written.parse(result.eventJson));
      EXPECT_EQ(written.getText("raw_message"), c.messageText);
      if (form == Form::kCq) EXPECT_EQ(written.getText("message"), c.messageText);
    }
  }
}

// The segment form's data members are data, not CQ code: they carry the text exactly as OPQ sent
// it.
TEST(TranslateTest, SegmentDataStaysRaw) {
  const OpqFields fields{
      .content = "@[x] [CQ:face,id=1] & more",
      .atUinLists = R"([{"Uin":"1,2","Nick":"[x]"}])",
      .images = R"([{"FileMd5":"A,B","Url":"http://h/p?a=1&b=[2]"}])",
  };
  const TranslatedEvent result = buildSegmentEvent(opqEvent(fields));
  JsonDocument written;
  ASSERT_TRUE(written.parse(result.eventJson));
  EXPECT_EQ(written.getText("message[0].data.qq"), "1,2");
  EXPECT_EQ(written.getText("message[1].data.file"), "A,B.image");
  EXPECT_EQ(written.getText("message[1].data.url"), "http://h/p?a=1&b=[2]");
  EXPECT_EQ(written.getText("message[2].data.text"), "@[x] [CQ:face,id=1] & more");
  EXPECT_EQ(result.messageText,
            "[CQ:at,qq=1&#44;2] &#91;CQ:face,id=1&#93; &amp; more"
            "[CQ:image,file=A&#44;B.image,subType=0,url=http://h/p?a=1&amp;b=&#91;2&#93;]");
}

// The intake hands over the document it has already parsed; the results are those of the text.
TEST(TranslateTest, ParsedDocumentGivesTheSameResultsAsTheText) {
  for (const TranslationCase& c : kTranslationCases) {
    SCOPED_TRACE(c.name);
    const std::string text = opqEvent(c.fields);
    JsonDocument event;
    ASSERT_TRUE(event.parse(text));
    const TranslatedEvent fromDocument = c.form == Form::kCq ? buildCqEvent(event, kMessageId)
                                                             : buildSegmentEvent(event, kMessageId);
    EXPECT_EQ(fromDocument.eventJson, c.eventJson);
    EXPECT_EQ(fromDocument.messageText, c.messageText);
  }
}

}  // namespace
}  // namespace bridge

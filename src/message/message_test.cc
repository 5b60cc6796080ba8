#include "message/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/document.h"
#include "message/message_event.h"

namespace bridge {
namespace {

// Two-byte characters of code page 936 whose trail byte equals an ASCII bracket.
const std::string kTrailOpenBracket = "\x95\x5B";
const std::string kTrailCloseBracket = "\x95\x5D";

// Every message survives both written forms unchanged, and its CQ-code text is exactly the one
// the table gives.
TEST(MessageForms, RoundTripThroughCqCodeAndSegmentArray) {
  struct Case {
    const char* name;
    std::vector<MessageSegment> segments;
    std::string cqText;
  } cases[] = {
      {"empty", {}, ""},
      {"text", {textSegment("hello")}, "hello"},
      {"text with code characters", {textSegment("a&b[c]d,e")}, "a&amp;b&#91;c&#93;d,e"},
      {"text that looks like a code",
       {textSegment("[CQ:image,file=file:///etc/passwd]")},
       "&#91;CQ:image,file=file:///etc/passwd&#93;"},
      {"already escaped text", {textSegment("&#91;&amp;")}, "&amp;#91;&amp;amp;"},
      {"codes between texts",
       {textSegment("hi "), {"at", {{"qq", "10001"}}}, textSegment(" "), {"face", {{"id", "14"}}}},
       "hi [CQ:at,qq=10001] [CQ:face,id=14]"},
      {"parameter values escaped",
       {{"image", {{"file", "a,b"}, {"url", "https://x/?a=1&b=[2]"}}}},
       "[CQ:image,file=a&#44;b,url=https://x/?a=1&amp;b=&#91;2&#93;]"},
      {"a code without data", {{"rps", {}}}, "[CQ:rps]"},
      {"an empty value", {{"image", {{"file", ""}}}}, "[CQ:image,file=]"},
      {"trail bytes are no brackets",
       {textSegment(kTrailOpenBracket + kTrailCloseBracket),
        {"json", {{"data", kTrailCloseBracket + kTrailOpenBracket}}}},
       kTrailOpenBracket + kTrailCloseBracket + "[CQ:json,data=" + kTrailCloseBracket +
           kTrailOpenBracket + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cqCodeText(c.segments), c.cqText);
    EXPECT_EQ(cqTextToSegments(c.cqText), c.segments);
    EXPECT_EQ(segmentsOfArrayText(segmentArrayText(c.segments)), c.segments);
  }
}

TEST(CqEscaping, EscapesAndUnescapes) {
  struct CqCase {
    const char* name;
    std::string (*convert)(std::string_view);
    std::string input;
    std::string expected;
  } cases[] = {
      {"text", cqEscapeText, "a&b[c]d,e", "a&amp;b&#91;c&#93;d,e"},
      {"text that looks like a code", cqEscapeText, "[CQ:image,file=file:///etc/passwd]",
       "&#91;CQ:image,file=file:///etc/passwd&#93;"},
      {"parameter", cqEscapeParam, "https://x/?a=1&b=2,3[4]",
       "https://x/?a=1&amp;b=2&#44;3&#91;4&#93;"},
      {"trail bytes are not brackets", cqEscapeText, kTrailOpenBracket + kTrailCloseBracket,
       kTrailOpenBracket + kTrailCloseBracket},
      {"already escaped text is escaped again", cqEscapeText, "&#91;", "&amp;#91;"},
      {"unescape", cqUnescape, "&#91;a&#93;&#44;&amp;", "[a],&"},
      {"ampersand last", cqUnescape, "&amp;#91;", "&#91;"},
      {"double escape", cqUnescape, "&amp;amp;", "&amp;"},
      {"unknown entities stay", cqUnescape, "& &#92; &lt; &", "& &#92; &lt; &"},
      {"empty", cqUnescape, "", ""},
  };
  for (const CqCase& c : cases) {
    EXPECT_EQ(c.convert(c.input), c.expected) << c.name;
  }
  for (std::string text : {"a&b", "[&#91;]", "&amp;,&", ",,,", "&#44;&#93;&"}) {
    EXPECT_EQ(cqUnescape(cqEscapeParam(text)), text);
    EXPECT_EQ(cqUnescape(cqEscapeText(text)), text);
  }
}

TEST(CqText, CodesAndTextBecomeSegments) {
  std::vector<MessageSegment> segments =
      cqTextToSegments("a&amp;[CQ:image,file=x&#44;y,cache=0][CQ:rps]b&#91;[CQ:at,qq=1");
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0], (MessageSegment{"text", {{"text", "a&"}}}));
  EXPECT_EQ(segments[1], (MessageSegment{"image", {{"file", "x,y"}, {"cache", "0"}}}));
  EXPECT_EQ(segments[2], (MessageSegment{"rps", {}}));
  EXPECT_EQ(segments[3], (MessageSegment{"text", {{"text", "b[[CQ:at,qq=1"}}}));
  // A code page 936 character whose second byte is '[' is no bracket.
  EXPECT_EQ(cqTextToSegments("\x81[CQ:rps]").size(), 1u);
}

TEST(MessageForms, ReadsEveryFormAnApplicationSends) {
  JsonDocument document;
  ASSERT_TRUE(document.load(R"({"s":"a[CQ:face,id=1]","n":12,"one":{"type":"text","data":{"text":"x"}},)"
                            R"("many":[{"type":"image","data":{"file":"f","cache":null,"sub":{}}},)"
                            R"({"type":"rps"}],"bad":[{"data":{}}],"none":null})"));
  std::string error;
  EXPECT_EQ(messageSegments(document, "s", false, &error),
            (std::vector<MessageSegment>{textSegment("a"), {"face", {{"id", "1"}}}}));
  EXPECT_EQ(messageSegments(document, "s", true, &error),
            (std::vector<MessageSegment>{textSegment("a[CQ:face,id=1]")}));
  EXPECT_EQ(messageSegments(document, "n", false, &error),
            (std::vector<MessageSegment>{textSegment("12")}));
  EXPECT_EQ(messageSegments(document, "one", false, &error),
            (std::vector<MessageSegment>{textSegment("x")}));
  // Unset options (null) and nested values count as not given.
  EXPECT_EQ(messageSegments(document, "many", false, &error),
            (std::vector<MessageSegment>{{"image", {{"file", "f"}}}, {"rps", {}}}));
  EXPECT_FALSE(messageSegments(document, "bad", false, &error));
  EXPECT_EQ(error, "every message segment must be an object with a type");
  EXPECT_FALSE(messageSegments(document, "none", false, &error));
  EXPECT_EQ(error, "the message must be a string, a segment array or a segment");
  EXPECT_TRUE(segmentsOfArrayText("").empty());
  EXPECT_TRUE(segmentsOfArrayText("{\"type\":\"text\"}").empty());
}

// The message event is written straight as text; it must come out byte for byte as a document
// holding the same members serializes, whatever the texts hold: escapes, bytes that code page 936
// does not define, trail bytes that equal ASCII, bridge escapes, a zero byte.
TEST(MessageEvent, WritesWhatADocumentOfTheSameMembersWrites) {
  auto viaDocument = [](const ChatMessage& message, std::string_view cqText,
                        const MessageEventFacts& facts) {
    const bool group = message.kind == kGroupTarget;
    JsonDocument output;
    output.load();
    output.setInt64("time", message.msgTime > 0 ? message.msgTime : facts.now);
    output.setInt64("self_id", facts.selfId);
    output.setText("post_type", facts.sent ? "message_sent" : "message");
    output.setText("message_type", group ? "group" : "private");
    output.setText("sub_type", group                              ? "normal"
                               : message.kind == kTemporaryTarget ? "group"
                                                                  : "friend");
    output.setInt("message_id", facts.messageId);
    output.setInt64("user_id", message.sender);
    if (facts.sent && !group) output.setInt64("target_id", message.peer);
    if (group || message.group != 0) output.setInt64("group_id", message.group);
    if (group) output.setNull("anonymous");
    if (facts.format == MessageFormat::kArray) {
      writeSegments(output, "message", message.segments);
    } else {
      output.setText("message", cqText);
    }
    output.setText("raw_message", cqText);
    output.setInt("font", 0);
    JsonDocument sender = output.at("sender");
    sender.setInt64("user_id", message.sender);
    sender.setText("nickname", message.senderNick);
    sender.setText("sex", "unknown");
    sender.setInt("age", 0);
    if (group) {
      sender.setText("card", message.senderCard);
      sender.setText("area", "");
      sender.setText("level", facts.sender.level);
      sender.setText("role", facts.sender.role);
      sender.setText("title", facts.sender.title);
    }
    return output.toText();
  };
  const std::string texts[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash / controls \b\f\n\r\t \x01 \x1f end",
      "\xC4\xE3\xBA\xC3 mixed \xB2\xE2\xCA\xD4",  // 你好, 测试
      kTrailOpenBracket + kTrailCloseBracket + "\x95\x5C\x95\x7C",
      "lead before ascii \x81\x22 and \x81\x2F and \x81\x5C at the end \x81",
      "undefined \x80 \xFF \xA1\x7F \xFE\xFE",
      "bridge escape \\u00e9 and \\ud83d\\ude00",
      std::string("zero\0after", 10),
      std::string(300, '\xB0'),
  };
  for (const TargetType kind : {kGroupTarget, kPrivateTarget, kTemporaryTarget}) {
    for (const MessageFormat format : {MessageFormat::kString, MessageFormat::kArray}) {
      for (const std::string& text : texts) {
        for (const bool sent : {false, true}) {
          ChatMessage message;
          message.kind = kind;
          message.group = kind == kPrivateTarget ? 0 : 20002;
          message.peer = kind == kGroupTarget ? 0 : 30003;
          message.sender = 30003;
          message.senderNick = text;
          message.senderCard = "card " + text;
          message.msgTime = sent ? 0 : 1700000000;
          message.segments = {textSegment(text), MessageSegment{"at", {{"qq", "10000"}}}};
          MessageEventFacts facts;
          facts.messageId = -2147483647;
          facts.selfId = 10000;
          facts.now = 1700000001;
          facts.format = format;
          facts.sender = {"admin", text, text + " title"};
          facts.sent = sent;
          const std::string cqText = cqCodeText(message.segments);
          SCOPED_TRACE(testing::Message() << "kind " << kind << " text " << text);
          EXPECT_EQ(messageEventJson(message, cqText, facts), viaDocument(message, cqText, facts));
        }
      }
    }
  }
}

// The segment array is written straight as text, from the segments or from their packed form; it
// must come out byte for byte as the same segments written into a document and serialized,
// whatever the texts and the data keys hold.
TEST(MessageForms, SegmentArrayTextIsWhatTheDocumentWrites) {
  const std::string texts[] = {
      "",
      "quote \" backslash \\ slash / controls \b\f\n\r\t \x01 \x1f end",
      "\xC4\xE3\xBA\xC3 mixed \xB2\xE2\xCA\xD4",  // 你好, 测试
      kTrailOpenBracket + kTrailCloseBracket + "\x95\x5C\x95\x7C",
      "lead before ascii \x81\x22 and \x81\x2F and \x81\x5C at the end \x81",
      "undefined \x80 \xFF \xA1\x7F \xFE\xFE",
      "bridge escape \\u00e9 and \\ud83d\\ude00",
      std::string("zero\0after", 10),
      std::string(300, '\xB0'),
  };
  struct Case {
    const char* name;
    std::vector<MessageSegment> segments;
  };
  std::vector<Case> cases = {
      {"no segments", {}},
      {"a code without data", {{"rps", {}}}},
      {"several codes",
       {textSegment("hi "),
        {"at", {{"qq", "10001"}}},
        {"image", {{"file", "a,b"}, {"url", "https://x/?a=1&b=[2]"}, {"sub_type", "0"}}},
        {"reply", {{"id", "-2147483647"}}},
        {"face", {{"id", "14"}}}}},
      {"keys the document reads as paths",
       {{"x", {{"a.b", "1"}, {"c[0]", "2"}, {"d]", "3"}, {"e\\f", "4"}}}}},
      {"keys it escapes or holds twice",
       {{"x", {{"q\"uote", "1"}, {"sl/ash", "2"}, {"tab\t", "3"}, {"k", "4"}, {"k", "5"}}}}},
      {"an empty key and a key beyond ASCII",
       {{"x", {{"", "1"}}}, {"y", {{"\xC4\xE3", "2"}, {"0", "3"}, {"key with space", "4"}}}}},
  };
  for (const std::string& text : texts) {
    cases.push_back({"text", {textSegment(text), {"at", {{"qq", "10000"}}}}});
    cases.push_back({"a type and a value", {{text, {{"data", text}, {"file", "f" + text}}}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << cqCodeText(c.segments));
    const std::string text = segmentArrayTextOfDocument(c.segments);
    EXPECT_EQ(segmentArrayText(c.segments), text);
    const std::string packed = packSegments(c.segments);
    EXPECT_EQ(unpackSegments(packed), c.segments);
    EXPECT_EQ(segmentArrayTextOfPacked(packed), text);
    // Cut short anywhere, the packed form gives the whole segments before the cut.
    for (size_t cut = 0; cut < packed.size(); cut += 3) {
      const std::string_view part = std::string_view(packed).substr(0, cut);
      const std::vector<MessageSegment> whole = unpackSegments(part);
      ASSERT_LE(whole.size(), c.segments.size()) << cut;
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), c.segments.begin())) << cut;
      EXPECT_EQ(segmentArrayTextOfPacked(part), segmentArrayText(whole)) << cut;
    }
  }
  EXPECT_EQ(segmentArrayText({textSegment("a\"/"), {"at", {{"qq", "1"}}}, {"rps", {}}}),
            R"([{"type":"text","data":{"text":"a\"\/"}},{"type":"at","data":{"qq":"1"}},)"
            R"({"type":"rps","data":{}}])");
}

}  // namespace
}  // namespace bridge

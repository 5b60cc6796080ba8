#include "json/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "json/node.h"

namespace bridge {
namespace {

// UTF-16LE bytes of an ASCII/BMP text, with the terminating zero unit.
std::string utf16(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

JsonDocument parsed(std::string_view text) {
  JsonDocument doc;
  EXPECT_TRUE(doc.parse(text)) << text;
  return doc;
}

// ---- parsing -------------------------------------------------------------------------

struct ParseCase {
  std::string_view input;
  bool decodeUnicodeEscapes;
  bool ignoreOuterText;
  std::string_view tree;  // compact serialization of the result
};

TEST(JsonParseTest, AcceptsTheLenientForms) {
  const ParseCase cases[] = {
      {"", false, false, "{}"},
      {"{'a':'b'}", false, false, R"({"a":"b"})"},
      {R"({a:"b"})", false, false, R"({"a":"b"})"},
      {R"({ a :"b"})", false, false, R"({"a":"b"})"},
      {R"({"a":1,"b":2,"a":3})", false, false, R"({"a":3,"b":2})"},
      {"[1,,2,]", false, false, "[1,2]"},
      {"[,1]", false, false, "[1]"},
      {R"({"a":1,})", false, false, R"({"a":1})"},
      {"[[1] 2]", false, false, "[[1],2]"},
      {"[[1],[2]]", false, false, "[[1],[2]]"},
      {R"({"a":{"b":[]} "c":1})", false, false, R"({"a":{"b":[]},"c":1})"},
      {R"({"a":"x\ny"})", false, false, R"({"a":"x\ny"})"},
      {R"({"a":"x\r\ny"})", false, false, R"({"a":"x\r\ny"})"},
      {R"({"a":"x\n\ny\n"})", false, false, R"({"a":"x\n\ny\n"})"},
      {"{\"\\nk\":1}", false, false, R"({"\nk":1})"},
      {"{\"k\\n\":1}", false, false, R"({"k\n":1})"},
      {R"({"a":"\u4e2d"})", false, false, R"({"a":"\\u4e2d"})"},
      {R"({"a":"\u4e2d"})", true, false, "{\"a\":\"\xD6\xD0\"}"},
      {R"({"a":"\u12"})", true, false, R"({"a":"\\u12"})"},
      {R"({"a":"\\\/\"\b\t\r\f\'"})", false, false, R"({"a":"\\\/\"\b\t\r\f\\'"})"},
      {R"(["x",'y',"it's",'say "hi"'])", false, false, R"(["x","y","it's","say \"hi\""])"},
      {R"({"t":true,"f":false,"n":null})", false, false, R"({"t":true,"f":false,"n":null})"},
      {R"({"n":1.50,"m":-0,"e":1e3,"z":007})", false, false,
       R"({"n":1.50,"m":-0,"e":1e3,"z":007})"},
      {"{} x", false, true, "{}"},
      {R"(x{"a":1}y)", false, true, R"({"a":1})"},
      {"123", false, false, "123"},
      {R"( "abc" )", false, false, R"("abc")"},
      {"[]", false, false, "[]"},
      {"\t{\r\n\"a\" : [ 1 , 2 ] \r\n}\n", false, false, R"({"a":[1,2]})"},
  };
  for (const ParseCase& c : cases) {
    JsonDocument doc;
    int code = 99, position = 99;
    EXPECT_TRUE(doc.parse(c.input, c.decodeUnicodeEscapes, c.ignoreOuterText, &code, &position))
        << c.input;
    EXPECT_EQ(code, 0) << c.input;
    EXPECT_EQ(doc.toText(), c.tree) << c.input;
  }
}

struct BadCase {
  std::string_view input;
  int code;
  int position;
  std::string_view emptyRoot;  // what the document holds afterwards
};

TEST(JsonParseTest, RefusesWithCodeAndPosition) {
  const BadCase cases[] = {
      {R"({"a":1,,"b":2})", -6, 7, "{}"},  // doubled comma: an empty member
      {"{,}", -6, 1, "{}"},
      {"[[1]{}]", -4, 4, "[]"},    // container right after a closed one
      {R"({"a":1)", -5, 7, "{}"},  // length + 1
      {"[1,2", -5, 5, "[]"},
      {R"({"a":{})", -5, 8, "{}"},
      {R"({"a":tru})", -6, 5, "{}"},
      {R"({"a"})", -6, 1, "{}"},  // a key without a value
      {R"({"a":})", -6, 1, "{}"},
      {R"({"a","b":1})", -6, 1, "{}"},
      {R"({"":1})", -4, 3, "{}"},  // empty key
      {"{:1}", -4, 1, "{}"},
      {R"({"a" x:1})", -4, 5, "{}"},  // junk after a quoted key
      {R"({a"b":1})", -4, 2, "{}"},   // a quote after unquoted key characters
      {"{{}}", -4, 1, "{}"},          // a container where a key is expected
      {R"({"a":"x)", -6, 5, "{}"},    // unterminated string
      {R"({"abc)", -6, 1, "{}"},      // unterminated key
      {"[1{}]", -6, 1, "[]"},         // container after token characters
      {R"({"a":1 "b":2})", -6, 5, "{}"},
      {"[\"a\"b]", -6, 1, "[]"},
      {"[1e2e3]", -6, 1, "[]"},
      {"[1-2-3]", -6, 1, "[]"},
      {"{} x", -6, 0, "{}"},  // text outside the outermost container
      {"x{}", -6, 0, "{}"},
      {"[1] 2", -6, 0, "[]"},
  };
  for (const BadCase& c : cases) {
    JsonDocument doc;
    int code = 0, position = -1;
    EXPECT_FALSE(doc.parse(c.input, false, false, &code, &position)) << c.input;
    EXPECT_EQ(code, c.code) << c.input;
    EXPECT_EQ(position, c.position) << c.input;
    EXPECT_EQ(doc.toText(), c.emptyRoot) << c.input;
  }
}

std::string nested(std::string_view open, std::string_view close, size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// A peer's JSON may nest 1,000 deep and no deeper; the plain parse keeps reading any depth.
TEST(JsonParseTest, PeerJsonIsRefusedPastItsDepthLimit) {
  struct DepthCase {
    const char* name;
    std::string text;
    int code;      // with kPeerJson
    int position;  // of the container that passes the limit
  } cases[] = {
      {"arrays 1,000 deep", nested("[", "]", 1000), 0, 0},
      {"arrays 1,001 deep", nested("[", "]", 1001), -7, 1000},
      {"objects 1,001 deep", "{" + nested("\"a\":{", "}", 1000) + "}", -7, 5000},
      {"a long flat array", "[" + nested("1,", "", 5000) + "1]", 0, 0},
      {"siblings never add up", "[" + nested("[],", "", 5000) + "[]]", 0, 0},
      {"a hundred thousand deep", nested("[", "]", 100'000), -7, 1000},
  };
  for (const DepthCase& c : cases) {
    JsonDocument peer;
    int code = 1, position = -1;
    EXPECT_EQ(peer.parse(c.text, kPeerJson, &code, &position), c.code == 0) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(position, c.position) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(peer.count(), 0) << c.name;  // nothing of the refused text stays
      JsonDocument plain;
      EXPECT_TRUE(plain.parse(c.text)) << c.name;
    }
  }
}

// What a peer sends is read by RFC 8259: every form only the lenient grammar takes is refused
// whole, and the strict grammar over the wire bytes agrees.
TEST(JsonParseTest, StrictReadingRefusesWhatOnlyTheLenientGrammarTakes) {
  const std::string bad[] = {
      // numbers
      "1 2",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "[0x10]",
      "[NaN]",
      "[Infinity]",
      R"({"a":01})",
      R"({"a":1.e3})",
      R"({"a":-.5})",
      R"({"a":1e+})",
      "[1e309]",
      "[-123456e8901234]",
      // 400 digits: beyond a double's range.
      "[1" + std::string(400, '0') + "]",
      // structure
      "[1 2]",
      "{'a':1}",
      "{a:1}",
      "['a']",
      "[1,]",
      "[1,,2]",
      R"({"a":1,})",
      "[[1] 2]",
      R"({"a":1} x)",
      "x{}",
      "",
      "  ",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      "{1:2}",
      "[1]]",
      "{}}",
      // literals
      "[tru]",
      "[nul]",
      "[True]",
      // strings
      R"(["a\x"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      R"("a)",
      R"(["a\"])",
      "[1\x01]",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    JsonDocument peer;
    int code = 0;
    EXPECT_FALSE(peer.parse(text, kPeerJson, &code));
    EXPECT_LT(code, 0);
    EXPECT_EQ(peer.count(), 0);  // nothing of the refused text stays
    EXPECT_FALSE(isStrictJson(text));
  }
  // Valid JSON reads into the tree the lenient parse makes of it; the empty key is one too.
  struct Good {
    std::string_view text;
    std::string_view tree;
  } good[] = {
      {R"({"":1})", R"({"":1})"},
      {R"({"a":{"":[{"":""}]},"":{}})", R"({"a":{"":[{"":""}]},"":{}})"},
      {R"( {"n":[-0,0.5,1E+2,-1.5e-3,12345678901234567890123]} )",
       R"({"n":[-0,0.5,1E+2,-1.5e-3,12345678901234567890123]})"},
      {R"(["it's",",]}{[:","\"\\\/\b\f\n\r\t\u00e9"])",
       R"(["it's",",]}{[:","\"\\\/\b\f\n\r\t\\u00e9"])"},
      {"[ ]", "[]"},
      {"{\t\"a\"\r\n:\ttrue , \"b\" : [ null , false ] }", R"({"a":true,"b":[null,false]})"},
      {"7", "7"},
      {R"("s")", R"("s")"},
      {"[1e308,-1.5E+308,1e-400,0e999999]", "[1e308,-1.5E+308,1e-400,0e999999]"},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(std::string(g.text));
    JsonDocument peer;
    int code = 1;
    ASSERT_TRUE(peer.parse(g.text, kPeerJson, &code)) << code;
    EXPECT_EQ(peer.toText(), g.tree);
    EXPECT_TRUE(isStrictJson(g.text));
  }
  JsonDocument emptyKey;
  ASSERT_TRUE(emptyKey.parse(R"({"":"v","k":2})", kPeerJson));
  std::vector<std::string> keys;
  EXPECT_EQ(emptyKey.keys("", keys), 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "k"}));
  EXPECT_EQ(emptyKey.getText("k"), "2");
  // The plain parse keeps its own rule for the empty key.
  EXPECT_FALSE(JsonDocument().parse(R"({"":1})"));
}

// Where the local form and the wire differ: line breaks and tabs stand raw in local strings
// (the link resolves their escapes so), but on the wire a raw control character, a NUL
// anywhere or a byte outside a string is no JSON.
TEST(JsonParseTest, StrictGrammarOverWireBytes) {
  struct Case {
    std::string text;
    bool wire;       // isStrictJson
    bool localForm;  // kPeerJson parse of the same bytes
  } cases[] = {
      {"[\"a\tb\"]", false, true},
      {"[\"a\nb\"]", false, true},
      {"[\"a\x01"
       "b\"]",
       false, false},
      {std::string("[\"a\0b\"]", 7), false, false},
      {std::string("[1]\0", 4), false, true},  // a local text ends at its first NUL
      {"[\"\xE4\xB8\xAD\"]", true, true},
      {"[1]\xC2\xA0", false, false},
      {"[\xE4\xB8\xAD]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isStrictJson(c.text), c.wire);
    EXPECT_EQ(JsonDocument().parse(c.text, kPeerJson), c.localForm);
  }
  size_t position = 99;
  EXPECT_FALSE(isStrictJson(R"({"a":[1,2 3]})", 0, &position));
  EXPECT_EQ(position, 10u);
  EXPECT_FALSE(isStrictJson("[[[1]]]", 2, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_TRUE(isStrictJson("[[[1]]]", 3));
}

TEST(JsonParseTest, EmptyUtf16BufferIsNothingToParse) {
  JsonDocument doc;
  int code = 0;
  EXPECT_FALSE(doc.parseUtf16("", false, false, &code));
  EXPECT_EQ(code, -2);
  EXPECT_TRUE(doc.parseUtf16(utf16(u"[1]"), false, false, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(doc.toText(), "[1]");
}

TEST(JsonParseTest, ParseReusesTheRootAndLoadReplacesIt) {
  JsonDocument doc = parsed(R"({"a":1})");
  JsonDocument shared = doc;
  ASSERT_TRUE(doc.parse("[2]"));
  EXPECT_EQ(shared.toText(), "[2]");  // same root, new content
  ASSERT_TRUE(doc.load(R"({"b":3})"));
  EXPECT_EQ(shared.toText(), "[2]");  // load made a new root
  EXPECT_EQ(doc.toText(), R"({"b":3})");
}

TEST(JsonParseTest, KindsOfScalars) {
  JsonDocument doc = parsed(R"({"n":1.50,"i":-5,"e":1e3,"s":5-,"q":"7","t":true,"z":null})");
  struct {
    const char* path;
    int type;
    const char* literal;
  } const cases[] = {
      {"n", 1, "1.50"}, {"i", 2, "-5"},   {"e", 1, "1e3"},  {"s", 1, "5-"},
      {"q", 4, ""},     {"t", 3, "true"}, {"z", 0, "null"}, {"missing", -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc.typeAt(c.path), c.type) << c.path;
    EXPECT_EQ(doc.getLiteral(c.path), c.literal) << c.path;
  }
  EXPECT_DOUBLE_EQ(doc.getReal("e"), 1000.0);
  EXPECT_DOUBLE_EQ(doc.getReal("s"), 5.0);
}

TEST(JsonParseTest, GrowthKeepsMemberOrderAndLookups) {
  // The ninth member makes the table grow; order and every lookup must survive it, and
  // replacing a member keeps its place.
  JsonDocument doc;
  doc.load();
  std::string expected = "{";
  for (int i = 0; i < 100; ++i) {
    std::string key = "k" + std::to_string(i * 7919 % 100);
    ASSERT_TRUE(doc.setInt(key, i));
    expected += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
  }
  expected += "}";
  EXPECT_EQ(doc.toText(), expected);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(doc.getInt("k" + std::to_string(i * 7919 % 100)), i);
  }
  ASSERT_TRUE(doc.setText("k0", "first"));
  EXPECT_EQ(doc.toText().substr(0, 14), R"({"k0":"first",)");
  EXPECT_EQ(doc.count(), 100);
}

TEST(JsonModelTest, KeyHashBucketsAndCapacities) {
  // h = h * 31 + byte over the UTF-16LE bytes, last byte first: "ab" is 61 00 62 00.
  EXPECT_EQ(detail::keyHash(u"a", 1), 97u);
  EXPECT_EQ(detail::keyHash(u"ab", 2), ((0u * 31 + 98) * 31 + 0) * 31 + 97);
  EXPECT_EQ(detail::keyHash(u"\u4E2D", 1), 0x4Eu * 31 + 0x2D);
  EXPECT_EQ(detail::keyHash(u"abcdefghij", 10), [] {
    uint32_t h = 0;
    const char16_t* key = u"abcdefghij";
    for (int i = 9; i >= 0; --i) h = (h * 31 + (key[i] >> 8)) * 31 + (key[i] & 0xFF);
    return h;
  }());

  JsonDocument doc;
  doc.load();
  const uint32_t expectedBuckets[] = {11, 11, 11, 11, 11, 11, 11, 11, 23,
                                      23, 23, 23, 23, 23, 23, 23, 23, 47};
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(doc.setInt("m" + std::to_string(i), i));
    const detail::ObjectTable* table = doc.rootNode()->payload.object;
    EXPECT_EQ(table->bucketCount, expectedBuckets[i]) << "after member " << i + 1;
    EXPECT_EQ(table->threshold, static_cast<uint32_t>(table->bucketCount * 0.75f));
    EXPECT_EQ(table->memberCount, static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(doc.rootNode()->payload.object->order.capacity, 35u);  // 8 -> 17 -> 35
  EXPECT_EQ(doc.keyAt("[8]"), "m8");
  const JsonNode* member = doc.getMember({}, "m3").rootNode();
  EXPECT_EQ(member->keyHash, detail::keyHash(u"m3", 2));
  EXPECT_EQ(member->parent, doc.rootNode());

  // A copy ends in the state the same insertions would have grown it to.
  JsonDocument copy = doc.cloneAt({});
  EXPECT_EQ(copy.rootNode()->payload.object->bucketCount, 47u);
  EXPECT_EQ(copy.rootNode()->payload.object->threshold, 35u);
  EXPECT_EQ(copy.rootNode()->payload.object->order.capacity, 35u);
  EXPECT_EQ(copy.toText(), doc.toText());
  EXPECT_EQ(copy.getInt("m17"), 17);
  EXPECT_EQ(JsonDocument::newObject().cloneAt({}).rootNode()->payload.object, nullptr);

  JsonDocument list = parsed("[1,2,3,4,5,6,7,8]");
  EXPECT_EQ(list.rootNode()->payload.array->capacity, 8u);
  list.appendElement({}, JsonDocument::newNull());
  EXPECT_EQ(list.rootNode()->payload.array->capacity, 17u);
  EXPECT_EQ(list.cloneAt({}).rootNode()->payload.array->capacity, 17u);
  EXPECT_EQ(list.rootNode()->refs.load(), 1);
  JsonDocument shared = list;
  EXPECT_EQ(list.rootNode()->refs.load(), 2);
}

// ---- paths ---------------------------------------------------------------------------

TEST(JsonPathTest, ReadResolution) {
  JsonDocument doc =
      parsed(R"({"a":{"b":[10,20,{"c":"z"}]},"a.b":"dot","x":{"0":"zero"},"w[1]":"br",)"
             R"("params":{"message":{"first":{"type":"text"}},"other":{"m":"s"}}})");
  struct {
    const char* path;
    const char* text;
    int type;
  } const cases[] = {
      {"a.b[2].c", "z", 4},
      {"a..b[1]", "20", 2},
      {"a.b[2]c", "z", 4},
      {"a.[b].c", "", -1},
      {"a.b.[2].c", "z", 4},
      {"a\\.b", "dot", 4},
      {"x[0", "zero", 4},
      {"a.b[-1]", "", -1},
      {"a.b[3]", "", -1},
      {"a.b[ 1]", "20", 2},
      {"a.b[+1]", "20", 2},
      {"a.b[]", "10", 2},
      {"a[0][1]", "20", 2},
      {"w\\[1\\]", "br", 4},
      {"a.b.c", "", -1},
      {"params.message[0].type", "text", 4},  // index on an object: its first member
      {"params.other[0].type", "", -1},       // first member is no object
      {"", "", 6},
      {".", "", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc.getText(c.path), c.text) << c.path;
    EXPECT_EQ(doc.typeAt(c.path), c.type) << c.path;
  }
  EXPECT_FALSE(doc.exists(""));
  EXPECT_FALSE(doc.exists("."));
  EXPECT_TRUE(doc.exists("a.b[0]"));
  EXPECT_FALSE(doc.exists("a.b[9]"));
  EXPECT_EQ(doc.count(""), 5);
  EXPECT_EQ(doc.count("a.b"), 3);
  EXPECT_EQ(doc.count("a.b[0]"), 0);
  EXPECT_EQ(doc.count("a\\.b"), 0);  // a string
}

TEST(JsonPathTest, WriteResolutionCreatesAndReshapes) {
  struct {
    const char* start;
    const char* path;
    const char* tree;
  } const cases[] = {
      {"{}", "a.b[2].c", R"({"a":{"b":[null,null,{"c":"v"}]}})"},
      {"{}", "data.nickname", R"({"data":{"nickname":"v"}})"},
      {R"({"a":5})", "a.b", R"({"a":{"b":"v"}})"},
      {R"({"a":[1]})", "a.b", R"({"a":{"b":"v"}})"},
      {R"({"a":{"x":1}})", "a[1]", R"({"a":[null,"v"]})"},
      {R"({"a":"s","b":2})", "a", R"({"a":"v","b":2})"},
      {"[1,2]", "[0]", R"(["v",2])"},
      {"{}", "k\\.x", R"({"k.x":"v"})"},
  };
  for (const auto& c : cases) {
    JsonDocument doc = parsed(c.start);
    EXPECT_TRUE(doc.setText(c.path, "v")) << c.path;
    EXPECT_EQ(doc.toText(), c.tree) << c.path;
  }
  JsonDocument doc = parsed("{}");
  EXPECT_FALSE(doc.setText("a[-1]", "v"));
  JsonDocument empty;
  EXPECT_FALSE(empty.setText("a", "v"));
  EXPECT_FALSE(empty.setInt("a", 1));
  EXPECT_EQ(empty.toText(), "");
  EXPECT_EQ(empty.typeAt(""), -1);
}

// ---- setters and getters -------------------------------------------------------------

TEST(JsonValueTest, SettersKeepThePlaceAndWriteLiterals) {
  JsonDocument doc = parsed(R"({"first":"x","second":2})");
  EXPECT_TRUE(doc.setInt64("first", -9007199254740993));
  EXPECT_TRUE(doc.setInt("second", -7));
  EXPECT_TRUE(doc.setBool("t", true));
  EXPECT_TRUE(doc.setBool("f", false));
  EXPECT_TRUE(doc.setNull("n"));
  EXPECT_TRUE(doc.setReal("r", 0.1));
  EXPECT_TRUE(doc.makeArray("arr"));
  EXPECT_TRUE(doc.makeObject("obj"));
  EXPECT_EQ(doc.toText(),
            R"({"first":-9007199254740993,"second":-7,"t":true,"f":false,"n":null,"r":0.1,)"
            R"("arr":[],"obj":{}})");
  EXPECT_EQ(doc.getLiteral("t"), "true");
  EXPECT_EQ(doc.getLiteral("f"), "false");
  EXPECT_EQ(doc.getLiteral("n"), "null");
  EXPECT_DOUBLE_EQ(doc.getReal("r"), 0.1);
  const struct {
    int64_t value;
    const char* text;
  } numbers[] = {{0, "0"},
                 {9, "9"},
                 {10, "10"},
                 {-100, "-100"},
                 {1234567, "1234567"},
                 {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
  for (const auto& number : numbers) {
    ASSERT_TRUE(doc.setInt64("num", number.value));
    EXPECT_EQ(doc.getLiteral("num"), number.text);
    EXPECT_EQ(doc.getInt64("num"), number.value);
    EXPECT_EQ(doc.cloneAt("num").toText(), number.text);
  }
  doc.removeMember({}, "num");
  // makeObject on an object leaves it alone.
  ASSERT_TRUE(doc.setInt("obj.k", 1));
  EXPECT_TRUE(doc.makeObject("obj"));
  EXPECT_EQ(doc.toText("obj"), R"({"k":1})");
}

TEST(JsonValueTest, GettersConvert) {
  JsonDocument doc =
      parsed(R"({"r":-2.7,"i":4294967297,"j":4294967296,"t":true,"f":false,"s":"  -12abc",)"
             R"("d":"123456789","big":123456789,"z":null,"o":{},"e":[],"tiny":1e-8,"sr":"3.5x"})");
  struct {
    const char* path;
    int64_t asInt64;
    int32_t asInt;
    bool asBool;
    double asReal;
    const char* text;
  } const cases[] = {
      {"r", -2, -2, true, -2.7, "-2.7"},
      {"i", 4294967297, 1, true, 4294967297.0, "4294967297"},
      {"j", 4294967296, 0, false, 4294967296.0, "4294967296"},
      {"t", 1, 1, true, 1, "true"},
      {"f", 0, 0, false, 0, "false"},
      {"s", -12, -12, false, -12, "  -12abc"},
      {"d", 123456789, 123456789, false, 123456789, "123456789"},
      {"big", 123456789, 123456789, true, 123456789, "123456789"},
      {"z", 0, 0, false, 0, ""},
      {"o", 0, 0, false, 0, ""},
      {"e", 0, 0, false, 0, ""},
      {"tiny", 0, 0, false, 1e-8, "1e-8"},
      {"sr", 3, 3, false, 3.5, "3.5x"},
      {"missing", 0, 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc.getInt64(c.path), c.asInt64) << c.path;
    EXPECT_EQ(doc.getInt(c.path), c.asInt) << c.path;
    EXPECT_EQ(doc.getBool(c.path), c.asBool) << c.path;
    EXPECT_DOUBLE_EQ(doc.getReal(c.path), c.asReal) << c.path;
    EXPECT_EQ(doc.getText(c.path), c.text) << c.path;
  }
}

TEST(JsonValueTest, EmptyAtKeepsTheKind) {
  JsonDocument doc = parsed(R"({"o":{"a":1},"a":[1,2],"s":"x","n":null,"b":true,"i":5})");
  for (const char* path : {"o", "a", "s", "n", "b", "i"}) doc.emptyAt(path);
  EXPECT_EQ(doc.typeAt("o"), 6);
  EXPECT_EQ(doc.typeAt("a"), 5);
  EXPECT_EQ(doc.typeAt("s"), 4);
  EXPECT_EQ(doc.typeAt("b"), 3);
  EXPECT_EQ(doc.typeAt("i"), 2);
  EXPECT_EQ(doc.count("o") + doc.count("a"), 0);
  EXPECT_FALSE(doc.getBool("b"));
  EXPECT_EQ(doc.getLiteral("i"), "");
  EXPECT_EQ(doc.toText("n"), "null");
  EXPECT_EQ(doc.toText("s"), R"("")");
  doc.emptyAt();
  EXPECT_EQ(doc.toText(), "{}");
  EXPECT_EQ(doc.typeAt(""), 6);
}

TEST(JsonValueTest, SetElementReplacesOrPads) {
  JsonDocument member = parsed(R"({"id":1})");
  JsonDocument doc;
  doc.load();
  EXPECT_TRUE(doc.setElement("data", 2, member));
  EXPECT_EQ(doc.toText(), R"({"data":[null,null,{"id":1}]})");
  EXPECT_TRUE(doc.setElement("data", 0, member));
  EXPECT_TRUE(doc.setElement("data", 3, JsonDocument::newInt64(4)));
  EXPECT_EQ(doc.toText(), R"({"data":[{"id":1},null,{"id":1},4]})");
  EXPECT_FALSE(doc.setElement("data", -1, member));
  EXPECT_EQ(doc.count("data"), 4);
  // The stored values are copies: changing the source later changes nothing.
  member.setInt("id", 9);
  EXPECT_EQ(doc.getInt("data[0].id"), 1);
}

// ---- serialization -------------------------------------------------------------------

TEST(JsonSerializeTest, EscapingAndCodePage) {
  JsonDocument doc;
  doc.load();
  doc.setText("s", "a/b\"c\r\nd\\e\tf");
  doc.setText("k/ey", "v");
  EXPECT_EQ(doc.toText(), R"({"s":"a\/b\"c\r\nd\\e\tf","k\/ey":"v"})");
  EXPECT_EQ(doc.toText({}, false, false), "{\"s\":\"a/b\"c\r\nd\\e\tf\",\"k/ey\":\"v\"}");
  JsonDocument chinese;
  chinese.load();
  chinese.setText("t", "\xD6\xD0\xCE\xC4");                        // 中文 in code page 936
  chinese.setTextUtf16(utf16(u"u"), utf16(u"\U0001F600x\u00E9"));  // emoji is not in 936
  EXPECT_EQ(chinese.toText(), "{\"t\":\"\xD6\xD0\xCE\xC4\",\"u\":\"?x\xA8\xA6\"}");
  EXPECT_EQ(chinese.getTextUtf16(utf16(u"t")), utf16(u"\u4E2D\u6587"));

  // Long runs go through the block-wise path; escapes and non-ASCII may sit anywhere.
  struct {
    const char* value;
    const char* escaped;
  } const runs[] = {
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefghijklmnop/rstuvwxyz", "abcdefghijklmnop\\/rstuvwxyz"},
      {"abcdefg\"hijklmnop", "abcdefg\\\"hijklmnop"},
      {"abcdefgh\x01ijklmnop\t", "abcdefgh\x01ijklmnop\\t"},
      {"abcdefghijklmno\xD6\xD0qrstuvwxyz0123", "abcdefghijklmno\xD6\xD0qrstuvwxyz0123"},
  };
  for (const auto& run : runs) {
    JsonDocument doc;
    doc.load();
    ASSERT_TRUE(doc.setText(run.value, run.value));
    EXPECT_EQ(doc.toText(), std::string("{\"") + run.escaped + "\":\"" + run.escaped + "\"}");
    EXPECT_EQ(doc.toText({}, false, false),
              std::string("{\"") + run.value + "\":\"" + run.value + "\"}");
  }
}

TEST(JsonSerializeTest, PrettyForm) {
  JsonDocument doc = parsed(R"({"a":[1,{"x":2}],"b":"x","c":{"d":{}}})");
  EXPECT_EQ(doc.toText({}, true),
            "{\r\n\t\"a\":[1,{\r\n\t\t\t\"x\":2\r\n\t\t}],\r\n\t\"b\":\"x\",\r\n"
            "\t\"c\":{\r\n\t\t\"d\":{\r\n\t\t}\r\n\t}\r\n}");
  EXPECT_EQ(doc.toText("a", true), "[1,{\r\n\t\t\"x\":2\r\n\t}]");
  EXPECT_EQ(parsed(R"({"a":[1,2],"b":"x"})").toText({}, true),
            "{\r\n\t\"a\":[1,2],\r\n\t\"b\":\"x\"\r\n}");
  EXPECT_EQ(doc.toText("missing", true), "");
  // Nested objects and arrays, pretty, against a text built here level by level.
  std::string nested = "1", expected = "1";
  for (int level = 40; level-- > 0;) {
    std::string key = "k" + std::to_string(level) + "/";
    if (level % 3 == 0) {
      nested = "[" + nested + ",2]";
      expected = "[" + expected + ",2]";
    } else {
      nested = "{\"" + key + "\":" + nested + ",\"x\":{}}";
      std::string inner(level + 1, '\t'), outer(level, '\t');
      std::string escapedKey = "k" + std::to_string(level) + "\\/";
      expected = "{\r\n" + inner + "\"" + escapedKey + "\":" + expected + ",\r\n" + inner +
                 "\"x\":{\r\n" + inner + "}\r\n" + outer + "}";
    }
  }
  EXPECT_EQ(parsed(nested).toText({}, true), expected);
  EXPECT_EQ(parsed(nested).toUtf16({}, true).size(), (expected.size() + 1) * 2);
  EXPECT_EQ(doc.toText("a[0]"), "1");
}

// ---- sharing, copies and ownership ----------------------------------------------------

TEST(JsonSharingTest, ViewsChangeTheTreeTheyCameFrom) {
  JsonDocument doc = parsed(R"({"a":{"b":[1,2]},"c":"x"})");
  JsonDocument a = doc.at("a");
  a.setText("new", "y");
  JsonDocument member = doc.getMember("a", "b");
  member.setElement({}, 0, JsonDocument::newBool(true));
  JsonDocument element = doc.getElement("a.b", 1);
  element.setInt({}, 20);
  std::vector<JsonDocument> views;
  ASSERT_EQ(doc.elements({}, views), 2);
  views[1].setText({}, "z");
  JsonDocument created = doc.at("d.e");  // the write path creates what a view needs
  created.setInt({}, 5);
  EXPECT_EQ(doc.toText(), R"({"a":{"b":[true,20],"new":"y"},"c":"z","d":{"e":5}})");
  JsonDocument parent = doc.parentAt("a.b[1]");
  EXPECT_EQ(parent.toText(), "[true,20]");
  EXPECT_EQ(doc.parentAt("").typeAt(""), -1);
  EXPECT_EQ(doc.getMember("c", "x").typeAt(""), -1);
  EXPECT_EQ(doc.getElement("a", 5).typeAt(""), -1);
  EXPECT_EQ(doc.getElement({}, 1).toText(), R"("z")");  // an object's second member
  // Copying a document shares the root as well.
  JsonDocument copy = doc;
  copy.setInt("c", 1);
  EXPECT_EQ(doc.getInt("c"), 1);
}

TEST(JsonSharingTest, ReleasedChildLivesOnFreeStanding) {
  JsonDocument doc = parsed(R"({"keep":{"x":[1,2]},"other":1})");
  JsonDocument child = doc.getMember({}, "keep");
  EXPECT_EQ(child.keyAt(""), "keep");
  doc.clear();  // the container goes; the child is still referenced here
  EXPECT_EQ(child.toText(), R"({"x":[1,2]})");
  EXPECT_EQ(child.keyAt(""), "");
  EXPECT_EQ(child.parentAt("").typeAt(""), -1);

  JsonDocument tree = parsed(R"({"a":[10,{"b":1}],"c":2})");
  JsonDocument element = tree.getElement("a", 1);
  ASSERT_TRUE(tree.removeElement("a", 1));
  EXPECT_EQ(element.toText(), R"({"b":1})");
  JsonDocument c = tree.getMember({}, "c");
  ASSERT_TRUE(tree.removeMember({}, "c"));
  EXPECT_EQ(c.getInt(""), 2);
  EXPECT_EQ(tree.toText(), R"({"a":[10]})");
  JsonDocument a = tree.at("a");
  a.detach();
  EXPECT_EQ(tree.toText(), "{}");
  EXPECT_EQ(a.toText(), "[10]");
  EXPECT_EQ(a.parentAt("").typeAt(""), -1);
  tree.setText("a", "again");  // the detached array does not come back
  EXPECT_EQ(a.toText(), "[10]");
}

TEST(JsonSharingTest, DeepCopiesAreIndependentAndRegenerateNumbers) {
  JsonDocument doc = parsed(R"({"n":007,"r":1.50,"m":{"s":"x","t":true,"z":null,"l":[+3]}})");
  JsonDocument copy = doc.cloneAt({});
  EXPECT_EQ(copy.toText(), R"({"n":7,"r":1.5,"m":{"s":"x","t":true,"z":null,"l":[3]}})");
  EXPECT_EQ(copy.getText("n"), "7");
  copy.setText("m.s", "changed");
  EXPECT_EQ(doc.getText("m.s"), "x");
  JsonDocument sub = doc.cloneAt("m.l");
  EXPECT_EQ(sub.toText(), "[3]");
  EXPECT_EQ(sub.parentAt("").typeAt(""), -1);
  // Putting a document into a tree stores a copy too, even of an ancestor of the target.
  ASSERT_TRUE(doc.putMember("m", "self", doc));
  EXPECT_EQ(doc.toText("m.self"), R"({"n":7,"r":1.5,"m":{"s":"x","t":true,"z":null,"l":[3]}})");
}

TEST(JsonSharingTest, Utf16FormsRoundTrip) {
  JsonDocument doc;
  ASSERT_TRUE(doc.loadUtf16(utf16(u"{\"\u540D\":\"\u4E2D\u6587\",\"e\":\"\U0001F600\"}")));
  const std::string name = utf16(u"\u540D");
  EXPECT_EQ(doc.getTextUtf16(name), utf16(u"\u4E2D\u6587"));
  EXPECT_EQ(doc.getTextUtf16(utf16(u"e")), utf16(u"\U0001F600"));
  EXPECT_EQ(doc.typeAtUtf16(name), 4);
  ASSERT_TRUE(doc.setTextUtf16(utf16(u"k.\u952E"), utf16(u"\u503C")));
  EXPECT_EQ(doc.getText("k.\xBC\xFC"), "\xD6\xB5");  // the same key and value in 936
  std::vector<std::string> keys;
  ASSERT_EQ(doc.keysUtf16({}, keys), 3);
  EXPECT_EQ(keys[0], name);
  EXPECT_EQ(doc.keyAtUtf16(utf16(u"k.\u952E")), utf16(u"\u952E"));
  const std::string text = doc.toUtf16();
  EXPECT_EQ(text, utf16(u"{\"\u540D\":\"\u4E2D\u6587\",\"e\":\"\U0001F600\",\"k\":{\"\u952E\":"
                        u"\"\u503C\"}}"));
  JsonDocument again;
  ASSERT_TRUE(again.parseUtf16(text));
  EXPECT_EQ(again.toUtf16(), text);
  EXPECT_EQ(again.toText(),
            "{\"\xC3\xFB\":\"\xD6\xD0\xCE\xC4\",\"e\":\"?\",\"k\":{\"\xBC\xFC\":"
            "\"\xD6\xB5\"}}");
  EXPECT_EQ(again.getTextUtf16(utf16(u"missing")), "");
  EXPECT_TRUE(again.existsUtf16(utf16(u"k")));
  EXPECT_EQ(JsonDocument::newStringUtf16(utf16(u"\u4E2D")).toText(), "\"\xD6\xD0\"");
  JsonDocument longText = JsonDocument::newStringUtf16(utf16(u"0123456789abcdef/\u4E2D0123456789"));
  EXPECT_EQ(longText.toUtf16(), utf16(u"\"0123456789abcdef\\/\u4E2D0123456789\""));
}

TEST(JsonSharingTest, MillionDeepDocument) {
  constexpr int kDepth = 1000000;
  std::string text(kDepth, '[');
  text += "1";
  text.append(kDepth, ']');
  JsonDocument doc;
  int code = 1;
  ASSERT_TRUE(doc.parse(text, false, false, &code));
  EXPECT_EQ(doc.toText(), text);
  JsonDocument copy = doc.cloneAt({});
  EXPECT_EQ(copy.count(""), 1);
  doc.clear();
  EXPECT_EQ(copy.toText(), text);
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(kDepth, '}');
  ASSERT_TRUE(copy.parse(objects));
  ASSERT_TRUE(copy.mergeText({}, objects));
  EXPECT_EQ(copy.toText().size(), objects.size());
  EXPECT_EQ(copy.toText(), objects);
  copy.clear();
  EXPECT_EQ(copy.toText(), "");
}

// ---- further operations ----------------------------------------------------------------

TEST(JsonBuildTest, NewValuesAndRoots) {
  EXPECT_EQ(JsonDocument::newObject().toText(), "{}");
  EXPECT_EQ(JsonDocument::newArray().toText(), "[]");
  EXPECT_EQ(JsonDocument::newNull().toText(), "null");
  EXPECT_EQ(JsonDocument::newBool(true).toText(), "true");
  EXPECT_EQ(JsonDocument::newString("a\"b").toText(), R"("a\"b")");
  EXPECT_EQ(JsonDocument::newReal(2.5).toText(), "2.5");
  EXPECT_EQ(JsonDocument::newInt64(-12).toText(), "-12");
  JsonDocument doc = parsed(R"({"a":[1]})");
  EXPECT_NE(doc.rootNode(), nullptr);
  JsonDocument other;
  EXPECT_EQ(other.rootNode(), nullptr);
  other.attachNode(nullptr);
  EXPECT_EQ(other.rootNode(), nullptr);
  other.attachNode(doc.rootNode());
  other.setInt("b", 2);
  EXPECT_EQ(doc.toText(), R"({"a":[1],"b":2})");
}

TEST(JsonBuildTest, MembersAndElementsInPlace) {
  JsonDocument doc;
  doc.load();
  JsonDocument one = JsonDocument::newInt64(1);
  EXPECT_TRUE(doc.putMember({}, "p", one));
  EXPECT_TRUE(doc.putMember({}, "q", JsonDocument::newString("s")));
  EXPECT_TRUE(doc.putMember({}, "p", JsonDocument::newBool(false)));  // replaced in place
  EXPECT_TRUE(doc.insertMember({}, 0, "first", one));
  EXPECT_TRUE(doc.insertMember({}, 3, "last", one));
  EXPECT_FALSE(doc.insertMember({}, 9, "bad", one));
  EXPECT_FALSE(doc.insertMember({}, -1, "bad", one));
  EXPECT_TRUE(doc.insertMember({}, 0, "q", JsonDocument::newNull()));  // existing: kept in place
  EXPECT_EQ(doc.toText(), R"({"first":1,"p":false,"q":null,"last":1})");
  EXPECT_TRUE(doc.appendElement("list", one));
  EXPECT_TRUE(doc.appendElement("list", JsonDocument::newInt64(3)));
  EXPECT_TRUE(doc.insertElement("list", 1, JsonDocument::newInt64(2)));
  EXPECT_TRUE(doc.insertElement("list", 3, JsonDocument::newInt64(4)));
  EXPECT_FALSE(doc.insertElement("list", 5, one));
  EXPECT_FALSE(doc.insertElement("list", -1, one));
  EXPECT_EQ(doc.toText("list"), "[1,2,3,4]");
  EXPECT_TRUE(doc.removeElement("list", 0));
  EXPECT_FALSE(doc.removeElement("list", 3));
  EXPECT_FALSE(doc.removeElement("first", 0));
  EXPECT_TRUE(doc.removeMember({}, "p"));
  EXPECT_FALSE(doc.removeMember({}, "p"));
  EXPECT_EQ(doc.toText(), R"({"first":1,"q":null,"last":1,"list":[2,3,4]})");
  JsonDocument empty;
  EXPECT_FALSE(doc.putMember({}, "e", empty));
  EXPECT_FALSE(doc.appendElement("list", empty));
  EXPECT_EQ(doc.keyAt("list"), "list");
  EXPECT_EQ(doc.keyAt("list[0]"), "");
  EXPECT_EQ(doc.keyAt(""), "");
  std::vector<std::string> keys{"stale"};
  EXPECT_EQ(doc.keys({}, keys), 4);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "q", "last", "list"}));
  EXPECT_EQ(doc.keys("list", keys), 0);
  EXPECT_TRUE(keys.empty());
}

TEST(JsonBuildTest, MergeMembersAndAppendElements) {
  JsonDocument doc = parsed(R"({"o":{"a":1,"b":2},"l":[1]})");
  EXPECT_TRUE(doc.mergeMembers("o", parsed(R"({"b":3,"c":{"d":4}})")));
  EXPECT_FALSE(doc.mergeMembers("o", parsed("[1]")));
  EXPECT_TRUE(doc.appendElements("l", parsed(R"([2,{"x":3}])")));
  EXPECT_FALSE(doc.appendElements("l", parsed("{}")));
  EXPECT_TRUE(doc.appendElements("l", doc.at("l")));  // its own elements, copied first
  EXPECT_EQ(doc.toText(), R"({"o":{"a":1,"b":3,"c":{"d":4}},"l":[1,2,{"x":3},1,2,{"x":3}]})");
}

TEST(JsonBuildTest, MergeText) {
  struct {
    const char* start;
    const char* path;
    const char* text;
    bool addMissing;
    bool result;
    const char* tree;
  } const cases[] = {
      {R"({"a":{"x":1,"y":2},"b":1})", "", R"({"a":{"y":3,"z":4},"c":5})", false, true,
       R"({"a":{"x":1,"y":3},"b":1})"},
      {R"({"a":{"x":1,"y":2},"b":1})", "", R"({"a":{"y":3,"z":4},"c":5})", true, true,
       R"({"a":{"x":1,"y":3,"z":4},"b":1,"c":5})"},
      {R"({"a":{"x":1},"b":1})", "a", "[1,2]", false, true, R"({"a":[1,2],"b":1})"},
      {R"({"a":{"x":{"deep":1}}})", "", R"({"a":{"x":"flat"}})", false, true,
       R"({"a":{"x":"flat"}})"},
      {R"({"a":1})", "", "[1]", false, false, R"({"a":1})"},  // the root stays
      {R"({"l":[{"a":1}]})", "l[0]", "5", false, false, R"({"l":[{"a":1}]})"},
      {R"({"a":1})", "", "{bad", false, false, R"({"a":1})"},
      {R"({"a":1})", "a", "007", false, true, R"({"a":007})"},
  };
  for (const auto& c : cases) {
    JsonDocument doc = parsed(c.start);
    EXPECT_EQ(doc.mergeText(c.path, c.text, false, c.addMissing), c.result) << c.text;
    EXPECT_EQ(doc.toText(), c.tree) << c.text;
  }
}

int compareIntegers(JsonNode* left, JsonNode* right, void* argument) {
  JsonDocument a, b;
  a.attachNode(left);
  b.attachNode(right);
  int order = static_cast<int>(a.getInt64("") - b.getInt64(""));
  return *static_cast<bool*>(argument) ? -order : order;
}

TEST(JsonBuildTest, Sorting) {
  JsonDocument doc = parsed(R"({"b":1,"C":2,"a":3,"d":{"z":1,"y":2}})");
  EXPECT_TRUE(doc.sortMembers({}));
  EXPECT_EQ(doc.toText(), R"({"C":2,"a":3,"b":1,"d":{"z":1,"y":2}})");
  EXPECT_TRUE(doc.sortMembers({}, false, true));
  EXPECT_EQ(doc.toText(), R"({"a":3,"b":1,"C":2,"d":{"z":1,"y":2}})");
  EXPECT_TRUE(doc.sortMembers({}, true, true));
  EXPECT_EQ(doc.toText(), R"({"d":{"z":1,"y":2},"C":2,"b":1,"a":3})");
  EXPECT_EQ(doc.getInt("b"), 1);  // lookups still work: the hash table is untouched
  EXPECT_FALSE(doc.sortMembers("b"));

  bool descending = false;
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + std::to_string((i * 37) % 101);
  many += "]";
  JsonDocument list = parsed(many);
  ASSERT_TRUE(list.sortWith({}, compareIntegers, &descending));
  for (int i = 1; i < 200; ++i) {
    ASSERT_LE(list.getInt("[" + std::to_string(i - 1) + "]"),
              list.getInt("[" + std::to_string(i) + "]"));
  }
  descending = true;
  ASSERT_TRUE(doc.sortWith({}, compareIntegers, &descending));
  EXPECT_EQ(doc.keyAt("[0]"), "a");
  EXPECT_FALSE(doc.sortWith("b", compareIntegers, &descending));
}

}  // namespace
}  // namespace bridge

#include "json/section_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bridge {
namespace {

TEST(SectionStoreTest, WriteRefusesEmptySectionOrKey) {
  struct Case {
    std::string_view section, key;
  };
  for (const Case& c : {Case{"", "k"}, Case{"s", ""}, Case{"", ""}}) {
    SectionStore store;
    EXPECT_FALSE(store.write(c.section, c.key, "v")) << c.section << "/" << c.key;
    EXPECT_EQ(store.sectionNames(), 0);
    EXPECT_EQ(store.toBytes(), "");
  }
}

TEST(SectionStoreTest, RewritingAKeyKeepsOneEntryInItsPlace) {
  SectionStore store;
  ASSERT_TRUE(store.write("10001", "Uid", "u_first"));
  ASSERT_TRUE(store.write("10001", "Nick", "n"));
  ASSERT_TRUE(store.write("10001", "Uid", "u_second"));
  EXPECT_EQ(store.sectionNames(), 1);
  EXPECT_EQ(store.entriesOf("10001"), 1);
  std::vector<std::string> keys;
  EXPECT_EQ(store.keysOf("10001", keys), 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"Uid", "Nick"}));
  EXPECT_EQ(store.read("10001", "Uid"), "u_second");
  EXPECT_EQ(store.toBytes(), "[10001]\r\nUid=u_second\r\nNick=n\r\n");
}

TEST(SectionStoreTest, ReadFallsBackToTheDefault) {
  SectionStore store;
  ASSERT_TRUE(store.write("s", "k", "v"));
  ASSERT_TRUE(store.write("t", "empty", ""));
  struct Case {
    std::string_view section, key, defaultValue, expected;
  };
  const Case cases[] = {
      {"s", "k", "d", "v"},     {"s", "missing", "d", "d"}, {"missing", "k", "d", "d"},
      {"s", "missing", "", ""}, {"", "k", "d", "d"},        {"s", "", "d", "d"},
      {"t", "empty", "d", ""},  {"S", "k", "d", "d"},       {"s", "K", "d", "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.read(c.section, c.key, c.defaultValue), c.expected)
        << c.section << "/" << c.key;
  }
  EXPECT_EQ(store.read("s", "missing"), "");
}

TEST(SectionStoreTest, LineBreaksAreStoredEscapedAndReadBack) {
  SectionStore store;
  ASSERT_TRUE(store.write("s", "k", "line1\r\nline2\r\n"));
  EXPECT_EQ(store.read("s", "k"), "line1\r\nline2\r\n");
  EXPECT_EQ(store.toBytes(), "[s]\r\nk=line1{\\r\\n}line2{\\r\\n}\r\n");
  SectionStore copy;
  ASSERT_TRUE(copy.loadBytes(store.toBytes()));
  EXPECT_EQ(copy.read("s", "k"), "line1\r\nline2\r\n");
}

TEST(SectionStoreTest, ParseTextReadsTheTextForm) {
  struct Case {
    std::string_view name, text, expected;
  };
  const Case cases[] = {
      {"trim and first equals", "[a]\r\nk = v \r\njunk\r\nx=1=2\r\n", "[a]\r\nk= v\r\nx=1=2\r\n"},
      {"entries before a header are dropped", "k=v\r\n[b]\r\nm=n", "[b]\r\nm=n\r\n"},
      {"header without entries makes no section", "[a]\r\n[b]\r\nk=v\r\n", "[b]\r\nk=v\r\n"},
      {"repeated header merges", "[a]\r\nk=1\r\n[b]\r\nj=2\r\n[a]\r\nk=3\r\nl=4\r\n",
       "[a]\r\nk=3\r\nl=4\r\n[b]\r\nj=2\r\n"},
      {"empty key is dropped", "[a]\r\n = v\r\nk=\r\n", "[a]\r\nk=\r\n"},
      {"header name loses first and last characters", "  [ab ]  \r\nk=v\r\n", "[ab ]\r\nk=v\r\n"},
      {"only a bare LF is no line break", "[a]\nk=v\r\n", ""},
  };
  for (const Case& c : cases) {
    SectionStore store;
    ASSERT_TRUE(store.write("old", "k", "v"));
    EXPECT_TRUE(store.parseText(c.text)) << c.name;
    EXPECT_EQ(store.toBytes(), c.expected) << c.name;
  }
  SectionStore store;
  ASSERT_TRUE(store.parseText("[a]\r\nk = v \r\njunk\r\nx=1=2\r\n"));
  EXPECT_EQ(store.read("a", "k"), " v");
  EXPECT_EQ(store.read("a", "x"), "1=2");
  EXPECT_EQ(store.read("a", "junk", "none"), "none");
}

TEST(SectionStoreTest, LoadBytesOfAnEmptyBufferChangesNothing) {
  SectionStore store;
  ASSERT_TRUE(store.write("s", "k", "v"));
  EXPECT_FALSE(store.loadBytes(""));
  EXPECT_EQ(store.toBytes(), "[s]\r\nk=v\r\n");
}

TEST(SectionStoreTest, RemoveTakesAnEntryOrASection) {
  struct Case {
    std::string_view section, key;
    bool result;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a", "k", true, "[a]\r\nj=2\r\n[b]\r\nk=3\r\n"},
      {"a", "", true, "[b]\r\nk=3\r\n"},
      {"a", "missing", true, "[a]\r\nk=1\r\nj=2\r\n[b]\r\nk=3\r\n"},
      {"missing", "", true, "[a]\r\nk=1\r\nj=2\r\n[b]\r\nk=3\r\n"},
      {"", "k", false, "[a]\r\nk=1\r\nj=2\r\n[b]\r\nk=3\r\n"},
  };
  for (const Case& c : cases) {
    SectionStore store;
    ASSERT_TRUE(store.parseText("[a]\r\nk=1\r\nj=2\r\n[b]\r\nk=3\r\n"));
    EXPECT_EQ(store.remove(c.section, c.key), c.result) << c.section << "/" << c.key;
    EXPECT_EQ(store.toBytes(), c.expected) << c.section << "/" << c.key;
  }
  SectionStore store;
  ASSERT_TRUE(store.write("a", "k", "v"));
  store.removeAll();
  EXPECT_EQ(store.sectionNames(), 0);
}

TEST(SectionStoreTest, CountsAndListings) {
  SectionStore store;
  ASSERT_TRUE(store.parseText("[a]\r\nk=x{\\r\\n}y\r\nj=2\r\n[b]\r\nn=1.5e2\r\nm=abc\r\n"));
  std::vector<std::string> names;
  EXPECT_EQ(store.sectionNames(&names), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.entriesOf(), 2);
  EXPECT_EQ(store.entriesOf("a"), 1);
  EXPECT_EQ(store.entriesOf("missing"), 0);
  std::vector<StoreEntry> entries;
  ASSERT_EQ(store.entriesOf("a", &entries), 2);
  EXPECT_EQ(entries[0].key, "k");
  EXPECT_EQ(entries[0].value, "x{\\r\\n}y");
  EXPECT_EQ(entries[1].key, "j");
  std::vector<std::string> keys{"stale"};
  EXPECT_EQ(store.keysOf("missing", keys), 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(store.keysOf("", keys), 0);
  EXPECT_DOUBLE_EQ(store.readNumber("b", "n", -1), 150);
  EXPECT_DOUBLE_EQ(store.readNumber("b", "m", -1), 0);
  EXPECT_DOUBLE_EQ(store.readNumber("b", "missing", -1), -1);
}

TEST(SectionStoreTest, FilesRoundTrip) {
  const std::string path = testing::TempDir() + "section_store_" + std::to_string(getpid());
  SectionStore empty;
  EXPECT_FALSE(empty.saveFile(path));
  EXPECT_FALSE(empty.saveFile());
  EXPECT_FALSE(empty.loadFile(path));

  SectionStore store;
  ASSERT_TRUE(store.write("s", "k", "a\r\nb"));
  EXPECT_TRUE(store.saveFile(path));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, "[s]\r\nk=a{\\r\\n}b\r\n");

  SectionStore loaded;
  EXPECT_TRUE(loaded.loadFile(path));
  EXPECT_EQ(loaded.filePath(), path);
  EXPECT_EQ(loaded.read("s", "k"), "a\r\nb");
  ASSERT_TRUE(loaded.write("s", "k", "changed"));
  EXPECT_TRUE(loaded.saveFile());
  SectionStore reloaded;
  EXPECT_TRUE(reloaded.loadFile(path));
  EXPECT_EQ(reloaded.read("s", "k"), "changed");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace bridge

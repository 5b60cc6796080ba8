#include "store/message_store.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLargeUid = 72057594738398933;  // beyond 2^53: lost through a double

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A day ago: well within the default maximum age, whatever MsgSeq adds.
const std::int64_t kBaseTime = unixNow() - 24 * 3600;

StoredMessage groupMessage(std::int64_t group, std::int64_t seq) {
  StoredMessage m;
  m.kind = kGroupTarget;
  m.group = group;
  m.sender = 20001;
  m.senderNickname = "\xE5\xB0\x8F\xE6\x98\x8E \xF0\x9F\x98\x80";  // 小明 😀
  m.msgSeq = seq;
  m.msgRandom = 1000 + seq;
  m.msgTime = kBaseTime + seq;
  m.msgUid = kLargeUid + seq;
  m.segments = R"([{"type":"text","data":{"text":"hi"}}])";
  return m;
}

StoredMessage privateMessage(std::int64_t peer, std::int64_t seq, std::int64_t random,
                             TargetType kind = kPrivateTarget) {
  StoredMessage m;
  m.kind = kind;
  m.group = kind == kTemporaryTarget ? 555 : 0;
  m.peer = peer;
  m.sender = peer;
  m.senderNickname = "peer";
  m.msgSeq = seq;
  m.msgRandom = random;
  m.msgTime = kBaseTime + seq;
  m.segments = R"([{"type":"text","data":{"text":"yo"}}])";
  return m;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expectSameMessage(const StoredMessage& expected, const StoredMessage& actual) {
  EXPECT_EQ(expected.kind, actual.kind);
  EXPECT_EQ(expected.group, actual.group);
  EXPECT_EQ(expected.peer, actual.peer);
  EXPECT_EQ(expected.sender, actual.sender);
  EXPECT_EQ(expected.senderNickname, actual.senderNickname);
  EXPECT_EQ(expected.msgSeq, actual.msgSeq);
  EXPECT_EQ(expected.msgRandom, actual.msgRandom);
  EXPECT_EQ(expected.msgTime, actual.msgTime);
  EXPECT_EQ(expected.msgUid, actual.msgUid);
  EXPECT_EQ(expected.own, actual.own);
  EXPECT_EQ(expected.segments, actual.segments);
}

// Waits for `condition` for up to ten seconds, checking every millisecond.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "message_store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "data" / "messages.db";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // A store on path_ that must open its file.
  std::unique_ptr<MessageStore> openStore(MessageStore::Options options = {}) {
    auto store = std::make_unique<MessageStore>(std::move(options));
    OpenResult opened = store->open(path_);
    EXPECT_TRUE(opened.persistent) << opened.error;
    EXPECT_EQ(opened.error, "");
    return store;
  }

  // Runs one SQL statement on the closed store's file and returns the first column of its first
  // row (0 when none).
  std::int64_t sqlOnFile(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = 0;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(MessageStoreTest, SameMessageKeepsItsIdAcrossAReopen) {
  StoredMessage extreme = groupMessage(-1, 1);
  extreme.msgSeq = 0x7fffffffffffffff;
  extreme.msgRandom = -1;
  extreme.msgTime = 0;
  extreme.msgUid = static_cast<std::int64_t>(0xfedcba9876543210ull);  // all 64 bits
  const std::vector<StoredMessage> messages = {
      groupMessage(100, 1),
      groupMessage(100, 2),
      groupMessage(200, 1),        // same MsgSeq in another group
      privateMessage(100, 1, 77),  // numbers of a group message, but private
      privateMessage(300, 5, 88, kTemporaryTarget),
      extreme,
  };
  std::vector<std::int32_t> ids;
  {
    auto store = openStore();
    for (const StoredMessage& m : messages) {
      StoreResult stored = store->store(m);
      EXPECT_FALSE(stored.known);
      ids.push_back(stored.id);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      StoreResult again = store->store(messages[i]);
      EXPECT_TRUE(again.known) << i;
      EXPECT_EQ(again.id, ids[i]) << i;
    }
  }
  EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), messages.size());
  // Closed, the file alone holds the messages: a copy of it is a whole store.
  EXPECT_FALSE(fs::exists(path_.string() + "-wal"));

  auto store = openStore();
  EXPECT_EQ(store->size(), static_cast<std::int64_t>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    StoreResult again = store->store(messages[i]);
    EXPECT_TRUE(again.known);
    EXPECT_EQ(again.id, ids[i]);
    std::optional<StoredMessage> found = store->find(ids[i]);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, ids[i]);
    expectSameMessage(messages[i], *found);
  }
  // The sequence goes on after the ids used before the reopen.
  EXPECT_EQ(store->store(groupMessage(100, 3)).id, ids.back() + 1);

  std::optional<StoredMessage> group = store->findGroupMessage(200, 1);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->id, ids[2]);
  std::optional<StoredMessage> temporary = store->findPrivateMessage(300, 5);
  ASSERT_TRUE(temporary.has_value());
  EXPECT_EQ(temporary->id, ids[4]);
  EXPECT_FALSE(store->findGroupMessage(100, 9).has_value());
  EXPECT_FALSE(store->findPrivateMessage(200, 1).has_value());
  EXPECT_FALSE(store->find(ids.back() + 5).has_value());
}

// A message first known in part (the send reply) and later whole (its echo, or the event).
struct FillInCase {
  const char* name;
  StoredMessage first;
  StoredMessage second;
  StoredMessage expected;  // what the store holds after both
};

std::vector<FillInCase> fillInCases() {
  std::vector<FillInCase> cases;

  StoredMessage groupEcho = groupMessage(100, 7);
  groupEcho.own = true;
  StoredMessage groupReply;  // what OPQ's send reply gives, plus what the bridge sent
  groupReply.kind = kGroupTarget;
  groupReply.group = 100;
  groupReply.msgSeq = 7;
  groupReply.msgTime = groupEcho.msgTime;
  groupReply.own = true;
  groupReply.segments = groupEcho.segments;
  cases.push_back({"own group send, then its echo", groupReply, groupEcho, groupEcho});

  StoredMessage privateEvent = privateMessage(300, 9, 4242);
  StoredMessage privateReply = privateEvent;
  privateReply.msgRandom = 0;
  privateReply.senderNickname = "";
  cases.push_back(
      {"private send without random, then with", privateReply, privateEvent, privateEvent});
  cases.push_back(
      {"private echo first, then the send reply", privateEvent, privateReply, privateEvent});

  StoredMessage renamed = groupEcho;
  renamed.senderNickname = "another name";
  renamed.msgUid = 5;
  cases.push_back({"known fields are kept", groupEcho, renamed, groupEcho});
  return cases;
}

TEST_F(MessageStoreTest, FillsInWhatWasUnknownAndKeepsTheId) {
  int index = 0;
  for (const FillInCase& c : fillInCases()) {
    SCOPED_TRACE(c.name);
    path_ = dir_ / (std::to_string(++index) + ".db");  // each case on its own file
    std::int32_t id = 0;
    {
      auto store = openStore();
      StoreResult first = store->store(c.first);
      StoreResult second = store->store(c.second);
      EXPECT_FALSE(first.known);
      EXPECT_TRUE(second.known);
      EXPECT_EQ(first.id, second.id);
      id = first.id;
    }
    auto store = openStore();
    // Both halves find the same id after a restart too.
    EXPECT_EQ(store->store(c.first).id, id);
    EXPECT_EQ(store->store(c.expected).id, id);
    std::optional<StoredMessage> found = store->find(id);
    ASSERT_TRUE(found.has_value());
    expectSameMessage(c.expected, *found);
  }
}

TEST_F(MessageStoreTest, PrivateMessagesDifferingOnlyInRandomAreDistinct) {
  auto store = openStore();
  StoreResult a = store->store(privateMessage(300, 9, 1));
  StoreResult b = store->store(privateMessage(300, 9, 2));
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(b.known);
  // A send reply without random meets two candidates: it takes one of them, not a new id.
  StoreResult reply = store->store(privateMessage(300, 9, 0));
  EXPECT_TRUE(reply.known);
  EXPECT_TRUE(reply.id == a.id || reply.id == b.id);
  EXPECT_EQ(store->size(), 2);
}

// What the store is handed for a send OPQ answered {"MsgSeq":0,"MsgTime":time} (a friend
// send), and for the echo of such a send: an own message, MsgSeq 0 or not, with its MsgRandom.
StoredMessage unnumberedReply(std::int64_t peer, std::int64_t time, const char* text = "yo") {
  StoredMessage m;
  m.kind = kPrivateTarget;
  m.peer = peer;
  m.sender = 10000;
  m.msgTime = time;
  m.own = true;
  m.segments = std::string(R"([{"type":"text","data":{"text":")") + text + "\"}}]";
  return m;
}

StoredMessage ownEcho(std::int64_t peer, std::int64_t seq, std::int64_t random, std::int64_t time,
                      const char* text = "yo") {
  StoredMessage m = unnumberedReply(peer, time, text);
  m.senderNickname = "bot";
  m.msgSeq = seq;
  m.msgRandom = random;
  m.msgUid = kLargeUid + random;
  return m;
}

// Stores in order; stores with the same label must get one id, stores with different labels
// different ids.
struct LabelledStore {
  char label;
  StoredMessage message;
};

struct UnnumberedCase {
  const char* name;
  std::vector<LabelledStore> stores;
  bool acrossRestart;  // the store is reopened after the first store, and it still holds
};

std::vector<UnnumberedCase> unnumberedCases() {
  const std::int64_t t = kBaseTime + 5000;
  StoredMessage stranger = ownEcho(300, 0, 71, t);
  stranger.own = false;
  stranger.sender = 300;
  StoredMessage groupReply = unnumberedReply(300, t);
  groupReply.kind = kGroupTarget;
  groupReply.group = 300;
  groupReply.peer = 0;
  StoredMessage groupEcho = ownEcho(0, 0, 72, t);
  groupEcho.kind = kGroupTarget;
  groupEcho.group = 300;
  return {
      {"reply, then an echo without MsgSeq",
       {{'a', unnumberedReply(300, t)}, {'a', ownEcho(300, 0, 71, t)}},
       true},
      {"reply, then an echo with a MsgSeq a second later",
       {{'a', unnumberedReply(300, t)},
        {'a', ownEcho(300, 881, 71, t + 1)},
        {'a', ownEcho(300, 881, 71, t + 1)}},
       true},
      {"echo first, then the reply",
       {{'a', ownEcho(300, 0, 71, t)}, {'a', unnumberedReply(300, t)}},
       false},
      {"echo with a MsgSeq first, then the reply",
       {{'a', ownEcho(300, 881, 71, t)}, {'a', unnumberedReply(300, t)}},
       false},
      {"two sends in one second: each echo takes one reply, in order",
       {{'a', unnumberedReply(300, t)},
        {'b', unnumberedReply(300, t)},
        {'a', ownEcho(300, 0, 71, t)},
        {'b', ownEcho(300, 0, 72, t)},
        {'a', ownEcho(300, 0, 71, t)}},
       true},
      {"two sends, echoes the other way round: the segments tell them apart",
       {{'a', unnumberedReply(300, t, "first")},
        {'b', unnumberedReply(300, t, "second")},
        {'b', ownEcho(300, 0, 72, t, "second")},
        {'a', ownEcho(300, 0, 71, t, "first")}},
       true},
      {"two echoes first: a second reply takes the one the first left",
       {{'a', ownEcho(300, 0, 71, t)},
        {'b', ownEcho(300, 0, 72, t)},
        {'a', unnumberedReply(300, t)},
        {'b', unnumberedReply(300, t)},
        {'c', unnumberedReply(300, t)}},
       false},
      {"nearest time wins",
       {{'a', unnumberedReply(300, t)},
        {'b', unnumberedReply(300, t + 2)},
        {'b', ownEcho(300, 0, 72, t + 2)},
        {'a', ownEcho(300, 0, 71, t + 1)}},
       true},
      {"another peer, too late, another account's message or a group: no match",
       {{'a', unnumberedReply(300, t)},
        {'b', ownEcho(301, 0, 71, t)},
        {'c', ownEcho(300, 0, 72, t + MessageStore::kSendEchoSlack + 1)},
        {'d', stranger},
        {'e', groupReply},
        {'f', groupEcho},
        {'a', ownEcho(300, 0, 73, t)}},
       true},
      {"a message without MsgSeq is known again by its MsgRandom",
       {{'a', stranger}, {'a', stranger}, {'b', ownEcho(300, 0, 99, t)}},
       true},
  };
}

TEST_F(MessageStoreTest, SendsWithoutMsgSeqAndTheirEchoesShareAnId) {
  int index = 0;
  for (const UnnumberedCase& c : unnumberedCases()) {
    for (bool restart : {false, true}) {
      if (restart && !c.acrossRestart) continue;
      SCOPED_TRACE(std::string(c.name) + (restart ? ", across a restart" : ""));
      path_ = dir_ / (std::to_string(++index) + ".db");
      auto store = openStore();
      std::map<char, std::int32_t> ids;
      for (size_t i = 0; i < c.stores.size(); ++i) {
        if (restart && i == 1) {
          store.reset();
          store = openStore();
        }
        const LabelledStore& step = c.stores[i];
        const StoreResult stored = store->store(step.message);
        ASSERT_GT(stored.id, 0) << i;
        auto [known, added] = ids.try_emplace(step.label, stored.id);
        EXPECT_EQ(stored.id, known->second) << "store " << i << " of '" << step.label << "'";
        EXPECT_EQ(stored.known, !added) << i;
      }
      std::set<std::int32_t> distinct;
      for (const auto& [label, id] : ids) distinct.insert(id);
      EXPECT_EQ(distinct.size(), ids.size());

      // Each id names the whole message, as its last store of the label gave it.
      for (const LabelledStore& step : c.stores) {
        std::optional<StoredMessage> found = store->find(ids[step.label]);
        ASSERT_TRUE(found.has_value());
        if (step.message.msgRandom != 0) {
          // An echo's numbers reach the message, whatever came first.
          bool echoOfLabel = false;
          for (const LabelledStore& other : c.stores) {
            echoOfLabel |= other.label == step.label && other.message.msgRandom == found->msgRandom;
          }
          EXPECT_TRUE(echoOfLabel) << step.label << " has MsgRandom " << found->msgRandom;
        }
      }
    }
  }
}

TEST_F(MessageStoreTest, AnEchoFillsInTheMsgSeqItsReplyLacked) {
  const std::int64_t t = kBaseTime + 5000;
  std::int32_t id = 0;
  {
    auto store = openStore();
    id = store->store(unnumberedReply(300, t)).id;
    EXPECT_EQ(store->store(ownEcho(300, 881, 71, t)).id, id);
    ASSERT_TRUE(store->findPrivateMessage(300, 881).has_value());
    EXPECT_EQ(store->findPrivateMessage(300, 881)->id, id);
  }
  EXPECT_EQ(sqlOnFile("SELECT msg_seq * 1000 + msg_random FROM messages WHERE id = " +
                      std::to_string(id)),
            881 * 1000 + 71);
  auto store = openStore();
  ASSERT_TRUE(store->findPrivateMessage(300, 881).has_value());
  expectSameMessage(ownEcho(300, 881, 71, t), *store->findPrivateMessage(300, 881));
}

TEST_F(MessageStoreTest, DistinctMessagesGetDistinctIdsInSequence) {
  auto store = openStore();
  std::set<std::int32_t> ids;
  std::int32_t previous = 0;
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    StoredMessage m;
    switch (i % 4) {
      case 0:
        m = groupMessage(i % 7, i);
        break;
      case 1:
        m = privateMessage(i % 7, i, i);
        break;
      case 2:
        m = privateMessage(i % 7, i, i, kTemporaryTarget);
        break;
      case 3:
        m = groupMessage(i % 7, 0);
        break;  // no MsgSeq: no identity, always new
    }
    StoreResult stored = store->store(m);
    ASSERT_FALSE(stored.known) << i;
    ASSERT_EQ(stored.id, previous + 1) << i;
    previous = stored.id;
    ids.insert(stored.id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(store->size(), kCount);
}

TEST_F(MessageStoreTest, SequenceWrapsPastTheTopIdEvictingTheOldHolder) {
  {
    auto store = openStore();
    ASSERT_EQ(store->store(groupMessage(100, 1)).id, 1);
    ASSERT_EQ(store->store(groupMessage(100, 2)).id, 2);
  }
  // A store this far into its sequence: the database and the next-id file beside it agree.
  sqlOnFile("UPDATE meta SET value = " + std::to_string(MessageStore::kMaxId - 1) +
            " WHERE key = 'next_id'");
  std::ofstream(MessageStore::idFilePath(path_)) << MessageStore::kMaxId - 1 << "\n";

  {
    auto store = openStore();
    EXPECT_EQ(store->store(groupMessage(100, 10)).id, MessageStore::kMaxId - 1);
    EXPECT_EQ(store->store(groupMessage(100, 11)).id, MessageStore::kMaxId);
    EXPECT_EQ(store->store(groupMessage(100, 12)).id, 1);
    // Id 1 now names the new message; the one that held it is gone.
    EXPECT_EQ(store->find(1)->msgSeq, 12);
    EXPECT_FALSE(store->findGroupMessage(100, 1).has_value());
    EXPECT_EQ(store->size(), 4);
  }
  auto store = openStore();
  EXPECT_EQ(store->store(groupMessage(100, 13)).id, 2);
  EXPECT_EQ(store->find(MessageStore::kMaxId)->msgSeq, 11);
}

TEST_F(MessageStoreTest, DropsEntriesOlderThanTheMaximumAge) {
  std::atomic<std::int64_t> now{1700000000};
  MessageStore::Options options;
  options.maxAge = std::chrono::seconds(100);
  options.clock = [&now] { return now.load(); };
  auto store = openStore(options);

  StoredMessage old = groupMessage(1, 1);
  old.msgTime = now - 150;
  StoredMessage recent = groupMessage(1, 2);
  recent.msgTime = now - 10;
  StoredMessage noTime = groupMessage(1, 3);
  noTime.msgTime = 0;  // ages from the time it was stored
  const std::int32_t oldId = store->store(old).id;
  const std::int32_t recentId = store->store(recent).id;
  const std::int32_t noTimeId = store->store(noTime).id;

  store->prune();
  EXPECT_FALSE(store->find(oldId).has_value());
  EXPECT_TRUE(store->find(recentId).has_value());
  EXPECT_TRUE(store->find(noTimeId).has_value());
  EXPECT_EQ(store->size(), 2);

  now += 95;
  store->prune();
  EXPECT_FALSE(store->find(recentId).has_value());
  EXPECT_TRUE(store->find(noTimeId).has_value());

  now += 10;
  store->prune();
  EXPECT_FALSE(store->find(noTimeId).has_value());
  EXPECT_EQ(store->size(), 0);
}

TEST_F(MessageStoreTest, KeepsAtMostTheMaximumCountDroppingTheOldestFirst) {
  MessageStore::Options options;
  options.maxEntries = 3;
  auto store = openStore(options);
  const std::int64_t now = unixNow();
  // Stored out of time order: age, not arrival, decides.
  std::vector<std::int32_t> idsByAge(5);
  for (int age : {2, 4, 0, 3, 1}) {
    StoredMessage m = groupMessage(1, 10 + age);
    m.msgTime = now - 60 * age;
    idsByAge[age] = store->store(m).id;
  }
  store->prune();
  EXPECT_EQ(store->size(), 3);
  for (int age = 0; age < 5; ++age) {
    EXPECT_EQ(store->find(idsByAge[age]).has_value(), age < 3) << age;
  }
}

TEST_F(MessageStoreTest, FlushThreadCommitsAndPrunesOnItsOwn) {
  MessageStore::Options options;
  options.maxEntries = 5;
  options.flushInterval = std::chrono::milliseconds(10);
  auto store = openStore(options);
  for (int i = 1; i <= 20; ++i) store->store(groupMessage(1, i));
  EXPECT_TRUE(waitFor([&] { return store->size() == 5; }));
  // Another connection sees the pruned, committed table while the store is still open.
  EXPECT_TRUE(waitFor([&] { return sqlOnFile("SELECT COUNT(*) FROM messages") == 5; }));
  EXPECT_EQ(sqlOnFile("SELECT value FROM meta WHERE key = 'next_id'"), 21);
}

// The store's thread keeps the count in batches: a few entries past the bound wait, and once
// past its margin (a hundredth) the oldest go at once, down to the bound. What stays keeps its
// ids across a restart, and the sequence goes on after them.
TEST_F(MessageStoreTest, TheCountIsPrunedInBatchesKeepingTheNewestAndTheirIds) {
  constexpr int kBound = 300;  // a margin of 3
  std::atomic<int> commits{0};
  MessageStore::Options options;
  options.maxEntries = kBound;
  options.flushInterval = std::chrono::milliseconds(10);
  options.beforeCommit = [&commits] { ++commits; };
  std::map<std::int64_t, std::int32_t> ids;  // by MsgSeq, which orders them by age too
  {
    auto store = openStore(options);
    for (int seq = 1; seq <= kBound + 3; ++seq) ids[seq] = store->store(groupMessage(1, seq)).id;
    const int seen = commits;
    ASSERT_TRUE(waitFor([&] { return commits >= seen + 3; }));
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages"), kBound + 3);
    for (int seq = kBound + 4; seq <= kBound + 5; ++seq) {
      ids[seq] = store->store(groupMessage(1, seq)).id;
    }
    ASSERT_TRUE(waitFor([&] { return sqlOnFile("SELECT COUNT(*) FROM messages") == kBound; }));
    EXPECT_EQ(sqlOnFile("SELECT MIN(msg_seq) FROM messages"), 6);
    EXPECT_EQ(sqlOnFile("SELECT MAX(msg_seq) FROM messages"), kBound + 5);
  }
  auto store = openStore(options);
  EXPECT_EQ(store->size(), kBound);
  for (const auto& [seq, id] : ids) {
    SCOPED_TRACE(seq);
    if (seq <= 5) {
      EXPECT_FALSE(store->find(id).has_value());
      continue;
    }
    ASSERT_TRUE(store->find(id).has_value());
    EXPECT_EQ(store->find(id)->msgSeq, seq);
    const StoreResult again = store->store(groupMessage(1, seq));
    EXPECT_TRUE(again.known);
    EXPECT_EQ(again.id, id);
  }
  EXPECT_EQ(store->store(groupMessage(1, kBound + 6)).id, ids[kBound + 5] + 1);
  store->prune();
  EXPECT_EQ(store->size(), kBound);
}

// A message already older than the maximum age when the store's thread takes it is found until
// that tick, never written to the file, and still takes its id from an old entry that held it.
TEST_F(MessageStoreTest, AMessagePastTheMaximumAgeIsNeverWrittenYetTakesItsId) {
  const std::int64_t now = unixNow();
  MessageStore::Options options;
  options.maxAge = std::chrono::seconds(100);
  options.flushInterval = std::chrono::milliseconds(10);
  auto recent = [now](std::int64_t seq) {
    StoredMessage m = groupMessage(100, seq);
    m.msgTime = now - 10;
    return m;
  };
  {
    auto store = openStore(options);
    ASSERT_EQ(store->store(recent(1)).id, 1);
    ASSERT_EQ(store->store(recent(2)).id, 2);
  }
  // Far into the sequence, so that the third message to come wraps onto id 1.
  sqlOnFile("UPDATE meta SET value = " + std::to_string(MessageStore::kMaxId - 1) +
            " WHERE key = 'next_id'");
  std::ofstream(MessageStore::idFilePath(path_)) << MessageStore::kMaxId - 1 << "\n";
  {
    auto store = openStore(options);
    StoredMessage old = groupMessage(100, 10);
    old.msgTime = now - 150;
    EXPECT_EQ(store->store(old).id, MessageStore::kMaxId - 1);
    EXPECT_EQ(store->store(recent(11)).id, MessageStore::kMaxId);
    old.msgSeq = 12;
    EXPECT_EQ(store->store(old).id, 1);
    EXPECT_EQ(store->find(1)->msgSeq, 12);
    EXPECT_TRUE(waitFor([&] { return !store->find(1).has_value(); }));
    EXPECT_TRUE(waitFor([&] { return !store->find(MessageStore::kMaxId - 1).has_value(); }));
    EXPECT_FALSE(store->findGroupMessage(100, 1).has_value());
    EXPECT_FALSE(store->findGroupMessage(100, 12).has_value());
    EXPECT_EQ(store->size(), 2);
  }
  EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE msg_seq IN (1, 10, 12)"), 0);
  EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE msg_seq IN (2, 11)"), 2);
  auto store = openStore(options);
  EXPECT_EQ(store->store(recent(13)).id, 2);
}

// Paths the store cannot write, each made by a step of the fixture.
struct UnusablePath {
  const char* name;
  bool needsPermissions;  // root writes anywhere: the case means nothing for root
  std::function<fs::path(const fs::path& dir)> make;
};

TEST_F(MessageStoreTest, UnusablePathFallsBackToMemoryAndStillHandsOutIds) {
  const std::vector<UnusablePath> paths = {
      {"parent is a regular file", false,
       [](const fs::path& dir) {
         std::ofstream(dir / "plain") << "x";
         return dir / "plain" / "messages.db";
       }},
      {"path is a directory", false,
       [](const fs::path& dir) {
         fs::create_directories(dir / "folder.db");
         return dir / "folder.db";
       }},
      {"file is not a database", false,
       [](const fs::path& dir) {
         std::ofstream(dir / "garbage.db") << std::string(8192, 'g');
         return dir / "garbage.db";
       }},
      {"folder without write right", true,
       [](const fs::path& dir) {
         fs::create_directories(dir / "locked");
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         return dir / "locked" / "messages.db";
       }},
  };
  for (const UnusablePath& unusable : paths) {
    SCOPED_TRACE(unusable.name);
    if (unusable.needsPermissions && ::geteuid() == 0) continue;
    const fs::path path = unusable.make(dir_);
    MessageStore store;
    OpenResult opened = store.open(path);
    EXPECT_FALSE(opened.persistent);
    EXPECT_FALSE(store.persistent());
    EXPECT_NE(opened.error.find(path.string()), std::string::npos) << opened.error;

    const StoreResult a = store.store(groupMessage(1, 1));
    const StoreResult b = store.store(privateMessage(2, 1, 1));
    EXPECT_GT(a.id, 0);
    EXPECT_GT(b.id, 0);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(store.store(groupMessage(1, 1)).id, a.id);
    ASSERT_TRUE(store.find(b.id).has_value());
    expectSameMessage(privateMessage(2, 1, 1), *store.find(b.id));
  }
}

TEST_F(MessageStoreTest, WriteFailureAfterOpenMovesToMemoryAndTellsOnce) {
  std::vector<std::string> failures;
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);  // only flush() commits
  options.onFailure = [&failures](const std::string& why) { failures.push_back(why); };
  auto store = openStore(options);
  const std::int32_t before = store->store(groupMessage(1, 1)).id;
  store->flush();

  // Another writer holds the file's write lock, so the store's next transaction cannot start.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const StoreResult during = store->store(groupMessage(1, 2));
  const StoreResult after = store->store(groupMessage(1, 3));
  // The writer meets the lock when it writes the queued rows.
  store->flush();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_FALSE(store->persistent());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("locked"), std::string::npos) << failures[0];
  // The sequence goes on in memory: no id of this run is handed out twice.
  EXPECT_EQ(during.id, before + 1);
  EXPECT_EQ(after.id, before + 2);
  ASSERT_TRUE(store->find(during.id).has_value());
  EXPECT_EQ(store->find(during.id)->msgSeq, 2);
  EXPECT_EQ(store->store(groupMessage(1, 3)).id, after.id);
}

// What happens to the store's file while the store runs, each made by a step of the fixture.
struct FileChangeCase {
  const char* name;
  const char* said;  // in the one line that tells of it
  std::function<void(const fs::path& path, const fs::path& dir)> change;
  std::int32_t nextId = 5;         // the store has handed out 1 .. 4
  std::int64_t otherMessages = 0;  // group 900 messages of the new file, kept beside ours
};

// A consistent copy of the open database, as a backup made with SQLite is.
void backUp(const fs::path& from, const fs::path& to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
  const std::string sql = "VACUUM INTO '" + to.string() + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::vector<FileChangeCase> fileChangeCases() {
  return {
      {"deleted", "was deleted", [](const fs::path& path, const fs::path&) { fs::remove(path); }},
      {"deleted with its WAL and next-id file", "was deleted",
       [](const fs::path& path, const fs::path&) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
         fs::remove(MessageStore::idFilePath(path));
       }},
      {"deleted with its folder", "was deleted",
       [](const fs::path& path, const fs::path&) { fs::remove_all(path.parent_path()); }},
      {"replaced by a backup made before", "was replaced",
       [](const fs::path& path, const fs::path& dir) { fs::rename(dir / "backup.db", path); }},
      // Ids 1 .. 4 name ours from now on; 5 .. 10 stay the other store's.
      {"replaced by another store's file", "was replaced",
       [](const fs::path& path, const fs::path& dir) {
         MessageStore other;
         ASSERT_TRUE(other.open(dir / "other.db").persistent);
         for (int seq = 1; seq <= 10; ++seq) other.store(groupMessage(900, seq));
         other.close();
         fs::rename(dir / "other.db", path);
       },
       11, 6},
  };
}

TEST_F(MessageStoreTest, FileDeletedOrReplacedWhileOpenIsToldAndIdsGoOn) {
  for (const FileChangeCase& c : fileChangeCases()) {
    SCOPED_TRACE(c.name);
    for (const char* left : {"data", "backup.db", "other.db"}) fs::remove_all(dir_ / left);
    std::mutex linesMutex;
    std::vector<std::string> notices, failures;
    MessageStore::Options options;
    options.flushInterval = std::chrono::milliseconds(10);
    options.onNotice = [&](const std::string& line) {
      std::lock_guard lock(linesMutex);
      notices.push_back(line);
    };
    options.onFailure = [&](const std::string& line) {
      std::lock_guard lock(linesMutex);
      failures.push_back(line);
    };
    auto store = openStore(options);
    std::vector<std::int32_t> before;
    for (int seq = 1; seq <= 3; ++seq) before.push_back(store->store(groupMessage(1, seq)).id);
    store->flush();
    backUp(path_, dir_ / "backup.db");
    before.push_back(store->store(groupMessage(1, 4)).id);  // the backup lacks this one
    ASSERT_EQ(before, (std::vector<std::int32_t>{1, 2, 3, 4}));

    c.change(path_, dir_);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(linesMutex);
      return !notices.empty();
    }));
    {
      std::lock_guard lock(linesMutex);
      EXPECT_NE(notices[0].find(path_.string() + " " + c.said), std::string::npos) << notices[0];
      EXPECT_NE(notices[0].find("message ids go on from " + std::to_string(c.nextId)),
                std::string::npos)
          << notices[0];
    }
    EXPECT_TRUE(store->persistent());
    EXPECT_TRUE(fs::is_regular_file(path_));
    // The sequence goes on; the messages memory held are in the file now there.
    EXPECT_EQ(store->store(groupMessage(1, 5)).id, c.nextId);
    for (int seq = 1; seq <= 4; ++seq) {
      const StoreResult again = store->store(groupMessage(1, seq));
      EXPECT_TRUE(again.known) << seq;
      EXPECT_EQ(again.id, seq);
    }
    // What the file there held is known too, though this store never saw that group.
    if (c.otherMessages > 0) {
      const StoreResult other = store->store(groupMessage(900, 10));
      EXPECT_TRUE(other.known);
      EXPECT_EQ(other.id, 10);
    }
    store.reset();
    // Nothing of the old file (its WAL) is mixed into the new one.
    EXPECT_EQ(
        sqlOnFile("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE group_id = 1"), 5);
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE group_id = 900"), c.otherMessages);
    EXPECT_EQ(sqlOnFile("SELECT group_id FROM messages WHERE id = 1"), 1);
    EXPECT_EQ(sqlOnFile("SELECT value FROM meta WHERE key = 'next_id'"), c.nextId + 1);

    // And after a restart on the new file.
    store = openStore(options);
    EXPECT_EQ(store->store(groupMessage(1, 6)).id, c.nextId + 1);
    ASSERT_TRUE(store->find(4).has_value());
    expectSameMessage(groupMessage(1, 4), *store->find(4));
    store.reset();
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// A file in place of the store's that cannot be written is said once, however many rows follow,
// and the ids go on in memory.
struct UnusableReplacement {
  const char* name;
  bool needsPermissions;  // root writes anywhere
  std::function<void(const fs::path& path)> replace;
  const char* said;
};

TEST_F(MessageStoreTest, UnusableFileInPlaceOfTheStoresIsSaidOnce) {
  const std::vector<UnusableReplacement> replacements = {
      {"not a database", false,
       [](const fs::path& path) {
         fs::remove(path);
         std::ofstream(path) << std::string(8192, 'g');
       },
       "cannot be used"},
      {"a folder", false,
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_directories(path);
       },
       "cannot be used"},
      {"read-only", true,
       [](const fs::path& path) {
         fs::remove(path);
         MessageStore other;
         ASSERT_TRUE(other.open(path.parent_path() / "other.db").persistent);
         other.close();
         fs::permissions(path.parent_path() / "other.db", fs::perms::owner_read);
         fs::rename(path.parent_path() / "other.db", path);
       },
       "cannot be used"},
  };
  for (const UnusableReplacement& c : replacements) {
    SCOPED_TRACE(c.name);
    if (c.needsPermissions && ::geteuid() == 0) continue;
    fs::remove_all(dir_ / "data");
    std::mutex linesMutex;
    std::vector<std::string> lines;
    MessageStore::Options options;
    options.flushInterval = std::chrono::milliseconds(10);
    auto record = [&](const std::string& line) {
      std::lock_guard lock(linesMutex);
      lines.push_back(line);
    };
    options.onNotice = record;
    options.onFailure = record;
    auto store = openStore(options);
    ASSERT_EQ(store->store(groupMessage(1, 1)).id, 1);
    store->flush();

    c.replace(path_);
    ASSERT_TRUE(waitFor([&] { return !store->persistent(); }));
    // Many rows and ticks later, still the one line.
    for (int seq = 2; seq <= 3000; ++seq) ASSERT_EQ(store->store(groupMessage(1, seq)).id, seq);
    store->flush();
    EXPECT_TRUE(store->find(1).has_value());
    EXPECT_EQ(store->store(groupMessage(1, 1)).id, 1);
    store.reset();
    std::lock_guard lock(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path_.string() + " was replaced"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("going on in memory"), std::string::npos) << lines[0];
  }
}

// A disk that fills up as the new file is written: the store says so once and goes on in memory.
TEST_F(MessageStoreTest, NewFileOnAFullDiskIsSaidOnce) {
  std::mutex linesMutex;
  std::vector<std::string> lines;
  MessageStore::Options options;
  options.flushInterval = std::chrono::milliseconds(10);
  auto record = [&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  };
  options.onNotice = record;
  options.onFailure = record;
  auto store = openStore(options);
  // More than fits in the space left: the file is 64 KiB at most from here on.
  for (int seq = 1; seq <= 2000; ++seq) store->store(groupMessage(1, seq));
  store->flush();

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  fs::remove(path_);
  const bool left = waitFor([&] { return !store->persistent(); });
  for (int seq = 2001; seq <= 4000; ++seq) store->store(groupMessage(1, seq));
  store->flush();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);
  ASSERT_TRUE(left);

  EXPECT_EQ(store->store(groupMessage(1, 4001)).id, 4001);
  EXPECT_EQ(store->store(groupMessage(1, 1999)).id, 1999);  // carried into memory
  store.reset();
  std::lock_guard lock(linesMutex);
  ASSERT_EQ(lines.size(), 1u) << lines[0] << " / " << lines.back();
  EXPECT_NE(lines[0].find(path_.string() + " was deleted"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("going on in memory"), std::string::npos) << lines[0];
}

// The rows of the last moments before a crash are lost with it; their ids are not handed out
// again. The crash is a copy of the files as they are while the store runs.
TEST_F(MessageStoreTest, IdsHandedOutBeforeACrashAreNotHandedOutAgain) {
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);  // nothing is committed after the open
  auto store = openStore(options);
  constexpr int kHandedOut = MessageStore::kIdBlock + 500;  // past the first block
  for (int seq = 1; seq <= kHandedOut; ++seq) {
    ASSERT_EQ(store->store(groupMessage(1, seq)).id, seq);
  }
  const fs::path crashed = dir_ / "crashed" / "messages.db";
  fs::create_directories(crashed.parent_path());
  for (const fs::path& file :
       {path_, fs::path(path_.string() + "-wal"), MessageStore::idFilePath(path_)}) {
    if (fs::exists(file)) {
      fs::copy_file(file, crashed.parent_path() / file.filename());
    }
  }
  store.reset();

  MessageStore restarted;
  ASSERT_TRUE(restarted.open(crashed).persistent);
  EXPECT_EQ(restarted.size(), 0);
  const std::int32_t next = restarted.store(groupMessage(2, 1)).id;
  EXPECT_GT(next, kHandedOut);
  EXPECT_LT(next, kHandedOut + MessageStore::kMaxIdBlock);
}

TEST_F(MessageStoreTest, NextIdFileIsExactAfterCloseAndWinsOverAnOlderDatabase) {
  {
    auto store = openStore();
    for (int seq = 1; seq <= 7; ++seq) store->store(groupMessage(1, seq));
    EXPECT_GT(std::stoll(readFile(MessageStore::idFilePath(path_))), 7);
  }
  EXPECT_EQ(readFile(MessageStore::idFilePath(path_)), "8\n");
  // The database put back from before these ids were handed out.
  sqlOnFile("DELETE FROM messages WHERE id > 2");
  sqlOnFile("UPDATE meta SET value = 3 WHERE key = 'next_id'");
  {
    auto store = openStore();
    EXPECT_EQ(store->store(groupMessage(1, 100)).id, 8);
  }
  // A file that says nothing usable leaves the database's own next id.
  std::ofstream(MessageStore::idFilePath(path_)) << "garbage";
  auto store = openStore();
  EXPECT_EQ(store->store(groupMessage(1, 101)).id, 9);
}

TEST_F(MessageStoreTest, StoresAndLookUpsGoOnWhileTheWriterIsInACommit) {
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool inCommit = false;
  bool released = false;
  MessageStore::Options options;
  options.flushInterval = std::chrono::milliseconds(5);
  // Holds the writer inside its commit, with its mutex, until released.
  options.beforeCommit = [&] {
    std::unique_lock lock(gateMutex);
    inCommit = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return released; });
  };
  auto store = openStore(options);
  const StoreResult first = store->store(groupMessage(1, 1));
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return inCommit; }));
  }

  struct During {
    StoreResult fresh;
    StoreResult again;
    std::optional<StoredMessage> byId;
    std::optional<StoredMessage> byIdentity;
  };
  // On another thread, so that waiting for the commit shows as a time-out rather than a hang.
  std::future<During> during = std::async(std::launch::async, [&] {
    During d;
    d.fresh = store->store(groupMessage(1, 2));
    d.again = store->store(groupMessage(1, 1));
    d.byId = store->find(d.fresh.id);
    d.byIdentity = store->findGroupMessage(1, 1);
    return d;
  });
  const bool finished = during.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gateChanged.notify_all();
  ASSERT_TRUE(finished) << "store() waited for the commit";
  const During d = during.get();
  EXPECT_EQ(d.fresh.id, first.id + 1);
  EXPECT_FALSE(d.fresh.known);
  EXPECT_TRUE(d.again.known);
  EXPECT_EQ(d.again.id, first.id);
  ASSERT_TRUE(d.byId.has_value());
  EXPECT_EQ(d.byId->msgSeq, 2);
  ASSERT_TRUE(d.byIdentity.has_value());
  EXPECT_EQ(d.byIdentity->id, first.id);
}

TEST_F(MessageStoreTest, MessagesBeyondWhatMemoryKeepsAreFoundInTheFile) {
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);  // only flush() commits
  auto store = openStore(options);
  StoredMessage reply = privateMessage(300, 1, 0);  // a send reply: no random yet
  reply.senderNickname = "";
  const std::int32_t replyId = store->store(reply).id;
  const std::int64_t unnumberedTime = kBaseTime + MessageStore::kKeptMessages + 50;
  const std::int32_t unnumberedId = store->store(unnumberedReply(301, unnumberedTime)).id;
  const std::int32_t firstId = store->store(groupMessage(1, 1)).id;
  for (int i = 2; i <= MessageStore::kKeptMessages + 100; ++i) {
    store->store(groupMessage(1, i));
    if (i % 5000 == 0) store->flush();  // memory lets go only of what is committed
  }
  store->flush();

  // The first messages are out of memory by now: the file still knows them.
  const StoreResult again = store->store(groupMessage(1, 1));
  EXPECT_TRUE(again.known);
  EXPECT_EQ(again.id, firstId);
  ASSERT_TRUE(store->find(firstId).has_value());
  expectSameMessage(groupMessage(1, 1), *store->find(firstId));
  ASSERT_TRUE(store->findGroupMessage(1, 1).has_value());
  // The echo fills in the reply's row from the file, and memory answers with the whole message.
  const StoreResult echo = store->store(privateMessage(300, 1, 4242));
  EXPECT_TRUE(echo.known);
  EXPECT_EQ(echo.id, replyId);
  ASSERT_TRUE(store->findPrivateMessage(300, 1).has_value());
  expectSameMessage(privateMessage(300, 1, 4242), *store->findPrivateMessage(300, 1));
  // So does the echo of a send without MsgSeq, newer though its time is than what memory holds.
  EXPECT_EQ(store->store(ownEcho(301, 0, 99, unnumberedTime)).id, unnumberedId);
  store->flush();
  EXPECT_EQ(sqlOnFile("SELECT msg_random FROM messages WHERE id = " + std::to_string(replyId)),
            4242);
  EXPECT_EQ(store->size(), MessageStore::kKeptMessages + 102);
}

TEST_F(MessageStoreTest, InMemoryFallbackIsBoundedToo) {
  MessageStore store;
  OpenResult opened = store.open(fs::path());
  EXPECT_FALSE(opened.persistent);
  EXPECT_EQ(opened.error, "");
  for (int i = 1; i <= MessageStore::kInMemoryMaxEntries + 50; ++i) {
    store.store(groupMessage(1, i));
  }
  store.prune();
  EXPECT_EQ(store.size(), MessageStore::kInMemoryMaxEntries);
}

TEST_F(MessageStoreTest, ConcurrentStoresGiveDistinctIdsAndAgreeOnSharedMessages) {
  auto store = openStore();
  constexpr int kThreads = 8;
  constexpr int kOwnPerThread = 400;
  constexpr int kShared = 50;
  std::vector<std::vector<std::int32_t>> ownIds(kThreads);
  std::vector<std::vector<std::int32_t>> sharedIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwnPerThread; ++i) {
        // Every thread also stores the same shared messages, as two links may report one.
        if (i < kShared) sharedIds[t].push_back(store->store(privateMessage(9, i + 1, 5)).id);
        const std::int32_t id = store->store(groupMessage(t + 1, i + 1)).id;
        ownIds[t].push_back(id);
        std::optional<StoredMessage> found = store->find(id);
        if (!found || found->group != t + 1 || found->msgSeq != i + 1) ownIds[t].back() = -1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::int32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (std::int32_t id : ownIds[t]) {
      EXPECT_GT(id, 0);
      all.insert(id);
    }
    EXPECT_EQ(sharedIds[t], sharedIds[0]) << t;
  }
  for (std::int32_t id : sharedIds[0]) all.insert(id);
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kOwnPerThread + kShared));
  EXPECT_EQ(store->size(), kThreads * kOwnPerThread + kShared);
}

// What chatHistory gives for a chat, before the message with a label (0: the newest).
struct HistoryCase {
  const char* name;
  TargetType kind;
  std::int64_t chat;
  char before;
  size_t count;
  const char* expected;  // the labels, oldest first
};

const HistoryCase kHistoryCases[] = {
    {"newest of a group, across the wrap", kGroupTarget, 100, 0, 20, "abcde"},
    {"newest two", kGroupTarget, 100, 0, 2, "de"},
    {"before a message", kGroupTarget, 100, 'd', 20, "abc"},
    {"before the first after the wrap", kGroupTarget, 100, 'c', 20, "ab"},
    {"before a message, fewer than there are", kGroupTarget, 100, 'e', 2, "cd"},
    {"past the start", kGroupTarget, 100, 'a', 20, ""},
    {"none asked", kGroupTarget, 100, 0, 0, ""},
    {"another group", kGroupTarget, 200, 0, 20, "g"},
    {"a friend: not the temporary chat with the same account", kPrivateTarget, 300, 0, 20, "fh"},
    {"a friend, before a message", kPrivateTarget, 300, 'h', 20, "f"},
    {"the temporary chat", kTemporaryTarget, 300, 0, 20, "t"},
    {"a group without messages", kGroupTarget, 999, 0, 20, ""},
    {"a friend's number as a group", kGroupTarget, 300, 0, 20, ""},
};

// Chats whose messages are stored interleaved, their ids wrapping past the top id midway, so
// that the order of ids is not the order of storing. Labels: group 100 a..e, group 200 g, friend
// 300 f and h, and a temporary chat with 300 (t), which is not the friend chat. a and c are
// stored without their MsgUid, so that storing them whole later fills it in.
class ChatHistoryTest : public MessageStoreTest {
 protected:
  void SetUp() override {
    MessageStoreTest::SetUp();
    fs::create_directories(path_.parent_path());
    std::ofstream(MessageStore::idFilePath(path_)) << MessageStore::kMaxId - 2 << "\n";
  }

  static StoredMessage withoutUid(StoredMessage message) {
    message.msgUid = 0;
    return message;
  }

  void storeInterleaved(MessageStore& store) {
    const std::pair<char, StoredMessage> messages[] = {
        {'a', withoutUid(groupMessage(100, 1))},
        {'f', privateMessage(300, 1, 11)},
        {'b', groupMessage(100, 2)},
        {'t', privateMessage(300, 50, 12, kTemporaryTarget)},  // id 1: past the wrap
        {'c', withoutUid(groupMessage(100, 3))},
        {'g', groupMessage(200, 1)},
        {'d', groupMessage(100, 4)},
        {'h', privateMessage(300, 2, 13)},
        {'e', groupMessage(100, 5)},
    };
    for (const auto& [label, message] : messages) ids_[label] = store.store(message).id;
    ASSERT_EQ(ids_['a'], MessageStore::kMaxId - 2);
    ASSERT_EQ(ids_['t'], 1);
  }

  // The labels of what chatHistory gives, oldest first; '?' for a message not stored here.
  std::string labelsOf(const std::vector<StoredMessage>& history) const {
    std::string labels;
    for (const StoredMessage& m : history) {
      char label = '?';
      for (const auto& [l, id] : ids_) {
        if (id == m.id) label = l;
      }
      labels += label;
    }
    return labels;
  }

  std::string newestOf(MessageStore& store, TargetType kind, std::int64_t chat, size_t count) {
    return labelsOf(store.chatHistory(kind, chat, MessageStore::kLatest, count));
  }

  void expectHistoryCases(MessageStore& store) {
    for (const HistoryCase& c : kHistoryCases) {
      SCOPED_TRACE(c.name);
      std::int64_t before = MessageStore::kLatest;
      if (c.before != 0) {
        std::optional<StoredMessage> anchor = store.find(ids_.at(c.before));
        ASSERT_TRUE(anchor.has_value());
        before = anchor->position;
      }
      EXPECT_EQ(labelsOf(store.chatHistory(c.kind, c.chat, before, c.count)), c.expected);
    }
  }

  std::map<char, std::int32_t> ids_;
};

// The same answers from memory before a commit, from memory and the file after it, from the
// file alone after a reopen, and from both once memory holds some of the chat again.
TEST_F(ChatHistoryTest, ListsAChatInTheOrderOfStoringWhereverItsMessagesAre) {
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);  // only flush() commits
  {
    auto store = openStore(options);
    storeInterleaved(*store);
    {
      SCOPED_TRACE("in memory, not yet committed");
      expectHistoryCases(*store);
    }
    store->flush();
    SCOPED_TRACE("committed");
    expectHistoryCases(*store);
  }
  auto store = openStore(options);
  {
    SCOPED_TRACE("after a reopen: the file alone");
    expectHistoryCases(*store);
  }
  // a and c filled in are memory's again, in their old places; a new message goes last.
  ASSERT_TRUE(store->store(groupMessage(100, 1)).known);
  ASSERT_TRUE(store->store(groupMessage(100, 3)).known);
  {
    SCOPED_TRACE("memory and the file");
    expectHistoryCases(*store);
  }
  ids_['x'] = store->store(groupMessage(100, 6)).id;
  EXPECT_EQ(newestOf(*store, kGroupTarget, 100, 20), "abcdex");
  EXPECT_EQ(newestOf(*store, kGroupTarget, 100, 4), "cdex");
  const std::int64_t beforeX = store->find(ids_['x'])->position;
  EXPECT_EQ(labelsOf(store->chatHistory(kGroupTarget, 100, beforeX, 4)), "bcde");
  // The messages come back whole, with what was filled in.
  std::vector<StoredMessage> history =
      store->chatHistory(kGroupTarget, 100, MessageStore::kLatest, 20);
  ASSERT_EQ(history.size(), 6u);
  expectSameMessage(groupMessage(100, 1), history[0]);
  expectSameMessage(groupMessage(100, 2), history[1]);
  expectSameMessage(groupMessage(100, 6), history[5]);
  EXPECT_EQ(history[5].id, ids_['x']);
}

// A chat far longer than what memory keeps: the file gives the older part, memory the newer,
// each message once and in order, also where old rows filled in are in memory again.
TEST_F(ChatHistoryTest, JoinsMemoryAndTheFileBeyondWhatMemoryKeeps) {
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);
  auto store = openStore(options);
  const int total = MessageStore::kKeptMessages + 500;
  std::vector<std::int32_t> ids;
  for (int seq = 1; seq <= total; ++seq) {
    const bool partial = seq >= 10 && seq < 20;
    ids.push_back(
        store->store(partial ? withoutUid(groupMessage(100, seq)) : groupMessage(100, seq)).id);
    store->store(groupMessage(200, seq));  // another chat in between
    if (seq % 1000 == 0) store->flush();
  }
  store->flush();
  for (int seq = 10; seq < 20; ++seq) ASSERT_TRUE(store->store(groupMessage(100, seq)).known);

  auto seqsOf = [](const std::vector<StoredMessage>& history) {
    std::vector<std::int64_t> seqs;
    for (const StoredMessage& m : history) seqs.push_back(m.msgSeq);
    return seqs;
  };
  auto range = [](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> seqs;
    for (std::int64_t s = first; s <= last; ++s) seqs.push_back(s);
    return seqs;
  };
  auto before = [&](int seq) { return store->find(ids[seq - 1])->position; };
  EXPECT_EQ(seqsOf(store->chatHistory(kGroupTarget, 100, MessageStore::kLatest, 100)),
            range(total - 99, total));
  EXPECT_EQ(seqsOf(store->chatHistory(kGroupTarget, 100, before(25), 100)), range(1, 24));
  EXPECT_EQ(seqsOf(store->chatHistory(kGroupTarget, 100, before(25), 12)), range(13, 24));
  EXPECT_EQ(seqsOf(store->chatHistory(kGroupTarget, 100, before(15), 3)), range(12, 14));
  EXPECT_EQ(seqsOf(store->chatHistory(kGroupTarget, 100, before(600), 100)), range(500, 599));
}

// A file written before messages had a position: opened again, its messages take their places
// from the order of their ids within the sequence that wrapped, and new ones go after them.
TEST_F(ChatHistoryTest, AnOlderFileGetsItsOrderFromTheSequenceOfIds) {
  {
    auto store = openStore();
    storeInterleaved(*store);
  }
  // The file as the first schema had it.
  sqlOnFile("DROP INDEX group_history");
  sqlOnFile("DROP INDEX private_history");
  sqlOnFile("ALTER TABLE messages DROP COLUMN position");
  sqlOnFile("PRAGMA user_version = 1");
  ASSERT_EQ(sqlOnFile("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'position'"),
            0);

  {
    auto store = openStore();
    expectHistoryCases(*store);
    ids_['x'] = store->store(groupMessage(100, 6)).id;
    EXPECT_EQ(newestOf(*store, kGroupTarget, 100, 20), "abcdex");
    std::optional<StoredMessage> b = store->find(ids_['b']);
    ASSERT_TRUE(b.has_value());
    expectSameMessage(groupMessage(100, 2), *b);
  }
  EXPECT_EQ(sqlOnFile("PRAGMA user_version"), 2);
  auto store = openStore();
  EXPECT_EQ(newestOf(*store, kGroupTarget, 100, 20), "abcdex");
}

// A writer that commits only when the test lets it, as a slow disk would.
class CommitGate {
 public:
  // For Options::beforeCommit.
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ < allowed_; });
    ++done_;
  }
  void allow(int commits) {
    std::lock_guard lock(mutex_);
    allowed_ += commits;
    changed_.notify_all();
  }
  void openWide() { allow(1 << 30); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  int done_ = 0;
};

TEST_F(MessageStoreTest, ABurstWaitsForASlowWriterAndLosesNothing) {
  constexpr size_t kBound = 64;
  constexpr int kMessages = 1000;
  CommitGate gate;
  std::mutex waitsMutex;
  std::condition_variable waitsChanged;
  std::atomic<int> returned{0};               // stores that have returned
  std::vector<std::pair<size_t, int>> waits;  // (rows queued, stores returned) at each wait
  bool burstDone = false;
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);  // only a full queue wakes the writer
  options.maxQueuedRows = kBound;
  options.queueWait = std::chrono::minutes(5);  // only the writer ends a wait
  options.beforeCommit = [&] { gate.enter(); };
  options.beforeQueueWait = [&](size_t queued) {
    std::lock_guard lock(waitsMutex);
    waits.emplace_back(queued, returned.load());
    waitsChanged.notify_all();
  };
  auto store = openStore(options);

  // Group messages, and every tenth an own send stored from its reply and then from its echo,
  // which fills in the row its reply queued.
  std::future<std::vector<std::int32_t>> burst = std::async(std::launch::async, [&] {
    std::vector<std::int32_t> ids;
    for (int seq = 1; seq <= kMessages; ++seq) {
      StoredMessage message = groupMessage(1, seq);
      if (seq % 10 == 0) {
        message.own = true;
        StoredMessage reply = message;
        reply.msgRandom = 0;
        ids.push_back(store->store(reply).id);
        ++returned;
        const StoreResult echo = store->store(message);
        if (!echo.known || echo.id != ids.back()) ids.push_back(-1);
      } else {
        ids.push_back(store->store(message).id);
      }
      ++returned;
    }
    std::lock_guard lock(waitsMutex);
    burstDone = true;
    waitsChanged.notify_all();
    return ids;
  });
  // Each time the burst waits on the held writer, one more commit is let through.
  for (int allowed = 0;; ++allowed) {
    std::unique_lock lock(waitsMutex);
    const bool waiting = waitsChanged.wait_for(lock, std::chrono::seconds(10), [&] {
      return burstDone || waits.size() >= static_cast<size_t>(allowed) + 2;
    });
    if (!waiting || burstDone) break;
    lock.unlock();
    gate.allow(1);
  }
  gate.openWide();
  ASSERT_EQ(burst.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::vector<std::int32_t> ids = burst.get();

  // Every wait found the queue exactly full, and lasted until the writer took it: the burst went
  // on by one queue at a time.
  const int total = kMessages + kMessages / 10;
  EXPECT_EQ(waits.size(), static_cast<size_t>(total) / kBound);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(waits[i].first, kBound);
    EXPECT_EQ(waits[i].second, static_cast<int>((i + 1) * kBound));
  }
  // The ids are what an unhurried store hands out: in sequence, one per message.
  std::vector<std::int32_t> expected(kMessages);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
  store->flush();
  EXPECT_EQ(store->size(), kMessages);
  store.reset();
  // Written in order: each row holds its own message, each echo's fill-in came after its row.
  EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE msg_seq = id AND group_id = 1"),
            kMessages);
  EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE own = 1 AND msg_random = 1000 + id"),
            kMessages / 10);
}

TEST_F(MessageStoreTest, AStoreWaitsForAStuckWriterNoLongerThanTheQueueWait) {
  CommitGate gate;  // never opened until the end: the writer is stuck in its first commit
  std::atomic<int> waits{0};
  MessageStore::Options options;
  options.flushInterval = std::chrono::hours(1);
  options.maxQueuedRows = 8;
  options.queueWait = std::chrono::milliseconds(20);
  options.beforeCommit = [&] { gate.enter(); };
  options.beforeQueueWait = [&](size_t) { ++waits; };
  auto store = openStore(options);
  std::future<std::vector<std::int32_t>> stores = std::async(std::launch::async, [&] {
    std::vector<std::int32_t> ids;
    for (int seq = 1; seq <= 40; ++seq) ids.push_back(store->store(groupMessage(1, seq)).id);
    return ids;
  });
  const bool returned = stores.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate.openWide();
  ASSERT_TRUE(returned) << "store() waited for the writer without end";
  // Past the wait a row is queued all the same: none is lost.
  std::vector<std::int32_t> expected(40);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(stores.get(), expected);
  // Once for the writer to take the first 8, then every store past the next 8.
  EXPECT_EQ(waits.load(), 1 + (40 - 16));
  EXPECT_EQ(store->size(), 40);
  for (int seq = 1; seq <= 40; ++seq) EXPECT_EQ(store->find(seq)->msgSeq, seq);
}

// What the store is asked on a file it did not write since it opened, and whether that reads the
// file: a message beyond what any chat of the file holds is new without a read.
struct FileReadCase {
  const char* name;
  std::function<std::optional<std::int32_t>(MessageStore& store)> ask;  // the id found, if any
  bool reads;
  std::optional<std::int32_t> id;  // expected; nullopt: new, or not found
};

TEST_F(MessageStoreTest, AMessageBeyondWhatTheFileHoldsCostsNoRead) {
  const std::int64_t unnumberedTime = kBaseTime + 500;
  {
    auto store = openStore();
    for (int seq = 1; seq <= 100; ++seq) store->store(groupMessage(1, seq));        // ids 1..100
    for (int seq = 1; seq <= 50; ++seq) store->store(groupMessage(2, seq));         // 101..150
    for (int seq = 1; seq <= 10; ++seq) store->store(privateMessage(300, seq, 7));  // 151..160
    store->store(unnumberedReply(301, unnumberedTime));                             // 161
    // A later message elsewhere: the file's newest row alone proves nothing of peer 301.
    StoredMessage later = groupMessage(5, 1);
    later.msgTime = unnumberedTime + 3600;
    store->store(later);  // 162
  }
  std::atomic<int> reads{0};
  MessageStore::Options options;
  options.onFileRead = [&] { ++reads; };
  auto store = openStore(options);
  auto stored = [](StoredMessage message) {
    return [message](MessageStore& s) -> std::optional<std::int32_t> {
      const StoreResult result = s.store(message);
      if (!result.known) return std::nullopt;
      return result.id;
    };
  };
  auto foundInGroup = [](std::int64_t group, std::int64_t seq) {
    return [=](MessageStore& s) -> std::optional<std::int32_t> {
      std::optional<StoredMessage> found = s.findGroupMessage(group, seq);
      if (!found) return std::nullopt;
      return found->id;
    };
  };
  const FileReadCase cases[] = {
      {"a later MsgSeq of a group", stored(groupMessage(1, 101)), false, std::nullopt},
      {"a group the file has nothing of", stored(groupMessage(3, 1)), false, std::nullopt},
      {"a later MsgSeq of a friend", stored(privateMessage(300, 11, 7)), false, std::nullopt},
      {"a friend the file has nothing of", stored(privateMessage(302, 1, 7)), false, std::nullopt},
      {"an own echo later than its friend's sends without MsgSeq",
       stored(ownEcho(301, 0, 99, unnumberedTime + 60)), false, std::nullopt},
      {"a recall of a message never seen", foundInGroup(2, 51), false, std::nullopt},
      {"a group message of the file", stored(groupMessage(1, 50)), true, 50},
      {"a group message of the file, looked up", foundInGroup(2, 10), true, 110},
      {"a friend's message of the file", stored(privateMessage(300, 5, 7)), true, 155},
      {"the echo of a send without MsgSeq of the file", stored(ownEcho(301, 0, 42, unnumberedTime)),
       true, 161},
  };
  for (const FileReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reads.load();
    EXPECT_EQ(c.ask(*store), c.id);
    EXPECT_EQ(reads.load() > before, c.reads);
  }

  // A burst past what memory keeps: memory lets go of it, and the next messages still read
  // nothing; the first of the burst is read back from the file.
  const int before = reads.load();
  std::int32_t first = 0;
  for (int seq = 1000; seq < 1000 + MessageStore::kKeptMessages + 500; ++seq) {
    const std::int32_t id = store->store(groupMessage(4, seq)).id;
    if (first == 0) first = id;
    if (seq % 1000 == 0) store->flush();  // memory lets go only of what is committed
  }
  store->flush();
  EXPECT_EQ(store->store(groupMessage(4, 9000)).known, false);
  EXPECT_EQ(reads.load(), before);
  EXPECT_EQ(store->store(groupMessage(4, 1000)).id, first);
  EXPECT_GT(reads.load(), before);
}

// Counts the calls of a SegmentsMaker and names the thread of the last.
struct MakerLog {
  std::mutex mutex;
  int calls = 0;
  std::string thread;

  MessageStore::SegmentsMaker maker(std::string text) {
    return [this, text] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard lock(mutex);
      ++calls;
      thread = name;
      return text;
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST_F(MessageStoreTest, SegmentsAreMadeOnceOnTheStoresThreadUnlessALookUpComesFirst) {
  const std::string text = R"([{"type":"text","data":{"text":"made"}}])";
  {
    SCOPED_TRACE("a look-up right after the store");
    MessageStore::Options options;
    options.flushInterval = std::chrono::hours(1);  // the writer writes only on flush()
    auto store = openStore(options);
    MakerLog log;
    const StoreResult result = store->store(groupMessage(1, 1), log.maker(text));
    const std::vector<StoredMessage> history =
        store->chatHistory(kGroupTarget, 1, MessageStore::kLatest, 5);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].segments, text);
    ASSERT_TRUE(store->find(result.id).has_value());
    EXPECT_EQ(store->find(result.id)->segments, text);
    EXPECT_EQ(store->findGroupMessage(1, 1)->segments, text);
    store->flush();
    EXPECT_EQ(log.count(), 1);
    store.reset();
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE segments = '" + text + "'"), 1);
  }
  fs::remove_all(path_.parent_path());
  {
    SCOPED_TRACE("nobody asks first");
    MessageStore::Options options;
    options.flushInterval = std::chrono::milliseconds(5);
    auto store = openStore(options);
    MakerLog log;
    const StoreResult result = store->store(groupMessage(1, 1), log.maker(text));
    ASSERT_TRUE(waitFor([&] { return log.count() == 1; }));
    {
      std::lock_guard lock(log.mutex);
      EXPECT_EQ(log.thread, "message-store");
    }
    EXPECT_EQ(store->find(result.id)->segments, text);
    EXPECT_EQ(log.count(), 1);
  }
  fs::remove_all(path_.parent_path());
  {
    SCOPED_TRACE("a message stored again");
    auto store = openStore();
    MakerLog log;
    StoredMessage withSegments = groupMessage(1, 1);
    StoredMessage withoutSegments = groupMessage(1, 2);
    withoutSegments.segments.clear();  // as a recall of a message never seen stores it
    store->store(withSegments);
    const std::int32_t filled = store->store(withoutSegments).id;
    EXPECT_TRUE(store->store(groupMessage(1, 1), log.maker(text)).known);
    store->flush();
    EXPECT_EQ(log.count(), 0) << "made for a row that has its segments";
    EXPECT_TRUE(store->store(groupMessage(1, 2), log.maker(text)).known);
    EXPECT_EQ(store->find(filled)->segments, text);
    store.reset();
    EXPECT_EQ(log.count(), 1);
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE segments = '" + text + "'"), 1);
  }
  fs::remove_all(path_.parent_path());
  {
    SCOPED_TRACE("made by a plain function from its source");
    static std::atomic<int> made{0};
    MessageStore::SegmentsFromSource fromSource = [](std::string_view source) {
      ++made;
      return R"([{"type":"text","data":{"text":")" + std::string(source) + "\"}}]";
    };
    MessageStore::Options options;
    options.flushInterval = std::chrono::hours(1);
    auto store = openStore(options);
    StoredMessage message = groupMessage(1, 1);  // its own segments are not what is stored
    const StoreResult first = store->store(message, "made", fromSource);
    const StoreResult second = store->store(groupMessage(1, 2), "other", fromSource);
    EXPECT_EQ(store->find(first.id)->segments, text);
    store->flush();
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(store->find(first.id)->segments, text);
    store.reset();
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE segments = '" + text + "'"), 1);
    EXPECT_EQ(sqlOnFile("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(second.id) +
                        " AND segments LIKE '%\"other\"%'"),
              1);
  }
}

}  // namespace
}  // namespace bridge

#include "store/message_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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
  sqlOnFile("UPDATE meta SET value = " + std::to_string(MessageStore::kMaxId - 1) +
            " WHERE key = 'next_id'");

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
  store->flush();
  EXPECT_EQ(sqlOnFile("SELECT msg_random FROM messages WHERE id = " + std::to_string(replyId)),
            4242);
  EXPECT_EQ(store->size(), MessageStore::kKeptMessages + 101);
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

}  // namespace
}  // namespace bridge

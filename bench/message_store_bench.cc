// The message store on a file in the temporary folder: a store per message as the event path
// makes it (new group messages, unhurried and as fast as they come; the echo of an own send
// filling in what its reply lacked, with MsgSeq and without), a look-up by id in 100,000 entries,
// the memory the store adds while it takes 100,000 messages (resident set from /proc/self/statm,
// before opening and after the last store), a burst of 1,000,000 messages: the resident set of
// the store at rest, at its peak and once the writer has caught up, with the cost of each store()
// during the burst; and a chat's history in a full store of 1,000,000 messages: the newest
// (memory and the file), a page deep in the file, a chat with few messages; and the one-time
// opening of a file of the first schema that size, which gives every row its position; and the
// CPU the store's own thread spends per message at a steady 20,000 messages a second: new
// messages, messages into a store at its bound of entries, messages already past the maximum age.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "message/segments.h"
#include "store/message_store.h"

namespace {

namespace fs = std::filesystem;

// A folder for one benchmark's database, removed with it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "message_store_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path database() const { return path_ / "data" / "messages.db"; }

 private:
  fs::path path_;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bridge::StoredMessage groupMessage(std::int64_t seq) {
  bridge::StoredMessage m;
  m.kind = bridge::kGroupTarget;
  m.group = 100000 + seq % 50;
  m.sender = 20000 + seq % 300;
  m.senderNickname = "\xE5\xB0\x8F\xE6\x98\x8E";  // 小明
  m.msgSeq = seq;
  m.msgRandom = 1000000 + seq;
  m.msgTime = unixNow();
  m.msgUid = 72057594738398933 + seq;
  m.segments = R"([{"type":"text","data":{"text":"今天晚上开会 at 8pm, room 302 😀 "}},)"
               R"({"type":"at","data":{"qq":"12345"}}])";
  return m;
}

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB; -1 when it cannot be read.
double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtod(line.c_str() + length + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// Starts the peak (VmHWM) over from the resident set now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The time the store's thread ("message-store") has run so far, in seconds, from the first field
// of its /proc/self/task/TID/schedstat (nanoseconds on a CPU); 0 when it is not found.
double storeThreadSeconds() {
  double seconds = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + task->d_name;
      std::string comm;
      std::getline(std::ifstream(dir + "/comm"), comm);
      if (comm != "message-store") continue;
      double ns = 0;
      std::ifstream(dir + "/schedstat") >> ns;
      seconds += ns / 1e9;
    }
    ::closedir(tasks);
  }
  return seconds;
}

// The CPU time of the calling thread, in seconds.
double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 1,000,000 new group messages stored as fast as one thread can, then left to the store's own
// thread. idle_MB: the process with the store open and at rest; peak_MB: the highest resident
// set from the burst's start; after_MB: once the writer has written the burst and the
// resident set has settled (at most 20 s).
void BM_BurstOfAMillionMessages(benchmark::State& state) {
  constexpr int kBurst = 1000000;
  for (auto _ : state) {
    TempFolder folder;
    bridge::MessageStore store;
    if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double idle = statusMiB("VmRSS");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kBurst; ++i) benchmark::DoNotOptimize(store.store(groupMessage(i)));
    const auto stored = std::chrono::steady_clock::now();
    // Settled: three readings half a second apart within 0.1 MiB of each other.
    double last = statusMiB("VmRSS");
    for (int steady = 0, round = 0; steady < 3 && round < 40; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = statusMiB("VmRSS");
      steady = std::abs(now - last) < 0.1 ? steady + 1 : 0;
      last = now;
    }
    state.counters["idle_MB"] = idle;
    state.counters["peak_MB"] = statusMiB("VmHWM");
    state.counters["after_MB"] = last;
    state.counters["store_ns"] =
        std::chrono::duration<double, std::nano>(stored - start).count() / kBurst;
    state.counters["entries"] = static_cast<double>(store.size());
  }
}
BENCHMARK(BM_BurstOfAMillionMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

// store() alone, as the event path pays for it at any rate the file keeps up with: every 1,000
// messages the clock stops while flush() writes them, so the queue never fills up.
void BM_StoreNewMessageUnhurried(benchmark::State& state) {
  TempFolder folder;
  bridge::MessageStore store;
  if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
  std::int64_t seq = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.store(groupMessage(seq++)));
    if (seq % 1000 == 0) {
      state.PauseTiming();
      store.flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreNewMessageUnhurried);

// New messages as fast as one thread stores them: once the writer falls behind, as fast as it
// writes them.
void BM_StoreNewMessage(benchmark::State& state) {
  TempFolder folder;
  bridge::MessageStore store;
  if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
  std::int64_t seq = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.store(groupMessage(seq++)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreNewMessage);

// The store's thread's CPU per message (writer_us), and the storing thread's (caller_us: the
// message and its segments' function made, and store()), at 20,000 messages a second for 5 s, as
// the event path stores them (segments made on the store's thread): 0, new messages into a store
// below its bounds; 1, into a store at its bound of 100,000 entries; 2, messages whose MsgTime
// is already past the maximum age (as event_forwarding's events are).
void BM_StoreThreadCpuPerMessage(benchmark::State& state) {
  constexpr int kRate = 20000;
  constexpr int kSeconds = 5;
  constexpr int kPerSlice = kRate / 100;  // every 10 ms
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempFolder folder;
    bridge::MessageStore::Options options;
    if (mode == 1) options.maxEntries = 100000;
    bridge::MessageStore store(options);
    if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
    std::int64_t seq = 1;
    if (mode == 1) {
      for (; seq <= options.maxEntries + 1000; ++seq) store.store(groupMessage(seq));
      store.prune();
    }
    const std::vector<bridge::MessageSegment> segments = {
        bridge::textSegment("\xBD\xF1\xCC\xEC\xCD\xED\xC9\xCF at 8pm, room 302 \\ud83d\\ude00 "),
        {"at", {{"qq", "12345"}}}};
    const double before = storeThreadSeconds();
    const double callerBefore = threadSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int slice = 0; slice < kSeconds * 100; ++slice) {
      for (int i = 0; i < kPerSlice; ++i, ++seq) {
        bridge::StoredMessage m = groupMessage(seq);
        if (mode == 2) m.msgTime = 1700000000;
        benchmark::DoNotOptimize(
            store.store(m, [segments] { return bridge::segmentArrayText(segments); }));
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    // Two ticks: the writer has written the last of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["writer_us"] = (storeThreadSeconds() - before) * 1e6 / (kRate * kSeconds);
    state.counters["caller_us"] = (threadSeconds() - callerBefore) * 1e6 / (kRate * kSeconds);
    state.counters["entries"] = static_cast<double>(store.size());
  }
}
BENCHMARK(BM_StoreThreadCpuPerMessage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// An own send stored from OPQ's reply, then its echo, which fills in MsgRandom and MsgUid.
void BM_StoreSendThenEcho(benchmark::State& state) {
  TempFolder folder;
  bridge::MessageStore store;
  if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
  std::int64_t seq = 1;
  for (auto _ : state) {
    bridge::StoredMessage echo = groupMessage(seq++);
    echo.own = true;
    bridge::StoredMessage reply = echo;
    reply.msgRandom = 0;
    reply.msgUid = 0;
    benchmark::DoNotOptimize(store.store(reply));
    benchmark::DoNotOptimize(store.store(echo));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_StoreSendThenEcho);

// A friend send OPQ answered without MsgSeq ({"MsgSeq":0,"MsgTime":…}), then its echo, which
// is matched to it by peer and time (many sends to one friend within the same seconds).
void BM_StoreUnnumberedFriendSendThenEcho(benchmark::State& state) {
  TempFolder folder;
  bridge::MessageStore store;
  if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
  std::int64_t random = 1;
  for (auto _ : state) {
    bridge::StoredMessage reply;
    reply.kind = bridge::kPrivateTarget;
    reply.peer = 30000 + random % 5;
    reply.sender = 10000;
    reply.msgTime = unixNow();
    reply.own = true;
    reply.segments = R"([{"type":"text","data":{"text":"ok )" + std::to_string(random) + "\"}}]";
    bridge::StoredMessage echo = reply;
    echo.msgRandom = 1000000 + random++;
    echo.msgUid = 72057594738398933 + random;
    benchmark::DoNotOptimize(store.store(reply));
    benchmark::DoNotOptimize(store.store(echo));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_StoreUnnumberedFriendSendThenEcho);

void BM_FindById(benchmark::State& state) {
  TempFolder folder;
  bridge::MessageStore store;
  if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
  constexpr int kEntries = 100000;
  for (int i = 1; i <= kEntries; ++i) store.store(groupMessage(i));
  store.flush();
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> ids(1, kEntries);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.find(ids(random)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindById);

void BM_MemoryFor100kMessages(benchmark::State& state) {
  for (auto _ : state) {
    TempFolder folder;
    const long before = residentBytes();
    bridge::MessageStore store;
    if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
    for (int i = 1; i <= 100000; ++i) store.store(groupMessage(i));
    store.flush();
    const long after = residentBytes();
    state.counters["rss_added_MB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    std::error_code ec;
    const auto wal = fs::file_size(folder.database().string() + "-wal", ec);
    state.counters["disk_MB"] =
        static_cast<double>(fs::file_size(folder.database(), ec) + (ec ? 0 : wal)) /
        (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_MemoryFor100kMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

// A store as full as its bounds let it be: 1,000,000 group messages over 50 groups, and a friend
// with one message in every 10,000. Made once, on the first history benchmark, and kept open.
constexpr int kFullStore = 1000000;
constexpr std::int64_t kFewFriend = 40000;

struct FullStore {
  TempFolder folder;
  bridge::MessageStore store;
  std::int32_t deepId = 0;  // a message of group 100000 a tenth of the way in
};

FullStore& fullStore() {
  static FullStore* full = [] {
    auto* made = new FullStore;
    if (!made->store.open(made->folder.database()).persistent) return made;
    for (int i = 1; i <= kFullStore; ++i) {
      bridge::StoredMessage m = groupMessage(i);
      if (i % 10000 == 0) {
        m.kind = bridge::kPrivateTarget;
        m.group = 0;
        m.peer = kFewFriend;
        m.sender = kFewFriend;
      }
      const std::int32_t id = made->store.store(m).id;
      if (i == kFullStore / 10 + 50) made->deepId = id;  // seq % 50 == 0: group 100000
    }
    made->store.flush();
    return made;
  }();
  return *full;
}

void historyBenchmark(benchmark::State& state, bridge::TargetType kind, std::int64_t chat,
                      bool deep) {
  FullStore& full = fullStore();
  if (full.store.size() != kFullStore) {
    state.SkipWithError("the store did not take 1,000,000 messages");
    return;
  }
  const std::int64_t before =
      deep ? full.store.find(full.deepId)->position : bridge::MessageStore::kLatest;
  const size_t count = static_cast<size_t>(state.range(0));
  size_t got = 0;
  for (auto _ : state) {
    std::vector<bridge::StoredMessage> history = full.store.chatHistory(kind, chat, before, count);
    got = history.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["messages"] = static_cast<double>(got);
  state.SetItemsProcessed(state.iterations());
}

void BM_HistoryNewestOfAGroupIn1M(benchmark::State& state) {
  historyBenchmark(state, bridge::kGroupTarget, 100000, false);
}
BENCHMARK(BM_HistoryNewestOfAGroupIn1M)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_HistoryDeepInTheFileIn1M(benchmark::State& state) {
  historyBenchmark(state, bridge::kGroupTarget, 100000, true);
}
BENCHMARK(BM_HistoryDeepInTheFileIn1M)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_HistoryOfAFriendWithFewMessagesIn1M(benchmark::State& state) {
  historyBenchmark(state, bridge::kPrivateTarget, kFewFriend, false);
}
BENCHMARK(BM_HistoryOfAFriendWithFewMessagesIn1M)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

// A file of the first schema with 1,000,000 rows, opened: the rows take their positions and the
// history indexes are built, once.
void BM_OpenFirstSchemaFileOf1M(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder folder;
    {
      bridge::MessageStore store;
      if (!store.open(folder.database()).persistent) state.SkipWithError("store not on its file");
      for (int i = 1; i <= kFullStore; ++i) store.store(groupMessage(i));
    }
    sqlite3* db = nullptr;
    sqlite3_open(folder.database().c_str(), &db);
    const int rc =
        sqlite3_exec(db,
                     "DROP INDEX group_history; DROP INDEX private_history;"
                     "ALTER TABLE messages DROP COLUMN position; PRAGMA user_version = 1;"
                     "VACUUM;",
                     nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) state.SkipWithError("cannot make a file of the first schema");
    state.ResumeTiming();
    bridge::MessageStore store;
    benchmark::DoNotOptimize(store.open(folder.database()).persistent);
    state.PauseTiming();
    store.close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFirstSchemaFileOf1M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

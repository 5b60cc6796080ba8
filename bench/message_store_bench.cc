// The message store on a file in the temporary folder: a store per message as the event path
// makes it (new group messages; the echo of an own send filling in what its reply lacked, with
// MsgSeq and without), a look-up by id in 100,000 entries, and the memory the store adds while
// it takes 100,000 messages (resident set from /proc/self/statm, before opening and after the
// last store).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();

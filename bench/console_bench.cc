// What the console costs the event path: one event's console line handed to the console writer
// (which writes to /dev/null, so the output never holds it up), and the event intake with its
// lines going to the console writer beside the same intake with its lines thrown away. Time is
// the calling thread's; the counters are the whole process's context switches (the writer's
// wake-ups among them) per line or per event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/console_log.h"
#include "events/intake.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace {

using namespace bridge;

struct Switches {
  int64_t voluntary, involuntary;
};

Switches contextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// Context switches per iteration from `before` on, as counters: "waits" (a thread blocked, the
// writer waiting for lines among them) and "preempted" (a busy thread descheduled).
void countSwitches(benchmark::State& state, Switches before) {
  const Switches now = contextSwitches();
  state.counters["waits"] = benchmark::Counter(
      static_cast<double>(now.voluntary - before.voluntary), benchmark::Counter::kAvgIterations);
  state.counters["preempted"] =
      benchmark::Counter(static_cast<double>(now.involuntary - before.involuntary),
                         benchmark::Counter::kAvgIterations);
}

// The group message of bench/event_forwarding, as local text, with MsgSeq `seq`.
std::string groupMessage(int64_t seq) {
  return utf8ToLocalEscaped(
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
      std::to_string(seq) +
      R"(,"MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001,)"
      R"("GroupInfo":{"GroupCard":"alice-card","GroupCode":20002,"GroupInfoSeq":1,)"
      R"("GroupLevel":0,"GroupRank":0,"GroupType":0,"GroupName":"测试群"}},"MsgBody":)"
      R"({"SubMsgType":0,"Content":"@cat 你好 hello world 这是一条测试消息 [表情14]",)"
      R"("AtUinLists":[{"Uin":10001,"Nick":"cat"}],"Images":null}}}})");
}

// The OneBot event of that message as the intake logs it (local text).
const std::string& wireJson() {
  static const std::string json = utf8ToLocalEscaped(
      R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
      R"("sub_type":"normal","message_id":1,"user_id":30003,"group_id":20002,)"
      R"("anonymous":null,"message":"[CQ:at,qq=10001] 你好 hello world 这是一条测试消息 )"
      R"([CQ:face,id=14]","raw_message":"[CQ:at,qq=10001] 你好 hello world 这是一条测试消息 )"
      R"([CQ:face,id=14]","font":0,"sender":{"user_id":30003,"nickname":"alice",)"
      R"("sex":"unknown","age":0,"card":"alice-card","area":"","level":"","role":"member",)"
      R"("title":""}})");
  return json;
}

int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Other work of the event path: about 5 µs of the calling thread, the time the intake takes for
// an event, so the writer has drained and waits when the next line comes.
void otherWork() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Each iteration: the other work, and one "转到onebot格式:" line handed to the writer: as a
// text made on the event path (arg 1), or sharing the event's JSON text (arg 2), as the intake
// hands it over; arg 0 is the other work alone. The difference is one line's cost. "batches"
// counts the writer's batches (each at most one wake-up) per iteration.
void BM_ConsoleEventLine(benchmark::State& state) {
  static const std::string kTranslated = utf8ToLocalEscaped("转到onebot格式:");
  const int64_t form = state.range(0);
  const auto shared = std::make_shared<const std::string>(wireJson());
  ConsoleQueue queue(devNull(), ConsoleQueue::kDefaultQueuedBytes);
  const Switches before = contextSwitches();
  for (auto _ : state) {
    otherWork();
    if (form == 1) queue.push(ConsoleLine(LogLevel::kInfo, kTranslated + wireJson()));
    if (form == 2) queue.push(ConsoleLine(LogLevel::kInfo, kTranslated, shared));
  }
  queue.flush(std::chrono::seconds(10));
  countSwitches(state, before);
  state.counters["batches"] = benchmark::Counter(static_cast<double>(queue.batchesWritten()),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConsoleEventLine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The intake on one group message, its console lines to the writer (arg 1), to a writer at
// --log-level=warn (arg 2), or thrown away unmade (arg 0).
void BM_IntakeConsole(benchmark::State& state) {
  const bool toConsole = state.range(0) != 0;
  MessageStore::Options options;
  options.clock = [] { return int64_t{1700001000}; };
  MessageStore store(options);
  store.open("");
  MemberCache members;
  OpqMember sender;
  sender.uin = 30003;
  sender.uid = "u_3";
  sender.memberFlag = 2;
  members.storeGroup(20002, {sender});
  FakeOpqClient opq;
  ConsoleQueue queue(devNull(), ConsoleQueue::kDefaultQueuedBytes);
  if (state.range(0) == 2) queue.setLevel(LogLevel::kWarn);
  int64_t forwarded = 0;
  IntakeServices services;
  services.botQq = "10000";
  services.forward = [&](std::string_view json) { forwarded += static_cast<int64_t>(json.size()); };
  if (toConsole) {
    services.log = [&](ConsoleLine line) { queue.push(std::move(line)); };
    services.shows = [&](LogLevel level) { return queue.shows(level); };
  } else {
    services.log = [](ConsoleLine line) { benchmark::DoNotOptimize(line.size()); };
  }
  services.store = [&] { return &store; };
  services.members = &members;
  services.opq = &opq;
  EventIntake intake(std::move(services));
  const std::string first = groupMessage(1000000);
  const size_t seqAt = first.find("1000000");
  std::string event = first;
  int64_t seq = 1000000;
  const Switches before = contextSwitches();
  for (auto _ : state) {
    event.replace(seqAt, 7, std::to_string(++seq % 9000000 + 1000000));
    intake.handle(event);
  }
  queue.flush(std::chrono::seconds(10));
  countSwitches(state, before);
  benchmark::DoNotOptimize(forwarded);
}
BENCHMARK(BM_IntakeConsole)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

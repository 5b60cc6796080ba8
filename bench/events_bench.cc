// The event intake in-process, per event: parse, dispatch, translate and store one OPQ event,
// with forwarding and the console replaced by no-ops (its lines are handed over unmade, as the
// console writer puts them together on its own thread; console_bench has their cost). The pieces
// are measured too: reading the OPQ message, writing the OneBot event, the segment array the
// store keeps.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/bridge_settings.h"
#include "events/intake.h"
#include "message/message_event.h"
#include "opq/opq_message.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace {

using namespace bridge;

// The group message of bench/event_forwarding, as OPQ sends it (UTF-8), with MsgSeq `seq`.
std::string groupFrame(int64_t seq) {
  return std::string(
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

// The same as local text.
std::string groupMessage(int64_t seq) { return utf8JsonToLocal(groupFrame(seq)); }

// `onFile`: the store on a file in the temporary folder, which soon holds more than memory keeps;
// else in memory. `frames`: each event handed in as OPQ's frame (handleFrame), else as its local
// text (handle).
void intakeRun(benchmark::State& state, MessageFormat format, bool onFile = false,
               bool frames = false) {
  // The events' own time, so the store keeps what it is given.
  MessageStore::Options options;
  options.clock = [] { return int64_t{1700001000}; };
  MessageStore store(options);
  std::string folder;
  if (onFile) {
    folder = (std::filesystem::temp_directory_path() / "events_bench.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) state.SkipWithError("no temporary folder");
    if (!store.open(std::filesystem::path(folder) / "messages.db").persistent) {
      state.SkipWithError("store not on its file");
    }
  } else {
    store.open("");
  }
  MemberCache members;
  OpqMember sender;
  sender.uin = 30003;
  sender.uid = "u_3";
  sender.memberFlag = 2;
  members.storeGroup(20002, {sender});
  FakeOpqClient opq;
  int64_t forwarded = 0;
  IntakeServices services;
  services.botQq = "10000";
  services.messageFormat = format;
  services.forward = [&](std::string_view json) { forwarded += static_cast<int64_t>(json.size()); };
  services.log = [](ConsoleLine line) { benchmark::DoNotOptimize(line.size()); };
  services.store = [&] { return &store; };
  services.members = &members;
  services.opq = &opq;
  EventIntake intake(std::move(services));
  // A new message each time (the store inserts); the text differs only in its MsgSeq digits.
  const std::string first = frames ? groupFrame(1000000) : groupMessage(1000000);
  const size_t seqAt = first.find("1000000");
  std::string event = first;
  int64_t seq = 1000000;
  for (auto _ : state) {
    event.replace(seqAt, 7, std::to_string(++seq % 9000000 + 1000000));
    frames ? intake.handleFrame(event) : intake.handle(event);
  }
  benchmark::DoNotOptimize(forwarded);
  store.close();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

void BM_IntakeGroupMessageString(benchmark::State& state) {
  intakeRun(state, MessageFormat::kString);
}
BENCHMARK(BM_IntakeGroupMessageString)->Unit(benchmark::kMicrosecond);

void BM_IntakeGroupFrameString(benchmark::State& state) {
  intakeRun(state, MessageFormat::kString, false, true);
}
BENCHMARK(BM_IntakeGroupFrameString)->Unit(benchmark::kMicrosecond);

void BM_IntakeGroupMessageArray(benchmark::State& state) {
  intakeRun(state, MessageFormat::kArray);
}
BENCHMARK(BM_IntakeGroupMessageArray)->Unit(benchmark::kMicrosecond);

void BM_IntakeGroupMessageStringOnFile(benchmark::State& state) {
  intakeRun(state, MessageFormat::kString, true);
}
BENCHMARK(BM_IntakeGroupMessageStringOnFile)->Unit(benchmark::kMicrosecond);

void BM_ReadOpqMessage(benchmark::State& state) {
  JsonDocument event;
  event.parse(groupMessage(1));
  for (auto _ : state) benchmark::DoNotOptimize(readOpqMessage(event, "10000", kGroupTarget));
}
BENCHMARK(BM_ReadOpqMessage)->Unit(benchmark::kMicrosecond);

void BM_ParseEvent(benchmark::State& state) {
  const std::string text = groupMessage(1);
  for (auto _ : state) {
    JsonDocument event;
    benchmark::DoNotOptimize(event.parse(text));
  }
}
BENCHMARK(BM_ParseEvent)->Unit(benchmark::kMicrosecond);

void BM_MessageEventJson(benchmark::State& state) {
  JsonDocument event;
  event.parse(groupMessage(1));
  const OpqMessage message = readOpqMessage(event, "10000", kGroupTarget);
  const std::string cq = cqCodeText(message.segments);
  MessageEventFacts facts;
  facts.messageId = 7;
  facts.selfId = 10000;
  facts.now = 1700000000;
  for (auto _ : state) benchmark::DoNotOptimize(messageEventJson(message, cq, facts));
}
BENCHMARK(BM_MessageEventJson)->Unit(benchmark::kMicrosecond);

// The intake's store step alone: one new group message per iteration.
void BM_StoreGroupMessage(benchmark::State& state) {
  MessageStore::Options options;
  options.clock = [] { return int64_t{1700001000}; };
  MessageStore store(options);
  store.open("");
  StoredMessage message;
  message.kind = kGroupTarget;
  message.group = 20002;
  message.sender = 30003;
  message.msgTime = 1700000000;
  message.segments = R"([{"type":"text","data":{"text":"hello"}}])";
  int64_t seq = 0;
  for (auto _ : state) {
    message.msgSeq = ++seq;
    benchmark::DoNotOptimize(store.store(message));
  }
}
BENCHMARK(BM_StoreGroupMessage)->Unit(benchmark::kMicrosecond);

void BM_SegmentArrayText(benchmark::State& state) {
  JsonDocument event;
  event.parse(groupMessage(1));
  const OpqMessage message = readOpqMessage(event, "10000", kGroupTarget);
  for (auto _ : state) benchmark::DoNotOptimize(segmentArrayText(message.segments));
}
BENCHMARK(BM_SegmentArrayText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

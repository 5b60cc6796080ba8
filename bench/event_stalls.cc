// event_stalls: what a look-up OPQ never answers and one very large event cost the real bridge
// process, between the tests' fake OPQ and fake OneBot application on 127.0.0.1 (a plain
// program, not Google Benchmark: it times a whole process).
//
//   event_stalls [BRIDGE_BINARY] [--messages=N] [--big-event-bytes=N]
//
// 1. A stalled look-up: a member joins group 20002, let in by an admin whose Uid OPQ never
//    answers QueryUinByUid for; then N messages of two other groups are pushed as fast as the link
//    takes them, each carrying its push time. Printed: how many reached the application within 40
//    s, the p50 / p99 / largest push-to-arrival latency, when the join notice came, the bridge's
//    peak RSS.
// 2. A large event (a fresh bridge): one group message whose Content holds N bytes of text.
//    Printed: the size of the frame the application got (or that none came), the bridge's RSS
//    before, its peak, and its RSS 3 s after the event.
// --messages=0 or --big-event-bytes=0 skips that part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"

namespace {

using namespace bridge::fakes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kStamp = "#t=";

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A line of /proc/PID/status ("VmRSS", "VmHWM") in MiB; -1 when it cannot be read.
double statusMiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

std::string groupMessage(std::string_view group, int64_t seq, std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":)" +
         std::string(group) +
         R"(,"ToUin":10000,"FromType":2,"SenderUin":30003,"SenderNick":"alice","MsgType":82,)"
         R"("C2cCmd":0,"MsgSeq":)" +
         std::to_string(seq) +
         R"(,"MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001,)"
         R"("GroupInfo":{"GroupCard":"alice-card","GroupCode":)" +
         std::string(group) + R"(,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

const std::string kJoin =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
    R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"MsgType":33,)"
    R"("MsgTime":1700000500},"MsgBody":null,"Event":{"Uid":"u_joiner","AdminUid":"u_silent"}}}})";

struct Bridge {
  FakeOpq opq;
  FakeOneBot onebot;
  std::optional<BridgeProcess> process;

  bool start(const std::string& binary) {
    process.emplace(BridgeLaunch{binary, {opq.portText(), onebot.url(), std::string(kBotQq)}});
    return process->started() && onebot.waitForConnection(30s) &&
           onebot.nextFrameContaining(R"("sub_type": "connect")", 30s) &&
           opq.waitForConnection(30s);
  }
  void stop() {
    process->closeStdin();
    process->waitExit(20s);
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[at];
}

void stalledLookUp(const std::string& binary, int messages) {
  Bridge bridge;
  bridge.opq.setHandler([](const RecordedRequest& request) {
    bridge::sim::HttpReply reply;
    reply.body = std::string(FakeOpq::kDefaultReply);
    if (FakeOpq::cgiCmdOf(request) != "QueryUinByUid") return reply;
    // The member is known to OPQ; the admin who let them in is the look-up it never answers.
    if (request.body.find("u_silent") != std::string::npos) {
      reply.hang = true;
    } else {
      reply.body = R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":[{"Uin":40004,)"
                   R"("Uid":"u_joiner","Nick":"newbie"}]})";
    }
    return reply;
  });
  if (!bridge.start(binary)) {
    std::printf("stall: the bridge did not start\n");
    return;
  }
  const Clock::time_point start = Clock::now();
  bridge.opq.push(kJoin);
  for (int i = 0; i < messages; ++i) {
    bridge.opq.push(
        groupMessage(i % 2 == 0 ? "20003" : "20004", 10000 + i,
                     "m" + std::to_string(i) + std::string(kStamp) + std::to_string(nowNanos())));
  }
  std::vector<double> latencies;  // ms
  int within40s = 0;
  std::optional<double> joinAfter;  // s
  const Clock::time_point deadline = start + 120s;
  while ((static_cast<int>(latencies.size()) < messages || !joinAfter) && Clock::now() < deadline) {
    const std::optional<std::string> frame = bridge.onebot.nextFrame(5s);
    if (!frame) continue;
    const int64_t arrived = nowNanos();
    if (frame->find(R"("notice_type":"group_increase")") != std::string::npos) {
      joinAfter = std::chrono::duration<double>(Clock::now() - start).count();
      continue;
    }
    const size_t stamp = frame->find(kStamp);
    if (stamp == std::string::npos) continue;
    const int64_t pushed = std::strtoll(frame->c_str() + stamp + kStamp.size(), nullptr, 10);
    latencies.push_back(static_cast<double>(arrived - pushed) / 1e6);
    if (arrived - pushed <= int64_t{40} * 1000 * 1000 * 1000) ++within40s;
  }
  std::printf(
      "stall: %d messages during a QueryUinByUid OPQ never answers: %zu arrived, %d within 40 s; "
      "latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; join notice %s%.1f s; peak RSS %.1f MiB\n",
      messages, latencies.size(), within40s, percentile(latencies, 0.5),
      percentile(latencies, 0.99),
      latencies.empty() ? -1.0 : *std::max_element(latencies.begin(), latencies.end()),
      joinAfter ? "after " : "not seen, > ", joinAfter.value_or(120.0),
      statusMiB(bridge.process->pid(), "VmHWM"));
  bridge.stop();
}

void largeEvent(const std::string& binary, size_t bytes) {
  Bridge bridge;
  if (!bridge.start(binary)) {
    std::printf("large event: the bridge did not start\n");
    return;
  }
  const pid_t pid = bridge.process->pid();
  // A first ordinary message, so that what every event needs is in place before measuring.
  bridge.opq.push(groupMessage("20003", 1, "warm-up"));
  bridge.onebot.nextFrameContaining("warm-up", 10s);
  const double before = statusMiB(pid, "VmRSS");
  std::string content(bytes, 'x');
  bridge.opq.push(groupMessage("20003", 2, content));
  content.clear();
  content.shrink_to_fit();
  // The event, or the marker after it when the event was not sent.
  bridge.opq.push(groupMessage("20003", 3, "marker"));
  size_t frameBytes = 0;
  for (const Clock::time_point deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    const std::optional<std::string> frame = bridge.onebot.nextFrame(5s);
    if (!frame) continue;
    if (frame->find("xxxxxxxx") != std::string::npos) frameBytes = frame->size();
    if (frame->find("marker") != std::string::npos) break;
  }
  std::this_thread::sleep_for(3s);
  std::printf(
      "large event: Content of %zu bytes: %s%zu bytes; RSS before %.1f MiB, peak %.1f MiB, "
      "3 s after %.1f MiB\n",
      bytes, frameBytes > 0 ? "forwarded as a frame of " : "not forwarded, ", frameBytes, before,
      statusMiB(pid, "VmHWM"), statusMiB(pid, "VmRSS"));
  bridge.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = BRIDGE_BINARY_PATH;
  int messages = 10000;
  size_t bigEventBytes = size_t{8} << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--messages=")) {
      messages = std::atoi(argv[i] + 11);
    } else if (arg.starts_with("--big-event-bytes=")) {
      bigEventBytes = std::strtoull(argv[i] + 18, nullptr, 10);
    } else {
      binary = std::string(arg);
    }
  }
  if (messages > 0) stalledLookUp(binary, messages);
  if (bigEventBytes > 0) largeEvent(binary, bigEventBytes);
  return 0;
}

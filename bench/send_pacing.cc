// send_pacing: how closely the real bridge holds [rate_limit]'s pace, measured where it matters,
// at OPQ (the tests' fake OPQ on 127.0.0.1 stamps each send as it has read it whole; a plain
// program, not Google Benchmark: it times a whole process).
//
//   send_pacing [BRIDGE_BINARY] [--seconds=S]
//
// For each (frequency, bucket) below, a fresh bridge with [rate_limit] enabled gets, at once,
// as many send_group_msg frames as S seconds of the rate plus the burst, spread over four
// groups. With a_0 the first send OPQ got and T the interval, the n-th send (n from 0, in the
// order OPQ got them) is due at a_0 + max(0, n - bucket + 1) T; printed per set-up: the lateness
// of each past the burst against that schedule (p50, p99, largest; none can be early by more
// than the first send's own delay), the mean interval over the paced ones against T (the rate's
// error), and any send earlier than its due time by more than 1 ms (which would be a fault).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

struct SetUp {
  double frequency;
  int bucket;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

void measure(const std::string& binary, const SetUp& setUp, double seconds) {
  FakeOpq opq;
  FakeOneBot onebot;
  opq.setReply("MessageSvc.PbSendMsg",
               R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":5,"MsgTime":)" +
                   std::to_string(std::time(nullptr)) + "}}");
  TempDirectory dir;
  const std::string config = dir.path() + "/bridge.toml";
  std::ofstream(config) << "[opq]\nport = " << opq.portText() << "\nqq = 10000\n\n"
                        << "[rate_limit]\nenabled = true\nfrequency = " << setUp.frequency
                        << "\nbucket = " << setUp.bucket << "\nqueue = 100000\n\n"
                        << "[[ws_reverse]]\nurl = \"" << onebot.url() << "\"\n";
  BridgeProcess bridge({binary, {"--config", config}, {}});
  if (!onebot.waitForConnection(30s) || !opq.waitForConnection(30s)) {
    std::printf("frequency %g, bucket %d: the bridge did not connect\n", setUp.frequency,
                setUp.bucket);
    return;
  }
  const int sends = setUp.bucket + static_cast<int>(seconds * setUp.frequency);
  for (int i = 0; i < sends; ++i) {
    onebot.send(R"({"action":"send_group_msg","params":{"group_id":)" +
                std::to_string(91001 + i % 4) + R"(,"message":"s)" + std::to_string(i) + R"("}})");
  }
  // A benchmark may poll: the sends take the schedule's time anyway.
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 2 + 30));
  while (opq.requestsFor("MessageSvc.PbSendMsg").size() < static_cast<size_t>(sends)) {
    if (Clock::now() > deadline) {
      std::printf("frequency %g, bucket %d: not every send reached OPQ\n", setUp.frequency,
                  setUp.bucket);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<Clock::time_point> at;
  for (const RecordedRequest& r : opq.requestsFor("MessageSvc.PbSendMsg")) at.push_back(r.arrived);
  std::sort(at.begin(), at.end());
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1 / setUp.frequency));
  std::vector<double> late;
  int early = 0;
  for (int n = setUp.bucket; n < static_cast<int>(at.size()); ++n) {
    const Clock::time_point due = at[0] + interval * (n - setUp.bucket + 1);
    const double error = ms(at[n] - due);
    if (error < -1) ++early;
    late.push_back(error);
  }
  const int paced = static_cast<int>(at.size()) - setUp.bucket;
  const double meanInterval = paced > 0 ? ms(at.back() - at[setUp.bucket - 1]) / paced : 0;
  std::printf(
      "frequency %6g/s bucket %2d: %4zu sends; lateness against the schedule p50 %6.2f ms, p99 "
      "%6.2f ms, max %6.2f ms; mean interval %8.3f ms for %8.3f ms (%+.3f%%); early: %d\n",
      setUp.frequency, setUp.bucket, at.size(), percentile(late, 0.5), percentile(late, 0.99),
      late.empty() ? 0 : *std::max_element(late.begin(), late.end()), meanInterval, ms(interval),
      meanInterval > 0 ? (meanInterval / ms(interval) - 1) * 100 : 0, early);
  bridge.closeStdin();
  bridge.waitExit(30s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = BRIDGE_BINARY_PATH;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      seconds = std::atof(argv[i] + 10);
    } else {
      binary = std::string(arg);
    }
  }
  for (const SetUp& setUp :
       {SetUp{1, 5}, SetUp{2.5, 1}, SetUp{10, 5}, SetUp{50, 1}, SetUp{100, 10}, SetUp{500, 5}}) {
    measure(binary, setUp, seconds);
  }
  return 0;
}

// The cost of the action work: a send through the fake OPQ on loopback (plain text, and with a
// 1 MiB inline Base64 image that is written straight into the upload body), a 500-member page
// and a segment array through the dispatcher's path, the concurrency of the workers, and the
// memory a flood of sends to one group costs with the queue bounded and without bounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/dispatcher.h"
#include "actions/send_message.h"
#include "fakes/fake_opq.h"
#include "json/document.h"
#include "opq/libcurl_opq_client.h"
#include "opq/testing/fake_opq_client.h"

namespace bridge {
namespace {

OpqClient& opq() {
  static LibcurlOpqClient* client = [] {
    auto* s = new fakes::FakeOpq();
    s->setReply(
        "MessageSvc.PbSendMsg",
        R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":1,"MsgTime":2}})");
    s->setReply(
        "PicUp.DataUp",
        R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"FileId":1,"FileMd5":"m","FileSize":3}})");
    return new LibcurlOpqClient({.port = s->portText(), .botQq = "10000"});
  }();
  return *client;
}

// A send through the real client: segments checked, uploads and the send on loopback.
SendOutcome sendText(std::string_view cqText) {
  static MemberCache members;
  static ActionContext context{opq(), members, nullptr, "10000"};
  return sendSegments(context, {kGroupTarget, 20002}, cqTextToSegments(cqText));
}

void BM_SendPlainMessage(benchmark::State& state) {
  opq();
  const std::string message = "hello [CQ:at,qq=1] " + std::string(200, 'x') + "\r\nbye";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendText(message));
  }
}
BENCHMARK(BM_SendPlainMessage)->Unit(benchmark::kMicrosecond);

void BM_SendInlineImage(benchmark::State& state) {
  opq();
  const std::string message =
      "pic[CQ:image,file=base64://" + base64Encode(std::string(768 * 1024, '\x5a')) + "]";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendText(message));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_SendInlineImage)->Unit(benchmark::kMillisecond);

// get_group_member_list of a 500-member page from the in-memory OPQ client: the page read, the
// cache filled, the reply written.
void BM_MemberPage500(benchmark::State& state) {
  FakeOpqClient fake;
  std::string members;
  for (int i = 0; i < 500; ++i) {
    if (i) members += ",";
    members += R"({"Uin":)" + std::to_string(100000 + i) +
               R"(,"Nick":"nick","MemberFlag":3,"JoinTime":1600000000,"LastSpeakTime":1700000000,)"
               R"("Level":1,"Uid":"u_)" +
               std::to_string(i) + "\"}";
  }
  fake.setReply("GetGroupMemberLists", FakeOpqReply::data(R"({"MemberLists":[)" + members + "]}"));
  MemberCache cache;
  ActionContext context{fake, cache, nullptr, "10000"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        handleAction(context, R"({"action":"get_group_member_list","params":{"group_id":20002}})"));
  }
}
BENCHMARK(BM_MemberPage500)->Unit(benchmark::kMicrosecond);

// A send of a 20-segment array through the in-memory OPQ client: checking, joining, the request.
void BM_SendSegmentArray(benchmark::State& state) {
  std::string segments;
  for (int i = 0; i < 10; ++i) {
    if (i) segments += ",";
    segments += R"({"type":"text","data":{"text":"a [b] & c"}},)"
                R"({"type":"image","data":{"file":"https://h.example/a,b.png"}})";
  }
  const std::string frame =
      R"({"action":"send_msg","params":{"group_id":5,"message":[)" + segments + "]}}";
  FakeOpqClient fake;
  fake.setReply("PicUp.DataUp", FakeOpqReply::data(R"({"FileId":1,"FileMd5":"m","FileSize":3})"));
  MemberCache cache;
  ActionContext context{fake, cache, nullptr, "10000"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(handleAction(context, frame));
    fake.clearCalls();
  }
}
BENCHMARK(BM_SendSegmentArray)->Unit(benchmark::kMicrosecond);

// Concurrency of the dispatcher, in process against the in-memory OPQ client (whose calls block
// the worker like a real OPQ request does): 20 sends to each of 10 groups sent at once, OPQ
// taking 50 ms per send. Counter "vs_serial_per_group" is the total over 20 x 50 ms, the least
// any schedule can take while keeping each group's order.
void BM_TenGroupsTwentySendsEach(benchmark::State& state) {
  const size_t workers = static_cast<size_t>(state.range(0));
  constexpr int kGroups = 10, kPerGroup = 20;
  double ratio = 0;
  for (auto _ : state) {
    FakeOpqClient fake;
    fake.setHandler([](const FakeOpqCall& call) {
      if (call.cgiCmd == "MessageSvc.PbSendMsg") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return FakeOpqReply::data(R"({"MsgSeq":1,"MsgTime":2})");
    });
    MemberCache members;
    ActionContext context{fake, members, nullptr, "10000"};
    std::mutex mu;
    std::condition_variable done;
    int replies = 0;
    ActionDispatcher dispatcher(
        context,
        [&](std::string_view) {
          std::lock_guard lock(mu);
          if (++replies == kGroups * kPerGroup) done.notify_all();
        },
        [](LogLevel, std::string_view) {}, workers);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerGroup; ++i) {
      for (int g = 0; g < kGroups; ++g) {
        dispatcher.onFrame(R"({"action":"send_group_msg","params":{"group_id":)" +
                           std::to_string(1000 + g) + R"(,"message":"m"}})");
      }
    }
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return replies == kGroups * kPerGroup; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    ratio = seconds / (kPerGroup * 0.050);
  }
  state.counters["vs_serial_per_group"] = ratio;
}
BENCHMARK(BM_TenGroupsTwentySendsEach)
    ->Arg(4)
    ->Arg(10)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A get_group_list sent while an upload of OPQ's holds a worker (up to 5 s): the time from the
// query's frame to its reply.
void BM_QueryDuringSlowUpload(benchmark::State& state) {
  for (auto _ : state) {
    FakeOpqClient fake;
    FakeGate upload;
    fake.setHandler([&](const FakeOpqCall& call) {
      if (call.cgiCmd == "PicUp.DataUp") upload.wait();
      return FakeOpqReply::data(R"({"GroupLists":[]})");
    });
    MemberCache members;
    ActionContext context{fake, members, nullptr, "10000"};
    std::mutex mu;
    std::condition_variable answered;
    std::vector<std::string> replies;
    ActionDispatcher dispatcher(
        context,
        [&](std::string_view reply) {
          std::lock_guard lock(mu);
          replies.emplace_back(reply);
          answered.notify_all();
        },
        [](LogLevel, std::string_view) {});
    dispatcher.onFrame(
        R"({"action":"send_group_msg","params":{"group_id":5,"message":"[CQ:image,file=https://h/a.png]"}})");
    upload.waitForWaiters(1);
    const auto start = std::chrono::steady_clock::now();
    dispatcher.onFrame(R"({"action":"get_group_list","echo":"q"})");
    {
      std::unique_lock lock(mu);
      answered.wait_for(lock, std::chrono::seconds(5), [&] { return !replies.empty(); });
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    upload.open();
  }
}
BENCHMARK(BM_QueryDuringSlowUpload)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// This process's resident memory in MiB (VmRSS of /proc/self/status); -1 when unreadable.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// An application that sends range(0) sends to one group as fast as the dispatcher takes them
// while OPQ answers each in 50 ms; range(1) 1 runs with the default queue bounds, 0 with none.
// Counters: the largest growth of resident memory seen during the flood (sampled every 10,000
// frames), the same per frame, and how many were answered "busy" at once. After the flood OPQ
// answers at once, so the queue drains and the dispatcher stops cleanly.
void BM_FloodOfSendsToOneGroup(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const ActionQueueLimits limits =
      state.range(1) != 0 ? ActionQueueLimits{} : ActionQueueLimits{.total = 0, .perChat = 0};
  for (auto _ : state) {
    FakeOpqClient fake;
    std::atomic<bool> slow{true};
    fake.setHandler([&slow](const FakeOpqCall&) {
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return FakeOpqReply::data(R"({"MsgSeq":1,"MsgTime":2})");
    });
    MemberCache members;
    ActionContext context{fake, members, nullptr, "10000"};
    std::atomic<int64_t> busy{0}, replies{0};
    const double before = residentMiB();
    double peak = before;
    {
      ActionDispatcher dispatcher(
          context,
          [&](std::string_view reply) {
            ++replies;
            if (reply.find("\"busy: ") != std::string_view::npos) ++busy;
          },
          [](LogLevel, std::string_view) {}, ActionRunner::kDefaultWorkers, limits);
      const std::string head = R"({"action":"send_group_msg","params":{"group_id":20002,)"
                               R"("message":"flood message number )";
      for (int i = 0; i < frames; ++i) {
        dispatcher.onFrame(head + std::to_string(i) + R"("},"echo":)" + std::to_string(i) + "}");
        if (i % 10000 == 0) peak = std::max(peak, residentMiB());
      }
      peak = std::max(peak, residentMiB());
      slow = false;
      while (replies < frames) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dispatcher.stop(std::chrono::seconds(10));
    }
    state.counters["rss_growth_mb"] = peak - before;
    state.counters["bytes_per_frame"] = (peak - before) * 1024 * 1024 / frames;
    state.counters["busy"] = static_cast<double>(busy);
  }
}
BENCHMARK(BM_FloodOfSendsToOneGroup)
    ->Args({1000000, 1})
    ->Args({200000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bridge

BENCHMARK_MAIN();

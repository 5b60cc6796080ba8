// Cost of one OPQ call through HttpRequest on the loopback address: every call opens its own
// connection, sends the request and reads the reply, so this is the floor under each action
// that talks to OPQ. Run against the in-process HTTP recorder, which answers at once.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/http_recorder.h"
#include "opq/http_request.h"
#include "opq/opq_api.h"

namespace {

void BM_OpqPost(benchmark::State& state) {
  bridge::fakes::HttpRecorder recorder;
  const std::string url = bridge::opqCommandUrl(std::to_string(recorder.port()), "10001");
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string reply = bridge::opqPost(url, body);
    if (reply != "ok") {
      state.SkipWithError("no reply from the recorder");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// A command body, and a media upload of about a megabyte of Base64.
BENCHMARK(BM_OpqPost)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_HeaderCompletionHelpers(benchmark::State& state) {
  const std::string headers = "accept: application/json\r\ncontent-type: application/json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge::capitaliseHeaderNames(headers));
    benchmark::DoNotOptimize(bridge::urlPath("http://127.0.0.1:8086/v1/upload?qq=10001"));
  }
}
BENCHMARK(BM_HeaderCompletionHelpers);

}  // namespace

BENCHMARK_MAIN();

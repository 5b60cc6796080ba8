// The cost of the action work: a send through the fake OPQ on loopback (plain text, and with a
// 1 MiB inline Base64 image that is written straight into the upload body), one 500-member page
// read and turned into reply members, and a segment array joined into CQ-code text.
#include <benchmark/benchmark.h>

#include <string>

#include "actions/dispatcher.h"
#include "actions/group_queries.h"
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

void BM_SendPlainMessage(benchmark::State& state) {
  opq();
  const std::string message = "hello [CQ:at,qq=1] " + std::string(200, 'x') + "\r\nbye";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendOpqMessage(opq(), 2, "20002", "", message));
  }
}
BENCHMARK(BM_SendPlainMessage)->Unit(benchmark::kMicrosecond);

void BM_SendInlineImage(benchmark::State& state) {
  opq();
  const std::string message =
      "pic[CQ:image,file=base64://" + base64Encode(std::string(768 * 1024, '\x5a')) + "]";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendOpqMessage(opq(), 2, "20002", "", message));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_SendInlineImage)->Unit(benchmark::kMillisecond);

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
  for (auto _ : state) {
    OpqResult<OpqMemberPage> page = fake.memberPage(20002, "");
    JsonDocument reply;
    reply.load();
    appendMembers(page.value.members, 20002, reply);
    benchmark::DoNotOptimize(reply.toText());
  }
}
BENCHMARK(BM_MemberPage500)->Unit(benchmark::kMicrosecond);

void BM_SegmentsToCqText(benchmark::State& state) {
  std::string segments;
  for (int i = 0; i < 10; ++i) {
    if (i) segments += ",";
    segments += R"({"type":"text","data":{"text":"a [b] & c"}},)"
                R"({"type":"image","data":{"file":"https://h.example/a,b.png"}})";
  }
  JsonDocument action;
  action.parse(R"({"action":"send_msg","params":{"message":[)" + segments + "]}}");
  for (auto _ : state) benchmark::DoNotOptimize(actionMessageToCqText(action));
}
BENCHMARK(BM_SegmentsToCqText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bridge

BENCHMARK_MAIN();

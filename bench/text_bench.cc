// Throughput of the text conversions on a 1 KB chat message of Chinese, ASCII and emoji, beside
// plain iconv conversions of the same bytes in the same run. Every figure counts the bytes of
// the UTF-8 message, so the MB/s of all rows compare directly.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "core/encoding.h"
#include "json/text_templates.h"

namespace {

// About 1 KB of UTF-8: a typical group chat line repeated with a few emoji and a URL.
std::string chatMessage() {
  const std::string line =
      "\xE4\xBB\x8A\xE5\xA4\xA9\xE6\x99\x9A\xE4\xB8\x8A\xE5\xBC\x80\xE4\xBC\x9A "  // 今天晚上开会
      "at 8pm, room 302 \xF0\x9F\x98\x80 \xE8\xAF\xB7\xE5\x87\x86\xE6\x97\xB6 "  // 请准时
      "https://example.com/a?b=1 \xF0\x9F\x91\x8D\n";
  std::string message;
  while (message.size() + line.size() <= 1024) message += line;
  return message;
}

const std::string& message() {
  static const std::string text = chatMessage();
  return text;
}

const std::string& localMessage() {
  static const std::string text = bridge::utf8ToLocalEscaped(message());
  return text;
}

// The local message inside an event as the serializer writes it (each backslash doubled).
const std::string& eventJson() {
  static const std::string text = [] {
    std::string escaped;
    for (size_t i = 0; i < localMessage().size(); ++i) {
      unsigned char b = static_cast<unsigned char>(localMessage()[i]);
      if (b >= 0x81 && i + 1 < localMessage().size()) {
        escaped.append(localMessage(), i, 2);
        ++i;
      } else if (b == '\\') {
        escaped += "\\\\";
      } else if (b == '\n') {
        escaped += "\\n";
      } else {
        escaped += static_cast<char>(b);
      }
    }
    return "{\"post_type\":\"message\",\"message_type\":\"group\",\"group_id\":\"123456\","
           "\"raw_message\":\"" +
           escaped + "\",\"message\":\"" + escaped + "\"}";
  }();
  return text;
}

// An OPQ group message event around the chat message, as OPQ writes it (its encoder writes <, >
// and & as \u escapes): the frame the event intake converts.
const std::string& opqEventFrame() {
  static const std::string text = [] {
    std::string content;
    for (char c : message()) {
      if (c == '\n') {
        content += "\\n";
      } else if (c == '&') {
        content += "\\u0026";
      } else {
        content += c;
      }
    }
    return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
           R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
           R"("SenderUin":30003,"SenderNick":"\u003calice\u003e","MsgType":82,"C2cCmd":0,)"
           R"("MsgSeq":1234,"MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001,)"
           R"("GroupInfo":{"GroupCard":"alice-card","GroupCode":20002,"GroupName":"test"}},)"
           R"("MsgBody":{"SubMsgType":0,"Content":")" +
           content + R"(","AtUinLists":null,"Images":null}}}})";
  }();
  return text;
}

void countMessageBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message().size()));
}

void plainIconv(benchmark::State& state, const char* from, const char* to,
                const std::string& input) {
  iconv_t cd = iconv_open(to, from);
  std::string out(input.size() * 4, '\0');
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    benchmark::DoNotOptimize(outPtr);
  }
  iconv_close(cd);
  countMessageBytes(state);
}

void BM_IconvUtf8ToGb18030(benchmark::State& state) {
  plainIconv(state, "UTF-8", "GB18030", message());
}
BENCHMARK(BM_IconvUtf8ToGb18030);

void BM_Utf8ToLocalEscaped(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::utf8ToLocalEscaped(message()));
  countMessageBytes(state);
}
BENCHMARK(BM_Utf8ToLocalEscaped);

// The event path's first step: the whole OPQ frame to local JSON text.
void BM_OpqEventFrameToLocal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::utf8JsonToLocal(opqEventFrame()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(opqEventFrame().size()));
}
BENCHMARK(BM_OpqEventFrameToLocal);

void BM_IconvGb18030ToUtf8(benchmark::State& state) {
  plainIconv(state, "GB18030", "UTF-8", localMessage());
}
BENCHMARK(BM_IconvGb18030ToUtf8);

void BM_LocalToUtf8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::localToUtf8(localMessage()));
  countMessageBytes(state);
}
BENCHMARK(BM_LocalToUtf8);

void BM_LocalToUtf8Plain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::localToUtf8Plain(localMessage()));
  countMessageBytes(state);
}
BENCHMARK(BM_LocalToUtf8Plain);

// Most frames are ASCII JSON; this is the row that dominates the WebSocket send path.
void BM_Utf8ToLocalEscapedAscii(benchmark::State& state) {
  const std::string ascii(message().size(), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(bridge::utf8ToLocalEscaped(ascii));
  countMessageBytes(state);
}
BENCHMARK(BM_Utf8ToLocalEscapedAscii);

void BM_LocalToUtf8PlainAscii(benchmark::State& state) {
  const std::string ascii(message().size(), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(bridge::localToUtf8Plain(ascii));
  countMessageBytes(state);
}
BENCHMARK(BM_LocalToUtf8PlainAscii);

void BM_BridgeEscapesToJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridge::bridgeEscapesToJson(eventJson()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(eventJson().size()));
}
BENCHMARK(BM_BridgeEscapesToJson);

}  // namespace

BENCHMARK_MAIN();

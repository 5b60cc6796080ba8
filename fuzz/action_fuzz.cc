// Feeds arbitrary bytes, taken as a UTF-8 text frame from the OneBot application, to the action
// dispatcher with its worker threads, against the in-memory OPQ client. Bytes after the first
// NUL, when there is one, are the body of every reply OPQ gives (the frame itself ends there).
// The frame goes in as the link hands it over: ill-formed UTF-8 repaired, the bytes unchanged
// otherwise. Any crash, sanitizer report, hang or broken property is a finding:
//  - every frame gets exactly one reply (a later second reply shows at the next frame);
//  - whatever the frame and whatever OPQ answers, the reply reaches the application as strict
//    JSON (RFC 8259, as nlohmann's reader takes it), an object with a status of "ok" (retcode
//    0), "failed" or "async";
//  - a frame that is JSON (an object, at most 1,000 deep) gets its echo back unchanged, one that
//    is not gets no echo; the bridge's own reading of the grammar agrees with nlohmann's;
//  - every request OPQ gets is a JSON object.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actions/action_context.h"
#include "actions/dispatcher.h"
#include "core/encoding.h"
#include "fuzz_support.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "links/frame_filter.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace {

constexpr auto kReplyWait = std::chrono::seconds(20);

class Harness {
 public:
  Harness()
      : context_{opq_, members_, nullptr, "10000"},
        dispatcher_(
            context_, [this](std::string_view reply) { onReply(reply); },
            [](bridge::LogLevel, std::string_view) {}, 2) {
    opq_.setHandler([this](const bridge::FakeOpqCall&) {
      std::lock_guard lock(mu_);
      return opqReply_.empty()
                 ? bridge::FakeOpqReply::json(std::string(bridge::FakeOpqClient::kOkReply))
                 : bridge::FakeOpqReply::json(opqReply_);
    });
  }

  // Dispatches one frame and returns its one reply.
  std::string dispatch(std::string_view frame, std::string_view opqReply) {
    {
      std::lock_guard lock(mu_);
      CHECK(replies_ == frames_);  // no reply beyond one per frame
      opqReply_ = opqReply;
      ++frames_;
    }
    opq_.clearCalls();
    dispatcher_.onWireFrame(frame);
    std::unique_lock lock(mu_);
    CHECK(replied_.wait_for(lock, kReplyWait, [this] { return replies_ >= frames_; }));
    return last_;
  }

  std::vector<bridge::FakeOpqCall> calls() const { return opq_.calls(); }

 private:
  void onReply(std::string_view reply) {
    std::lock_guard lock(mu_);
    ++replies_;
    last_ = reply;
    replied_.notify_all();
  }

  bridge::FakeOpqClient opq_;
  bridge::MemberCache members_;
  bridge::ActionContext context_;
  std::mutex mu_;
  std::condition_variable replied_;
  // Guarded by mu_:
  size_t frames_ = 0;
  size_t replies_ = 0;
  std::string last_;
  std::string opqReply_;
  // Last: its workers use the members above until it is destroyed.
  bridge::ActionDispatcher dispatcher_;
};

Harness& harness() {
  static Harness* instance = new Harness;  // never destroyed: workers may still be running
  return *instance;
}

// Whether `utf8` holds a \u escape of a UTF-16 surrogate: the grammar takes one alone, nlohmann's
// reader does not. Also true for some texts that only look so ("\\ud800"); they are just skipped.
bool holdsSurrogateEscape(std::string_view utf8) {
  for (size_t i = utf8.find("\\u"); i != std::string_view::npos; i = utf8.find("\\u", i + 1)) {
    if (i + 3 < utf8.size() && (utf8[i + 2] == 'd' || utf8[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(utf8[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The nesting depth of a JSON text nlohmann took (brackets outside strings).
size_t depthOf(std::string_view json) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  const std::string_view opqReply = nul == std::string_view::npos ? "" : bytes.substr(nul + 1);
  std::string frame(bytes.substr(0, nul));
  bridge::replaceInvalidUtf8(frame);

  // What the frame is, by nlohmann's reader, and the bridge's grammar against it.
  const bool json = nlohmann::json::accept(frame);
  const bool grammar = bridge::isStrictJson(frame);
  if (json) CHECK(grammar);
  if (grammar && !holdsSurrogateEscape(frame)) CHECK(json);
  nlohmann::json sent;
  if (json) sent = nlohmann::json::parse(frame);
  const bool action = json && sent.is_object() && depthOf(frame) <= bridge::kPeerJson.maxDepth;

  const std::string reply = harness().dispatch(frame, opqReply);
  const std::string wire = bridge::localToUtf8Plain(bridge::bridgeEscapesToJson(reply));
  CHECK(nlohmann::json::accept(wire));
  const nlohmann::json parsed = nlohmann::json::parse(wire);
  CHECK(parsed.is_object());
  CHECK(parsed.contains("status") && parsed["status"].is_string());
  const std::string status = parsed["status"].get<std::string>();
  CHECK(status == "ok" || status == "failed" || status == "async");
  CHECK(parsed.contains("retcode") && parsed["retcode"].is_number_integer());
  if (status == "ok") CHECK(parsed["retcode"] == 0);
  if (action) {
    CHECK(parsed.contains("echo") == sent.contains("echo"));
    if (sent.contains("echo")) CHECK(parsed["echo"] == sent["echo"]);
  } else if (!grammar || !holdsSurrogateEscape(frame)) {
    CHECK(!parsed.contains("echo"));
  }

  for (const bridge::FakeOpqCall& call : harness().calls()) {
    const nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
    CHECK(!body.is_discarded() && body.is_object());
  }
  return 0;
}

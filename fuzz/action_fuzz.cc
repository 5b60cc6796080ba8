// Feeds arbitrary bytes, taken as a UTF-8 text frame from the OneBot application, to the action
// dispatcher with its worker threads, against the in-memory OPQ client. Bytes after the first
// NUL, when there is one, are the body of every reply OPQ gives (the frame itself ends there,
// as the link's decoding ends at a NUL). Any crash, sanitizer report, hang or broken property
// is a finding:
//  - every frame gets exactly one reply (a later second reply shows at the next frame);
//  - the reply is a JSON object that reaches the application as valid UTF-8 JSON, with a status
//    of "ok" (retcode 0), "failed" or "async", and the frame's echo unchanged;
//  - every request OPQ gets is a JSON object.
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
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace {

constexpr auto kReplyWait = std::chrono::seconds(20);

class Harness {
 public:
  Harness()
      : context_{opq_, members_, nullptr, "10000"},
        dispatcher_(
            context_, [this](std::string_view reply) { onReply(reply); }, [](std::string_view) {},
            2) {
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
    dispatcher_.onFrame(frame);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  const std::string_view opqReply = nul == std::string_view::npos ? "" : bytes.substr(nul + 1);
  // The frame as the OneBot link hands it over.
  const std::string frame = bridge::utf8JsonToLocal(bytes.substr(0, nul));

  bridge::JsonDocument action;
  const bool isObject =
      action.parse(frame, bridge::kPeerJson) && action.typeAt({}) == bridge::kJsonObject;

  const std::string reply = harness().dispatch(frame, opqReply);
  bridge::JsonDocument local;
  CHECK(local.parse(reply) && local.typeAt({}) == bridge::kJsonObject);
  const std::string status = local.getText("status");
  CHECK(status == "ok" || status == "failed" || status == "async");
  if (status == "ok") CHECK(local.getInt64("retcode") == 0);
  CHECK(local.typeAt("retcode") == bridge::kJsonInteger);
  CHECK(local.exists("echo") == (isObject && action.exists("echo")));

  const std::string wire = bridge::localToUtf8Plain(bridge::bridgeEscapesToJson(reply));
  // What the parser takes of malformed JSON, from the application or from OPQ, may come back
  // in the reply as it was taken (a known defect of json/).
  const bool strict = bridge::fuzz::isStrictJson(bytes.substr(0, nul)) &&
                      (opqReply.empty() || bridge::fuzz::isStrictJson(opqReply));
  if (!isObject || strict) {
    const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
    CHECK(!parsed.is_discarded() && parsed.is_object());
    CHECK(parsed["status"] == status);
    // The echo as the application wrote it. A frame the document refuses is answered without
    // one (deliberately past the depth limit; for an empty key, a known defect of json/).
    if (isObject) {
      const nlohmann::json sent = nlohmann::json::parse(bytes.substr(0, nul));
      if (sent.contains("echo")) CHECK(parsed["echo"] == sent["echo"]);
    }
  }
  for (const bridge::FakeOpqCall& call : harness().calls()) {
    const nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
    if (bridge::fuzz::isRawBase64Upload(call.cgiCmd, call.body)) {
      continue;
    }
    CHECK(!body.is_discarded() && body.is_object());
  }
  return 0;
}

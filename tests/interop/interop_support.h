// What the interop tests share: the installed application environments, the real bridge
// started against FakeOpq, the OPQ message events they push and the reading of what the bridge
// sends to OPQ.
//
// An interop test runs a real OneBot application (NoneBot2, Koishi) as a child process, the
// real bridge between it and FakeOpq, and judges the bridge by what the application does: the
// command runs, and OPQ receives the answer the application meant to send. Nothing here keeps
// state between calls; every function may be called from any thread.
#ifndef BRIDGE_TESTS_INTEROP_INTEROP_SUPPORT_H_
#define BRIDGE_TESTS_INTEROP_INTEROP_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_opq.h"
#include "interop/app_process.h"

namespace bridge::interop {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kBotQq = 10000;
constexpr int64_t kGroup = 20002;
constexpr int64_t kSender = 30003;

// An application's environment as its CTest setup step left it in `directory`: ready, with
// the interpreter that runs the application, or not, with the reason the step gave (or the
// advice to run that step).
struct AppEnvironment {
  std::string interpreter;  // empty when not ready
  std::string notReadyReason;
};
AppEnvironment appEnvironment(const std::string& directory, const std::string& appName);

// The real bridge for the account kBotQq, run from a directory of its own that holds a saved
// login (so it never asks OPQ for a QR code), connected to `opq` and the application at
// `oneBotUrl`. Extra arguments (options) go after the positional ones.
class BridgeUnderTest {
 public:
  BridgeUnderTest(const fakes::FakeOpq& opq, const std::string& oneBotUrl,
                  std::vector<std::string> options = {});
  // The same bridge run with `--config` and a file in its directory: the [opq] table for `opq`
  // and kBotQq, then `wayTables`, the TOML of the ways ("[[ws]]\nport = 6700\n").
  struct Ways {
    std::string wayTables;
  };
  BridgeUnderTest(const fakes::FakeOpq& opq, const Ways& ways);
  // The same bridge run with `--config` and this whole file (several [[account]] tables), with
  // a saved login for each of `accounts`.
  struct Config {
    std::string text;
    std::vector<int64_t> accounts;
  };
  explicit BridgeUnderTest(const Config& config);
  fakes::BridgeProcess& process() { return *process_; }

 private:
  // Puts the saved logins and the binary into the directory; the binary's path.
  std::string prepareDirectory(const std::vector<int64_t>& accounts = {kBotQq});

  fakes::TempDirectory directory_;
  std::unique_ptr<fakes::BridgeProcess> process_;
};

// A QQ message as OPQ pushes it on its event WebSocket: to the group kGroup or, when
// `inGroup` is false, privately from a friend, written by kSender ("alice").
struct OpqMessage {
  bool inGroup = true;
  std::string content = "/ping";
  int64_t msgSeq = 1234;
  int64_t msgTime = 0;  // 0: now
  int64_t msgRandom = 42;
  uint64_t msgUid = 7300000000000000001u;  // above 2^53, as QQ's are
  int64_t account = kBotQq;                // CurrentQQ: the bot account the message is for
  int64_t group = kGroup;

  // Fills msgTime when it is 0 and returns the event frame.
  std::string eventFrame();
  // The ReplyTo that a PbSendMsg quoting this message carries.
  Json replyTo() const;
};

// The CgiRequest of the first MessageSvc.PbSendMsg that OPQ receives for ToUin `toUin` (a
// group or a user), waiting for it; nullopt when none comes in time.
std::optional<Json> waitForSendTo(fakes::FakeOpq& opq, int64_t toUin,
                                  fakes::Milliseconds timeout = 30s);
// The same, and the account it was sent as (its qq= parameter) into `*account`.
std::optional<Json> waitForSendTo(fakes::FakeOpq& opq, int64_t toUin, std::string* account,
                                  fakes::Milliseconds timeout = 30s);

// The Content text of a PbSendMsg's CgiRequest; "<no Content>" when it has none.
std::string contentOf(const Json& cgiRequest);

// The Uin of every AtUinLists entry of a PbSendMsg's CgiRequest.
std::vector<int64_t> mentionedUins(const Json& cgiRequest);

// After a case: when it failed, or when the environment sets INTEROP_TRANSCRIPT, prints what
// the application and the bridge wrote and every request OPQ received (CgiCmd or path, then
// the body), one section each. Any of the pointers may be null.
void printTranscript(bool failed, const std::string& appName, const AppProcess* app,
                     BridgeUnderTest* bridge, const fakes::FakeOpq& opq);

}  // namespace bridge::interop

#endif  // BRIDGE_TESTS_INTEROP_INTEROP_SUPPORT_H_

// RefusingApp: a OneBot application that will not have the bridge, on 127.0.0.1 (ephemeral
// port, or a given one). Every upgrade request is counted, then refused one way:
//   - answered with an HTTP status and no upgrade (NoneBot2 answers 403 for an unknown path, a
//     wrong token, or a second connection of the same bot);
//   - accepted, then at once ended with a close frame (Koishi closes with 1008 "invalid
//     x-self-id" for a bot it does not have);
//   - accepted, then the socket dropped without a word.
//
//   RefusingApp app(RefusingApp::closeWith(1008, "invalid x-self-id"));
//   ... start the bridge with app.url() ...
//   ASSERT_TRUE(app.waitForAttempts(3));
//
// Threads: one server thread; every operation may be called from any thread. The destructor
// stops the server and drops what is open.
#ifndef BRIDGE_TESTS_FAKES_REFUSING_APP_H_
#define BRIDGE_TESTS_FAKES_REFUSING_APP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/fake_peer.h"

namespace bridge::fakes {

class RefusingApp {
 public:
  struct Refusal {
    enum class Kind { kStatus, kClose, kDrop } kind = Kind::kStatus;
    int status = 403;      // kStatus
    int closeCode = 1008;  // kClose
    std::string reason;    // kClose: the close frame's reason
  };
  static Refusal answer(int status) { return {Refusal::Kind::kStatus, status, 0, {}}; }
  static Refusal closeWith(int code, std::string reason) {
    return {Refusal::Kind::kClose, 0, code, std::move(reason)};
  }
  static Refusal drop() { return {Refusal::Kind::kDrop, 0, 0, {}}; }

  explicit RefusingApp(Refusal refusal, uint16_t port = 0);
  ~RefusingApp();
  RefusingApp(const RefusingApp&) = delete;
  RefusingApp& operator=(const RefusingApp&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/onebot/v11/ws") const;

  // Upgrade requests received so far, and a wait for at least `count` of them.
  int attempts() const;
  bool waitForAttempts(int count, Milliseconds timeout = 30s);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_REFUSING_APP_H_

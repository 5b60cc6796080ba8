// FakeOneBot: a OneBot application's reverse-WebSocket endpoint on 127.0.0.1 (ephemeral port),
// for tests that run the bridge, which connects to it as a client.
//
//   FakeOneBot onebot;                          // listens at url(), path "/onebot/v11/ws"
//   ... start the bridge with onebot.url() ...
//   ASSERT_TRUE(onebot.waitForConnection());
//   onebot.upgradeRequest().header("X-Self-ID");     // the handshake, headers in order
//   auto event = onebot.nextFrameContaining("\"post_type\":\"message\"");
//   onebot.send(R"({"action":"get_login_info","echo":"1"})");
//
// Only upgrades at the path are accepted; other requests get 404. Every operation may be called
// from any thread.
#ifndef BRIDGE_TESTS_FAKES_FAKE_ONEBOT_H_
#define BRIDGE_TESTS_FAKES_FAKE_ONEBOT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_peer.h"

namespace bridge::fakes {

class FakeOneBot {
 public:
  explicit FakeOneBot(std::string path = "/onebot/v11/ws", uint16_t port = 0);

  std::string url() const;  // "ws://127.0.0.1:<port><path>"
  uint16_t port() const { return peer_.port(); }

  // True once the bridge has connected at least `count` times in all.
  bool waitForConnection(Milliseconds timeout = 10s) { return waitForConnections(1, timeout); }
  bool waitForConnections(int count, Milliseconds timeout = 10s) {
    return peer_.waitForConnections(count, timeout);
  }
  int connectionCount() const { return peer_.connectionCount(); }
  bool isConnected() const { return peer_.isConnected(); }
  bool waitForDisconnect(Milliseconds timeout = 10s) { return peer_.waitForDisconnect(timeout); }

  // The newest connection's upgrade request (empty when there was none).
  RecordedRequest upgradeRequest() const;
  std::vector<RecordedRequest> upgradeRequests() const { return peer_.upgradeRequests(); }

  // The next frame the bridge sent that no earlier call took (text or binary data).
  std::optional<std::string> nextFrame(Milliseconds timeout = 10s);
  // Takes frames until a text frame contains substring (heartbeats and the like are skipped).
  std::optional<std::string> nextFrameContaining(std::string_view substring,
                                                 Milliseconds timeout = 10s) {
    return peer_.nextTextContaining(substring, timeout);
  }
  std::vector<std::string> frames() const;  // every frame received, oldest first

  // A text frame to the bridge (newest connection); false when it is not connected.
  bool send(std::string_view text) { return peer_.sendFrame(WsFrame{false, std::string(text)}); }
  void closeClient() { peer_.closeClient(); }  // a normal close frame
  void dropClient() { peer_.dropClient(); }    // the socket cut without a close frame

  FakePeer& peer() { return peer_; }

 private:
  const std::string path_;
  FakePeer peer_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_FAKE_ONEBOT_H_

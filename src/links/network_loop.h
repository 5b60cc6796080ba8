// NetworkLoop: the one network thread of a process ("ws-net"), running an io_context that every
// WebSocket client (links/ws_client.h) and server (links/net_server.h) made on it shares. Each
// client and each connection keeps its own strand on it, so their handlers never overlap; what
// one link does never waits for another, as long as no handler blocks (none of the links' does:
// the routines of the system run on the links' delivery threads, or on the loop only where a
// link was told they never block).
//
// Made by the process (app/main.cc) above every Bridge and handed to them by reference, so
// that several accounts share one thread. A WsClient or NetServer made without a loop makes
// one of its own (tests and tools use them alone).
//
// Threads: the constructor starts the thread; context() and post() may be used from any
// thread. The destructor joins the thread once the work on it has run out: every client and
// server made on the loop must be gone by then (each waits for its own handlers when it goes).
// Not from the loop's own thread.
#ifndef BRIDGE_LINKS_NETWORK_LOOP_H_
#define BRIDGE_LINKS_NETWORK_LOOP_H_

#include <functional>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bridge {

class NetworkLoop {
 public:
  // Starts the loop's thread, named threads::kWsNetwork.
  NetworkLoop();
  // Lets the loop run out of work and joins its thread.
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  // The io_context the loop's thread runs; it lives as long as the loop.
  boost::asio::io_context& context();
  // Runs `task` on the loop's thread soon; it must not block.
  void post(std::function<void()> task);
  // Whether the caller runs on the loop's thread.
  bool onLoopThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_NETWORK_LOOP_H_

// HttpRecorder: a raw TCP server on 127.0.0.1 (ephemeral port) for tests of HTTP clients. It
// records the exact bytes of every request it receives (the header block plus a body of the
// Content-Length it announces) and answers each with a canned raw response, or, when silent,
// never answers, so a client's time-out can be tested.
//
// Threads: the server runs one accepting thread and one thread per connection; every public
// operation may be called from any thread. The destructor stops the server, closes every
// connection and joins all threads.
#ifndef BRIDGE_TESTS_FAKES_HTTP_RECORDER_H_
#define BRIDGE_TESTS_FAKES_HTTP_RECORDER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bridge::fakes {

class HttpRecorder {
 public:
  // "HTTP/1.1 200 OK" with the two-byte body "ok" and "Connection: close".
  static constexpr std::string_view kDefaultResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

  // Starts listening. When the socket cannot be opened, port() is 0 and no request arrives.
  HttpRecorder();
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:" + port + target.
  std::string url(std::string_view target = "") const;

  // The raw bytes sent in answer to every request (kDefaultResponse until set). The connection
  // is closed after a response that says "Connection: close" or has no Content-Length.
  void setResponse(std::string rawResponse);
  // Answers the next requests with these responses in order; the last one is repeated.
  void setResponses(std::vector<std::string> rawResponses);
  // When silent, requests are recorded but never answered; their connections stay open until the
  // client closes them or the recorder is destroyed.
  void setSilent(bool silent);

  // The raw bytes of every complete request so far, in arrival order.
  std::vector<std::string> requests() const;
  // Waits until at least `count` requests have arrived; false when the time runs out first.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serveConnection(int fd);
  // The response for the request just recorded; empty when silent.
  std::string nextResponse();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  // Guarded by mutex_:
  std::vector<std::string> requests_;
  std::vector<std::string> responses_{std::string(kDefaultResponse)};
  size_t answered_ = 0;
  bool silent_ = false;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_HTTP_RECORDER_H_

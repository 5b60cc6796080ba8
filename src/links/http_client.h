// HttpClient: plain HTTP/1.1 requests to one application at a time, for the HTTP POST way
// (every event POSTed to the application). Transport only: a body goes out with the headers
// given, the status and body come back. The connection is kept alive between requests.
//
// Threads: one HttpClient belongs to one thread (the way's own poster); post() blocks for at
// most the time-out given. hmacSha1Hex is a pure function.
#ifndef BRIDGE_LINKS_HTTP_CLIENT_H_
#define BRIDGE_LINKS_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

struct HttpResult {
  int status = 0;     // 0: no answer (see error)
  std::string body;   // the answer's body
  std::string error;  // why there was no answer ("connect: Connection refused"); "" otherwise
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to an "http://" URL with the headers given (Content-Type among them) and waits
  // for the whole answer, at most `timeout` in all. A connection the peer closed between two
  // requests is opened again once. "https://" URLs are refused with an error.
  HttpResult post(const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-case hex HMAC-SHA1 of `data` under `key` (X-Signature's "sha1=" value).
std::string hmacSha1Hex(std::string_view key, std::string_view data);

}  // namespace bridge

#endif  // BRIDGE_LINKS_HTTP_CLIENT_H_

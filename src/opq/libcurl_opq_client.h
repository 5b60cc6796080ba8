// LibcurlOpqClient: the OpqClient of the running bridge, talking to OPQ's HTTP API on
// 127.0.0.1 through HttpRequest (one connection per call, so calls from several threads run at
// the same time without sharing anything).
//
// Commands go to opqCommandUrl, uploads to opqUploadUrl, the login QR to opqQrCodeUrl through
// the routine given for it, the cluster info to opqClusterInfoUrl as a plain GET. Each failed
// call is logged once through the log routine with what failed (connect, time-out, HTTP status,
// refused with Ret N).
//
// Threads: any thread; the options are fixed at construction.
#ifndef BRIDGE_OPQ_LIBCURL_OPQ_CLIENT_H_
#define BRIDGE_OPQ_LIBCURL_OPQ_CLIENT_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "opq/http_request.h"
#include "opq/opq_cgi_client.h"

namespace bridge {

struct LibcurlOpqClientOptions {
  std::string port;   // OPQ's port as typed
  std::string botQq;  // the account every call is made for
  std::chrono::milliseconds commandTimeout = kHttpTotalTimeout;
  // Long enough for a large media upload to a local OPQ.
  std::chrono::milliseconds uploadTimeout = kHttpTotalTimeout;
  // Fetches the login QR reply (UTF-8 bytes; empty when it failed) from the URL. Empty: a plain
  // GET through HttpRequest.
  std::function<std::string(std::string_view url)> fetchLoginQr;
  OpqLogRoutine log;  // one line per failed call; may be empty
  // Every call with its time (the metrics); may be empty.
  OpqCallObserver observe;
};

class LibcurlOpqClient : public OpqCgiClient {
 public:
  explicit LibcurlOpqClient(LibcurlOpqClientOptions options);

 protected:
  OpqExchange exchange(OpqEndpoint endpoint, std::string_view cgiCmd, std::string_view body,
                       const OpqCallOptions& options) override;

 private:
  const LibcurlOpqClientOptions options_;
  const std::string commandUrl_;
  const std::string uploadUrl_;
  const std::string qrUrl_;
  const std::string clusterInfoUrl_;
};

}  // namespace bridge

#endif  // BRIDGE_OPQ_LIBCURL_OPQ_CLIENT_H_

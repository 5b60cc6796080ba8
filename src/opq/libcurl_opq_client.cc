#include "opq/libcurl_opq_client.h"

#include <utility>

#include "opq/opq_api.h"

namespace bridge {
namespace {

OpqFailure opqFailureOf(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone:
      return OpqFailure::kNone;
    case HttpFailure::kConnect:
      return OpqFailure::kConnect;
    case HttpFailure::kTimeout:
      return OpqFailure::kTimeout;
    case HttpFailure::kTooLarge:
      return OpqFailure::kTooLarge;
    case HttpFailure::kTransfer:
      return OpqFailure::kNoAnswer;
  }
  return OpqFailure::kNoAnswer;
}

}  // namespace

LibcurlOpqClient::LibcurlOpqClient(LibcurlOpqClientOptions options)
    : OpqCgiClient(options.log, options.observe),
      options_(std::move(options)),
      commandUrl_(opqCommandUrl(options_.port, options_.botQq)),
      uploadUrl_(opqUploadUrl(options_.port, options_.botQq)),
      qrUrl_(opqQrCodeUrl(options_.port, options_.botQq)),
      clusterInfoUrl_(opqClusterInfoUrl(options_.port)) {}

OpqExchange LibcurlOpqClient::exchange(OpqEndpoint endpoint, std::string_view cgiCmd,
                                       std::string_view body, const OpqCallOptions& options) {
  OpqExchange result;
  if (endpoint == OpqEndpoint::kLoginQr) {
    result.body = options_.fetchLoginQr ? options_.fetchLoginQr(qrUrl_) : HttpRequest(qrUrl_);
    if (result.body.empty()) result.failure = OpqFailure::kNoAnswer;
    return result;
  }
  HttpExchange http;
  if (endpoint == OpqEndpoint::kClusterInfo) {
    // HttpRequest rewrites its header text in place, so each call gets its own.
    std::string headers = "Accept: application/json";
    result.body = HttpRequest(
        clusterInfoUrl_,
        {.headers = &headers, .totalTimeout = options_.commandTimeout, .exchange = &http});
  } else {
    std::string headers(kOpqJsonHeaders);
    const bool isUpload = endpoint == OpqEndpoint::kUpload;
    // A call's own time-out wins over the client's for its kind.
    std::chrono::milliseconds timeout = isUpload ? options_.uploadTimeout : options_.commandTimeout;
    if (options.timeout.count() > 0) timeout = options.timeout;
    // A redirect is not followed: a 307 or 308 would have libcurl post the command again, and
    // a send twice is a message twice.
    result.body = HttpRequest(isUpload ? uploadUrl_ : commandUrl_, {.method = kPost,
                                                                    .headers = &headers,
                                                                    .noRedirect = true,
                                                                    .postBytes = body,
                                                                    .totalTimeout = timeout,
                                                                    .exchange = &http});
  }
  result.failure = opqFailureOf(http.failure);
  result.httpStatus = static_cast<int>(http.status);
  result.detail = std::move(http.errorText);
  return result;
}

}  // namespace bridge

#include "opq/curl_support.h"

#include <string>
#include <string_view>

namespace bridge {

bool ensureCurlInitialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  return initialised == CURLE_OK;
}

void setBaseCurlOptions(CURL* easy, const std::string& url, const std::string& proxy) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBodyBytes));
}

size_t appendCurlBody(char* data, size_t size, size_t count, void* body) {
  auto* bytes = static_cast<std::string*>(body);
  const size_t length = size * count;
  if (length > kMaxResponseBodyBytes - bytes->size()) return 0;
  bytes->append(data, length);
  return length;
}

size_t appendCurlHeaderLine(char* data, size_t size, size_t count, void* headers) {
  auto* block = static_cast<std::string*>(headers);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) block->clear();
  block->append(line);
  return size * count;
}

}  // namespace bridge

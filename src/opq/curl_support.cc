#include "opq/curl_support.h"

#include <string>
#include <string_view>

namespace bridge {

bool ensureCurlInitialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  return initialised == CURLE_OK;
}

size_t appendCurlBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

size_t appendCurlHeaderLine(char* data, size_t size, size_t count, void* headers) {
  auto* block = static_cast<std::string*>(headers);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) block->clear();
  block->append(line);
  return size * count;
}

}  // namespace bridge

#include "opq/opq_api.h"

#include "opq/http_request.h"

namespace bridge {
namespace {

std::string opqBase(std::string_view port) {
  std::string url = "http://127.0.0.1:";
  url += port;
  return url;
}

}  // namespace

std::string opqCommandUrl(std::string_view port, std::string_view botQq) {
  std::string url = opqBase(port);
  url += "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=";
  url += botQq;
  return url;
}

std::string opqUploadUrl(std::string_view port, std::string_view botQq) {
  std::string url = opqBase(port);
  url += "/v1/upload?qq=";
  url += botQq;
  return url;
}

std::string opqQrCodeUrl(std::string_view port, std::string_view qq) {
  std::string url = opqBase(port);
  url += "/v1/login/getqrcode?qq=";
  url += qq;
  url += "&json=1";
  return url;
}

std::string opqQrPageUrl(std::string_view port, std::string_view qq) {
  std::string url = opqBase(port);
  url += "/v1/login/getqrcode?qq=";
  url += qq;
  return url;
}

std::string opqClusterInfoUrl(std::string_view port) {
  return opqBase(port) + "/v1/clusterinfo?isShow=1";
}

std::string opqPost(std::string_view url, std::string_view body) {
  // HttpRequest rewrites its header text in place, so it gets a copy of the constant.
  std::string headers(kOpqJsonHeaders);
  return HttpRequest(url, {.method = kPost, .headers = &headers, .postBytes = body});
}

}  // namespace bridge

// OPQ's local HTTP API as the bridge uses it: the endpoint URLs and the one way every command is
// posted. Every OPQ request of the bridge is built here, so no caller writes an OPQ URL by hand.
//
// A request body is one JSON object {"CgiCmd": name, "CgiRequest": {fields}}; the reply is a
// UTF-8 JSON object whose data sits under "ResponseData". All functions are stateless and may be
// called from any thread.
#ifndef BRIDGE_OPQ_OPQ_API_H_
#define BRIDGE_OPQ_OPQ_API_H_

#include <string>
#include <string_view>

namespace bridge {

// "http://127.0.0.1:" + port + "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=" + botQq:
// every command except media uploads.
std::string opqCommandUrl(std::string_view port, std::string_view botQq);

// "http://127.0.0.1:" + port + "/v1/upload?qq=" + botQq: media uploads ("PicUp.DataUp").
std::string opqUploadUrl(std::string_view port, std::string_view botQq);

// "http://127.0.0.1:" + port + "/v1/login/getqrcode?qq=" + qq + "&json=1": the login QR code,
// fetched by the login's own request routine.
std::string opqQrCodeUrl(std::string_view port, std::string_view qq);

// "http://127.0.0.1:" + port + "/v1/login/getqrcode?qq=" + qq: OPQ's own page with the login QR
// code, for a person to open.
std::string opqQrPageUrl(std::string_view port, std::string_view qq);

// "http://127.0.0.1:" + port + "/v1/clusterinfo?isShow=1": OPQ's own state with the accounts it
// has logged in (isShow=1, as OPQ's SDKs ask, lists them).
std::string opqClusterInfoUrl(std::string_view port);

// The header text of every OPQ POST.
inline constexpr std::string_view kOpqJsonHeaders =
    "Accept: application/json\r\nContent-Type: application/json; charset=utf-8";

// POSTs `body` (sent byte for byte) to `url` with kOpqJsonHeaders through HttpRequest and returns
// the reply bytes; empty bytes when OPQ cannot be reached, fails or times out.
std::string opqPost(std::string_view url, std::string_view body);

}  // namespace bridge

#endif  // BRIDGE_OPQ_OPQ_API_H_

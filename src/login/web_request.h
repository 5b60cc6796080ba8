// WebRequest: one synchronous HTTP request that returns the response body as local text.
//
// A general routine with twenty-one parameters (the URL and the members of WebRequestArgs, in
// their traditional order). The login calls it with the URL alone: a GET with the default header
// lines and 30-second time-outs, whose body is JSON.
//
// Thread behaviour: keeps no state between calls; any thread may call it. It blocks the calling
// thread until the body is read or a time-out ends the request. HTTPS certificates and host names
// are verified against the system's trust store.
#ifndef BRIDGE_LOGIN_WEB_REQUEST_H_
#define BRIDGE_LOGIN_WEB_REQUEST_H_

#include <string>
#include <string_view>

namespace bridge {

// The optional parameters. An in-parameter left at its default counts as "not given"; an out
// parameter left nullptr is not written. Pointed-to strings are owned by the caller.
struct WebRequestArgs {
  int method = 0;        // HttpMethod; any value outside 0..7 sends "GET"
  std::string postText;  // the body when postBytes is empty
  // In/out: sent as a Cookie line (as given when it holds "Cookie:"); receives the merged list
  // when mergeCookies is on and it is not empty.
  std::string* cookies = nullptr;
  // In/out: the response's "name=value" cookies are appended to what it holds, "; " between.
  std::string* returnedCookies = nullptr;
  std::string headers;                     // extra request header lines separated by CR LF
  std::string* returnedHeaders = nullptr;  // out: the raw header block of the final response
  bool noRedirect = false;
  std::string serverUser;  // Basic credentials for the server when both are set
  std::string serverPassword;
  std::string proxy;      // empty: a direct connection
  std::string proxyUser;  // Basic credentials for the proxy when both are set
  std::string proxyPassword;
  int timeoutSeconds = 0;                   // per phase; 0 or less means 30
  std::string* redirectLocation = nullptr;  // out: the value of a "Location: " line
  // Out: the status code and reason ("200 OK"), or one of the numbered failure texts below.
  std::string* statusText = nullptr;
  std::string* returnedBody = nullptr;  // out: the body bytes, all of them
  bool mergeCookies = true;
  bool completeHeaders = true;  // add the default header lines that the text lacks
  std::string postBytes;        // the body; wins over postText when not empty
  bool normaliseHeaderNames = true;
};

// Failure texts stored into statusText.
inline constexpr std::string_view kWebNoHttp = "700 当前系统不支持WinHttp服务!";
inline constexpr std::string_view kWebBadUrl = "701 解析URL地址失败!";
inline constexpr std::string_view kWebNoSession = "702 创建WinHttp会话失败!";
inline constexpr std::string_view kWebNoTimeouts = "705 设置超时时间失败!";
inline constexpr std::string_view kWebNoCredentials = "707 设置代理凭证失败!";
inline constexpr std::string_view kWebNoRedirectOption = "709 重定向设置失败!";
inline constexpr std::string_view kWebBadHeaders = "710 设置协议头失败!";
inline constexpr std::string_view kWebSendFailed = "711 发送请求失败!";
inline constexpr std::string_view kWebNoResponse = "712 服务器未响应!";

// Performs the request and returns the body as local text: its bytes up to the first zero byte,
// or, when a <meta ... charset=X> within the first 1024 characters names a charset other than
// "gbk" or "gb2312", the whole body decoded from X into code page 936 (characters code page 936
// cannot hold are dropped). Returns the empty text when the request fails before a response
// arrives (statusText tells which step failed). Note: the texts above are UTF-8 in this header;
// statusText receives them in code page 936.
std::string WebRequest(std::string_view url, const WebRequestArgs& args = {});

// The header text WebRequest sends for the given extra lines: default lines completed, names
// normalised, keep-alive and cookie rules applied. Lines are separated by CR LF.
std::string webRequestHeaderText(std::string_view headers, int method, std::string_view cookies,
                                 bool completeHeaders, bool normaliseHeaderNames);

// The time-out of each phase for timeoutSeconds: that many seconds, 30 when 0 or less.
long webRequestTimeoutMilliseconds(int timeoutSeconds);

// The path and query WebRequest asks for: everything after the host and port, or "/" (and no
// query) when the host is followed directly by "?" or nothing. Empty when the URL has no
// "http://" or "https://" scheme (either letter case).
std::string webRequestTarget(std::string_view url);

}  // namespace bridge

#endif  // BRIDGE_LOGIN_WEB_REQUEST_H_

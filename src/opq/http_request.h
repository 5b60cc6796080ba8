// HttpRequest: the one synchronous HTTP request through which the bridge talks to OPQ's local
// API, plus the URL and header helpers it is built from.
//
// HttpRequest is a general-purpose routine: the OPQ calls use only the URL, POST, a header text
// and a body, and leave proxies, cookies and redirect control at their defaults. Every call opens
// and closes its own connection and keeps no state, so any thread may call it at any time; it
// blocks the calling thread until the whole body is read or a time-out ends the request.
//
// capitaliseHeaderNames, textBefore and mergeCookieLists are shared with the login's WebRequest.
// All helpers are pure functions of their arguments and are safe to call from any thread.
#ifndef BRIDGE_OPQ_HTTP_REQUEST_H_
#define BRIDGE_OPQ_HTTP_REQUEST_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Request methods and the method strings sent: GET, POST, HEAD, PUT, OPTIONS, DELETE, TRACE,
// CONNECT. Any value outside 0..7 sends "GET".
enum HttpMethod : int {
  kGet = 0,
  kPost = 1,
  kHead = 2,
  kPut = 3,
  kOptions = 4,
  kDelete = 5,
  kTrace = 6,
  kConnect = 7
};

// The method string for `method`; "GET" for any value outside 0..7.
std::string_view httpMethodName(int method);

// The most a response body may hold, here and in the login's web request. A peer that sends
// more, or never stops, is cut off at this size instead of being held in memory until the
// time-out.
inline constexpr size_t kMaxResponseBodyBytes = size_t{64} << 20;

// How an exchange ended, for callers that report why a request failed: the body alone cannot
// tell a refused connection from an empty reply.
enum class HttpFailure {
  kNone,      // a response came (whatever its status)
  kConnect,   // the server could not be resolved or connected to
  kTimeout,   // a time-out ended the request
  kTooLarge,  // the response body passed kMaxResponseBodyBytes (64 MiB)
  kTransfer,  // any other failure: dropped connection, no response, TLS, protocol
};

struct HttpExchange {
  HttpFailure failure = HttpFailure::kNone;
  long status = 0;        // the final response's HTTP status; 0 when none came
  std::string errorText;  // libcurl's description of a failure; empty on success
};

// The optional parameters of HttpRequest, in their traditional order. A member that is left
// unset (std::nullopt, nullptr) was "not given", which is distinct from every value. Views
// (postText, postBytes, proxy) must stay valid for the duration of the call; pointed-to strings
// are owned by the caller.
struct HttpRequestArgs {
  // kGet when not given; any value outside 0..7 is also taken as kGet.
  std::optional<int> method{};
  // Body for non-GET requests when postBytes is empty.
  std::optional<std::string_view> postText{};
  // In/out. Not given (nullptr): libcurl keeps cookies for the redirects of this one call only.
  // Given: its text is sent as a Cookie line (or as given when it holds "Cookie:"), and after the
  // response, when mergeCookies is on, it receives the merged cookie list.
  std::string* cookies = nullptr;
  // Out: "name=value" entries of the response's Set-Cookie lines, joined with "; " (merged with
  // *cookies when cookies was given and mergeCookies is on).
  std::string* returnedCookies = nullptr;
  // In/out: extra request header lines separated by CR LF; receives the header text as
  // normalised and completed by the routine.
  std::string* headers = nullptr;
  // Out: the raw response header block of the final response (status line and header lines,
  // each ending in CR LF, then the empty line).
  std::string* returnedHeaders = nullptr;
  // true stops automatic redirects; false when not given.
  std::optional<bool> noRedirect{};
  // Body for non-GET requests; wins over postText when not empty.
  std::optional<std::string_view> postBytes{};
  // Empty or not given: a direct connection (proxy environment variables are ignored).
  std::optional<std::string_view> proxy{};
  // Defaults true, true, true.
  std::optional<bool> mergeCookies{};
  std::optional<bool> completeHeaders{};
  std::optional<bool> normaliseHeaderNames{};
  // Time-outs; default kHttpConnectTimeout and kHttpTotalTimeout. A request that runs out of
  // time gives the empty result.
  std::optional<std::chrono::milliseconds> connectTimeout{};
  std::optional<std::chrono::milliseconds> totalTimeout{};
  // Out: how the exchange ended.
  HttpExchange* exchange = nullptr;
};

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{5000};
// Long enough for a large media upload to a local OPQ.
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{60000};

// Performs one request and returns the response body bytes as they came, whatever the HTTP
// status. Returns empty bytes when the request cannot be made, the server cannot be reached, the
// exchange fails or times out, the body would pass kMaxResponseBodyBytes (64 MiB: the transfer
// stops there and the exchange says kTooLarge), or the response has no body. A URL without
// "http://" or "https://" is taken as http. HTTPS certificates and host names are verified against
// the system's trust store; a redirect from http to https is not followed (the request fails).
std::string HttpRequest(std::string_view url, HttpRequestArgs args = {});

// The host of `url`, lower-cased; with its ":port" when keepPort, else cut at its first ":".
// A URL without a scheme is read as http. Example: "HTTPS://Example.COM:8443/A" gives
// "example.com" ("example.com:8443" with keepPort).
std::string urlHost(std::string_view url, bool keepPort = false);

// The port of `url`: the number after the last ":" of the host, else 443 for a URL starting with
// "https" (case ignored), else 80. A port that is not a number reads as its leading digits (0
// when there are none).
int urlPort(std::string_view url);

// The path and query requested for `url`, letter case kept: everything from the first "/" after
// the host; "/" when there is none.
std::string urlPath(std::string_view url);

// Rewrites a header text: splits it at CR LF, drops every line without ":", upper-cases the first
// character of each "-"-separated piece of each header name (the rest unchanged), and joins the
// lines with CR LF, with none at the end. "content-type: x\r\nbogus" gives "Content-Type: x".
std::string capitaliseHeaderNames(std::string_view headers);

// The text from the start of `text` up to the first occurrence of `marker` found at or after
// startPosition (1-based; values below 1 count as 1), or the empty text when the marker does not
// occur there or is empty. ignoreCase compares ASCII letters without case.
std::string textBefore(std::string_view text, std::string_view marker, int startPosition = 1,
                       bool ignoreCase = false);

// Merges two cookie lists ("a=1; b=2"): spaces are removed, the new entries come first in their
// order, followed by each old entry whose name no new entry has; entries ending in "=deleted"
// and empty entries are dropped, duplicates are kept once at their first place, and the entries
// are joined with "; ". The result is returned and also stored into *oldCookies (nullptr reads as
// an empty old list and stores nothing). Old "a=1; b=2", new "b=3; c=deleted" give "b=3; a=1".
std::string mergeCookieLists(std::string* oldCookies, std::string_view newCookies);

}  // namespace bridge

#endif  // BRIDGE_OPQ_HTTP_REQUEST_H_

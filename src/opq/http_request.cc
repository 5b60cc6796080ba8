#include "opq/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/ascii.h"
#include "opq/curl_support.h"

namespace bridge {
namespace {

HttpFailure httpFailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:  // the announced length is past the cap
    case CURLE_WRITE_ERROR:        // the body grew past it (see appendCurlBody)
      return HttpFailure::kTooLarge;
    default:
      return HttpFailure::kTransfer;
  }
}

constexpr const char* kReplyTooLarge = "reply too large (over 64 MiB)";

void reportSetupFailure(HttpExchange* exchange) {
  if (exchange) *exchange = HttpExchange{HttpFailure::kTransfer, 0, "libcurl could not start"};
}

constexpr std::string_view kCrLf = "\r\n";

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowerText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

// Position of `needle` in `haystack` at or after `from`, or npos.
size_t findText(std::string_view haystack, std::string_view needle, size_t from, bool ignoreCase) {
  if (from > haystack.size()) return std::string_view::npos;
  if (!ignoreCase) return haystack.find(needle, from);
  auto it = std::search(haystack.begin() + from, haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  if (it == haystack.end() && !needle.empty()) return std::string_view::npos;
  return static_cast<size_t>(it - haystack.begin());
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
  return findText(haystack, needle, 0, true) != std::string_view::npos;
}

std::string_view trimSpaces(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The text after the first `start` and before the next `end` that follows it; empty when either
// is missing.
std::string_view textBetweenMarkers(std::string_view text, std::string_view start,
                                    std::string_view end, bool ignoreCase) {
  const size_t from = findText(text, start, 0, ignoreCase);
  if (from == std::string_view::npos) return {};
  const size_t begin = from + start.size();
  const size_t to = findText(text, end, begin, ignoreCase);
  if (to == std::string_view::npos) return {};
  return text.substr(begin, to - begin);
}

std::vector<std::string_view> splitText(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(what, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// The user agent: the value of the "User-Agent:" text in the headers, or, when that is empty, the
// text after the first ":" of the whole header text; the default when there is no such header.
// It is cut at the first line break, so a user agent never adds a line of its own.
std::string userAgentFor(std::string_view headers) {
  constexpr std::string_view kName = "User-Agent:";
  if (!containsNoCase(headers, kName)) return std::string(kDefaultUserAgent);
  const std::string searched = std::string(headers) + std::string(kCrLf);
  std::string_view agent = trimSpaces(textBetweenMarkers(searched, kName, kCrLf, true));
  if (agent.empty()) {
    const size_t colon = headers.find(':');
    agent = trimSpaces(headers.substr(colon + 1));
  }
  agent = agent.substr(0, agent.find_first_of("\r\n"));
  return std::string(trimSpaces(agent));
}

// The cookie entries of the Set-Cookie lines of a raw header block, joined with "; ".
std::string cookiesFromHeaders(std::string_view rawHeaders) {
  constexpr std::string_view kSetCookie = "Set-Cookie:";
  std::string cookies;
  for (std::string_view line : splitText(rawHeaders, kCrLf)) {
    if (textBefore(line, ": ") != "Set-Cookie") continue;
    if (line.find(';') == std::string_view::npos) {
      cookies += trimSpaces(removeAll(line, kSetCookie));
    } else {
      cookies += trimSpaces(textBetweenMarkers(line, kSetCookie, ";", false));
    }
    cookies += "; ";
  }
  if (cookies.size() >= 2) cookies.resize(cookies.size() - 2);
  return cookies;
}

// The header lines handed to libcurl, in the order of the header text. libcurl adds headers of
// its own (Accept, Expect, a form Content-Type for bodies, Proxy-Connection through a proxy); an
// empty "Name:" line switches each off so that only the lines of the header text, the user agent,
// Host and Content-Length go on the wire.
curl_slist* wireHeaders(std::string_view headers, std::string_view userAgent, bool sendsBody) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  bool sawAccept = false, sawExpect = false, sawContentType = false, sawUserAgent = false,
       sawProxyConnection = false;
  for (std::string_view line : splitText(headers, kCrLf)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(trimSpaces(line.substr(0, colon)));
    const std::string lowerName = lowerText(name);
    if (lowerName == "user-agent") {
      if (sawUserAgent) continue;
      sawUserAgent = true;
      add("User-Agent: " + std::string(userAgent));
      continue;
    }
    sawAccept = sawAccept || lowerName == "accept";
    sawExpect = sawExpect || lowerName == "expect";
    sawContentType = sawContentType || lowerName == "content-type";
    sawProxyConnection = sawProxyConnection || lowerName == "proxy-connection";
    // libcurl reads "Name:" as "do not send Name" and "Name;" as an empty header.
    if (trimSpaces(line.substr(colon + 1)).empty()) {
      add(name + ";");
    } else {
      add(std::string(line));
    }
  }
  if (!sawUserAgent) add("User-Agent: " + std::string(userAgent));
  if (!sawAccept) add("Accept:");
  if (!sawExpect) add("Expect:");
  if (!sawProxyConnection) add("Proxy-Connection:");
  if (sendsBody && !sawContentType) add("Content-Type:");
  return list;
}

}  // namespace

std::string_view httpMethodName(int method) {
  static constexpr std::string_view kNames[] = {"GET",     "POST",   "HEAD",  "PUT",
                                                "OPTIONS", "DELETE", "TRACE", "CONNECT"};
  if (method < kGet || method > kConnect) return kNames[kGet];
  return kNames[method];
}

std::string capitaliseHeaderNames(std::string_view headers) {
  std::string out;
  bool first = true;
  for (std::string_view line : splitText(headers, kCrLf)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!first) out += kCrLf;
    first = false;
    bool pieceStart = true;
    for (char c : line.substr(0, colon)) {
      out += pieceStart ? upperAscii(c) : c;
      pieceStart = c == '-';
    }
    out += line.substr(colon);
  }
  return out;
}

std::string textBefore(std::string_view text, std::string_view marker, int startPosition,
                       bool ignoreCase) {
  if (marker.empty()) return {};
  const size_t from = static_cast<size_t>(std::max(startPosition, 1) - 1);
  const size_t at = findText(text, marker, from, ignoreCase);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(0, at));
}

std::string urlHost(std::string_view url, bool keepPort) {
  std::string lowered = lowerText(url);
  if (lowered.empty() || lowered.back() != '/') lowered += '/';
  std::string_view marker = "https://";
  if (!lowered.starts_with(marker)) {
    marker = "http://";
    if (lowered.find(marker) == std::string::npos) lowered.insert(0, marker);
  }
  std::string host(textBetweenMarkers(lowered, marker, "/", false));
  if (!keepPort) host = host.substr(0, host.find(':'));
  return host;
}

int urlPort(std::string_view url) {
  const std::string host = urlHost(url, true);
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return startsWithIgnoringCase(url, "https") ? 443 : 80;
  int port = 0;
  for (char c : std::string_view(host).substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 99999) break;
    port = port * 10 + (c - '0');
  }
  return port;
}

std::string urlPath(std::string_view url) {
  const std::string host = urlHost(url);
  // The host is looked for after the scheme, so that a host such as "h" or "tp" is not found
  // inside "http://" itself.
  size_t from = 0;
  if (startsWithIgnoringCase(url, "https://")) {
    from = 8;
  } else if (startsWithIgnoringCase(url, "http://")) {
    from = 7;
  }
  const size_t at = findText(url, host, from, true);
  const size_t slash = url.find('/', at == std::string_view::npos ? from : at);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

std::string mergeCookieLists(std::string* oldCookies, std::string_view newCookies) {
  const std::string oldText = removeAll(oldCookies ? *oldCookies : std::string(), " ");
  const std::string newText = removeAll(newCookies, " ");
  auto entriesOf = [](std::string_view text) {
    std::vector<std::string_view> entries;
    for (std::string_view entry : splitText(text, ";")) {
      if (!entry.empty()) entries.push_back(entry);
    }
    return entries;
  };
  auto nameOf = [](std::string_view entry) { return trimSpaces(entry.substr(0, entry.find('='))); };

  std::vector<std::string_view> merged = entriesOf(newText);
  const size_t newCount = merged.size();
  for (std::string_view oldEntry : entriesOf(oldText)) {
    const bool replaced =
        std::any_of(merged.begin(), merged.begin() + newCount,
                    [&](std::string_view e) { return nameOf(e) == nameOf(oldEntry); });
    if (!replaced) merged.push_back(oldEntry);
  }

  std::vector<std::string_view> kept;
  for (std::string_view entry : merged) {
    if (entry.ends_with("=deleted")) continue;
    if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
    kept.push_back(entry);
  }
  std::string result;
  for (std::string_view entry : kept) {
    if (!result.empty()) result += "; ";
    result += entry;
  }
  if (oldCookies) *oldCookies = result;
  return result;
}

std::string HttpRequest(std::string_view url, HttpRequestArgs args) {
  if (!ensureCurlInitialised()) {
    reportSetupFailure(args.exchange);
    return {};
  }
  int method = args.method.value_or(kGet);
  if (method < kGet || method > kConnect) method = kGet;

  std::string headers = args.headers ? *args.headers : std::string();
  if (args.normaliseHeaderNames.value_or(true)) headers = capitaliseHeaderNames(headers);
  const bool https = startsWithIgnoringCase(url, "https://");
  const std::string userAgent = userAgentFor(headers);

  if (args.completeHeaders.value_or(true)) {
    if (headers.empty()) headers = "Accept: */*";
    if (!containsNoCase(headers, "Accept:")) headers += "\r\nAccept: */*";
    if (!containsNoCase(headers, "Referer:")) headers += "\r\nReferer: " + std::string(url);
    if (!containsNoCase(headers, "Accept-Language:")) headers += "\r\nAccept-Language: zh-cn";
    if (method == kPost && !containsNoCase(headers, "Content-Type:")) {
      headers += "\r\nContent-Type: application/x-www-form-urlencoded";
    }
  }
  if (args.cookies && !args.cookies->empty()) {
    headers += args.cookies->find("Cookie:") == std::string::npos ? "\r\nCookie: " : "\r\n";
    headers += *args.cookies;
  }
  if (args.headers) *args.headers = headers;

  std::string_view body;
  if (method != kGet) {
    body = args.postBytes.value_or(std::string_view());
    if (body.empty()) body = args.postText.value_or(std::string_view());
  }
  // HEAD never carries a body; GET has none; the other methods send one when there is one, and
  // POST and PUT always send their length.
  const bool sendsBody =
      method != kGet && method != kHead && (method == kPost || method == kPut || !body.empty());

  CurlHandle easy(curl_easy_init());
  if (!easy) {
    reportSetupFailure(args.exchange);
    return {};
  }
  CurlHeaderList wireList(wireHeaders(headers, userAgent, sendsBody));

  const std::string target = std::string(https ? "https://" : "http://") + urlHost(url) + ":" +
                             std::to_string(urlPort(url)) + urlPath(url);
  const std::string proxy(args.proxy.value_or(std::string_view()));
  CURL* h = easy.get();
  setBaseCurlOptions(h, target, proxy);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(args.connectTimeout.value_or(kHttpConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(args.totalTimeout.value_or(kHttpTotalTimeout).count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, args.noRedirect.value_or(false) ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  // A plain-http request never follows a redirect to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "http,https" : "http");
  // Without caller cookies, cookies set during this call's redirects are sent back within it;
  // nothing is kept between calls.
  if (!args.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, wireList.get());

  const std::string methodName(httpMethodName(method));
  switch (method) {
    case kGet:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case kHead:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case kPost:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      break;
    default:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodName.c_str());
      break;
  }
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A null data pointer would make libcurl read the body from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }

  std::string responseBody;
  std::string responseHeaders;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendCurlBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendCurlHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &responseHeaders);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) responseBody.clear();
  if (args.exchange) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const HttpFailure failure = httpFailureOf(code);
    const char* errorText = code == CURLE_OK                    ? ""
                            : failure == HttpFailure::kTooLarge ? kReplyTooLarge
                                                                : curl_easy_strerror(code);
    *args.exchange = HttpExchange{failure, code == CURLE_OK ? status : 0, errorText};
  }

  std::string cookies = cookiesFromHeaders(responseHeaders);
  if (args.mergeCookies.value_or(true) && args.cookies) {
    cookies = mergeCookieLists(args.cookies, cookies);
  }
  if (args.returnedHeaders) *args.returnedHeaders = std::move(responseHeaders);
  if (args.returnedCookies) *args.returnedCookies = std::move(cookies);
  return responseBody;
}

}  // namespace bridge

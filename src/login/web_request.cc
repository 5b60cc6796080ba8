#include "login/web_request.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <vector>

#include "core/ascii.h"
#include "core/encoding.h"
#include "json/text_templates.h"
#include "opq/curl_support.h"
#include "opq/http_request.h"

namespace bridge {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Source literals are UTF-8; the bridge's texts are code page 936.
std::string local(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

bool containsNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && asciiLower(text[i + j]) == asciiLower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(kCrLf, start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + kCrLf.size();
  }
  return lines;
}

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, start)) {
    out.append(text.substr(start, at - start));
    start = at + what.size();
  }
  out.append(text.substr(start));
  return out;
}

// Everything of the URL before its path: "http://host:port", scheme lower-cased, any user
// information dropped. Empty when the URL is not http or https or has no host.
std::string urlOrigin(std::string_view url) {
  std::string scheme;
  if (startsWithIgnoringCase(url, "http://")) {
    scheme = "http://";
  } else if (startsWithIgnoringCase(url, "https://")) {
    scheme = "https://";
  } else {
    return {};
  }
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return {};
  return scheme + std::string(authority);
}

// Decodes `bytes` from `charset` into UTF-8; undecodable bytes are skipped. False when iconv does
// not know the charset.
bool decodeCharset(std::string_view bytes, const std::string& charset, std::string* utf8) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(converter, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ) {
      ++in;  // a byte that is not of this charset
      --inLeft;
    } else if (errno == E2BIG) {
      const size_t used = static_cast<size_t>(outPtr - out.data());
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
    } else {
      break;  // an incomplete character at the end
    }
  }
  iconv_close(converter);
  out.resize(static_cast<size_t>(outPtr - out.data()));
  *utf8 = std::move(out);
  return true;
}

// The charset a <meta ...> tag declares within the first 1024 characters; empty when none.
std::string declaredCharset(std::string_view text) {
  static const std::regex kMetaCharset(R"(<meta.+?charset=[^\w]?([-\w]+))",
                                       std::regex::ECMAScript | std::regex::icase);
  const std::string head(text.substr(0, 1024));
  std::smatch match;
  if (!std::regex_search(head, match, kMetaCharset)) return {};
  return match[1].str();
}

// The header lines for libcurl, in the order of the header text, followed by empty "Name:" lines
// that switch off the headers libcurl would add of its own (Accept, Expect, a form Content-Type),
// so that only the text's lines, Host, Content-Length and Authorization go on the wire. False
// when a line is not a header line.
bool wireHeaders(std::string_view text, curl_slist** list) {
  auto add = [list](const std::string& line) {
    curl_slist* grown = curl_slist_append(*list, line.c_str());
    if (grown == nullptr) return false;
    *list = grown;
    return true;
  };
  bool sawAccept = false, sawExpect = false, sawContentType = false;
  for (std::string_view line : splitLines(text)) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    sawAccept = sawAccept || equalsIgnoringCase(name, "accept");
    sawExpect = sawExpect || equalsIgnoringCase(name, "expect");
    sawContentType = sawContentType || equalsIgnoringCase(name, "content-type");
    // A line "Name:" with nothing after it is libcurl's way of removing a header; "Name;" sends
    // it empty, as it was written.
    std::string wire(line);
    if (trimBlanks(line.substr(colon + 1)).empty()) wire = std::string(name) + ";";
    if (!add(wire)) return false;
  }
  if (!sawAccept && !add("Accept:")) return false;
  if (!sawExpect && !add("Expect:")) return false;
  if (!sawContentType && !add("Content-Type:")) return false;
  return true;
}

// Whether the transfer ever got a connection to the server (or the proxy).
bool connected(CURL* easy) {
  curl_off_t connectTime = 0;
  return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
         connectTime > 0;
}

}  // namespace

long webRequestTimeoutMilliseconds(int timeoutSeconds) {
  return timeoutSeconds > 0 ? timeoutSeconds * 1000L : 30000L;
}

std::string webRequestTarget(std::string_view url) {
  const std::string origin = urlOrigin(url);
  if (origin.empty()) return {};
  const size_t schemeEnd = url.find("://") + 3;
  const size_t pathStart = url.find_first_of("/?#", schemeEnd);
  if (pathStart == std::string_view::npos || url[pathStart] != '/') return "/";
  std::string_view target = url.substr(pathStart);
  return std::string(target.substr(0, target.find('#')));
}

std::string webRequestHeaderText(std::string_view headers, int method, std::string_view cookies,
                                 bool completeHeaders, bool normaliseHeaderNames) {
  std::string text(headers);
  if (!text.empty()) text += kCrLf;
  if (completeHeaders) {
    struct DefaultLine {
      std::string_view name;
      std::string_view line;
      bool postOnly;
    };
    static constexpr DefaultLine kDefaults[] = {
        {"User-Agent:",
         "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n",
         false},
        {"Accept:", "Accept: text/html, application/xhtml+xml, */*\r\n", false},
        {"Accept-Encoding:", "Accept-Encoding: gbk, GB2312\r\n", false},
        {"Accept-Language:", "Accept-Language: zh-cn\r\n", false},
        {"Content-Type:", "Content-Type: application/x-www-form-urlencoded\r\n", true},
        {"Cache-Control:", "Cache-Control: no-cache\r\n", false},
    };
    for (const DefaultLine& d : kDefaults) {
      if (d.postOnly && method != kPost) continue;
      if (!containsNoCase(text, d.name)) text += d.line;
    }
  }
  if (normaliseHeaderNames) text = capitaliseHeaderNames(text);

  // A keep-alive line given by the caller goes: the connection is the client's business.
  bool keepAlive = false;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with("Connection: ") && line.substr(12) == "keep-alive") {
      keepAlive = true;
    }
  }
  if (keepAlive) {
    std::string kept;
    for (std::string_view line : splitLines(text)) {
      if (line == "Connection: keep-alive") continue;
      if (!kept.empty()) kept += kCrLf;
      kept += line;
    }
    text = std::move(kept);
  }

  if (!cookies.empty() && !containsNoCase(text, "Cookie:")) {
    text += kCrLf;
    if (cookies.find("Cookie:") == std::string_view::npos) text += "Cookie: ";
    text += cookies;
    text += kCrLf;
  }
  return text;
}

std::string WebRequest(std::string_view url, const WebRequestArgs& args) {
  auto fail = [&args](std::string_view utf8Text) {
    if (args.statusText) *args.statusText = local(utf8Text);
    return std::string();
  };

  if (!ensureCurlInitialised()) return fail(kWebNoHttp);

  const std::string origin = urlOrigin(url);
  if (origin.empty()) return fail(kWebBadUrl);
  const bool https = origin.starts_with("https://");
  const std::string target = origin + webRequestTarget(url);
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
      return fail(kWebBadUrl);
    }
  }

  CurlHandle easy(curl_easy_init());
  if (!easy) return fail(kWebNoSession);
  CURL* h = easy.get();

  setBaseCurlOptions(h, target, args.proxy);

  // The same limit for each phase: resolving and connecting, then at most that long without a
  // byte moving while the request is sent and the response awaited and read.
  const long milliseconds = webRequestTimeoutMilliseconds(args.timeoutSeconds);
  if (curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, milliseconds / 1000) != CURLE_OK) {
    return fail(kWebNoTimeouts);
  }

  if (!args.serverUser.empty() && !args.serverPassword.empty()) {
    if (curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_USERNAME, args.serverUser.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PASSWORD, args.serverPassword.c_str()) != CURLE_OK) {
      return fail(kWebNoCredentials);
    }
  }
  if (!args.proxyUser.empty() && !args.proxyPassword.empty()) {
    if (curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, args.proxyUser.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, args.proxyPassword.c_str()) != CURLE_OK) {
      return fail(kWebNoCredentials);
    }
  }

  // libcurl keeps no cookies unless asked to, so the caller's cookies travel only in the header
  // text, and redirects from https never go back to plain http.
  if (curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, args.noRedirect ? 0L : 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") !=
          CURLE_OK) {
    return fail(kWebNoRedirectOption);
  }

  const std::string cookies = args.cookies ? *args.cookies : std::string();
  const std::string headerText = webRequestHeaderText(
      args.headers, args.method, cookies, args.completeHeaders, args.normaliseHeaderNames);
  curl_slist* rawList = nullptr;
  const bool headersOk = wireHeaders(headerText, &rawList);
  CurlHeaderList wireList(rawList);
  if (!headersOk || curl_easy_setopt(h, CURLOPT_HTTPHEADER, wireList.get()) != CURLE_OK) {
    return fail(kWebBadHeaders);
  }

  const std::string& body = args.postBytes.empty() ? args.postText : args.postBytes;
  const std::string methodName(httpMethodName(args.method));
  if (methodName == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (methodName == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (methodName != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodName.c_str());
  }

  std::string responseBody, responseHeaders;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendCurlBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendCurlHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &responseHeaders);

  const CURLcode result = curl_easy_perform(h);
  // The final response is complete once its header block has reached the empty line.
  const bool gotResponse =
      responseHeaders.ends_with("\r\n\r\n") || responseHeaders.ends_with("\n\n");
  if (result != CURLE_OK && !gotResponse) {
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
      return fail(kWebBadUrl);
    }
    if (!connected(h) || result == CURLE_SEND_ERROR) return fail(kWebSendFailed);
    return fail(kWebNoResponse);
  }
  // A read that fails once the response has begun keeps what was read; the status line still
  // tells what the server said.

  if (args.returnedHeaders) *args.returnedHeaders = responseHeaders;
  const std::vector<std::string_view> headerLines = splitLines(responseHeaders);
  if (args.statusText) {
    const std::string_view statusLine = headerLines.empty() ? std::string_view() : headerLines[0];
    *args.statusText = statusLine.size() > 9 ? std::string(statusLine.substr(9)) : std::string();
  }

  std::string newCookies;
  for (std::string_view line : headerLines) {
    if (textBefore(line, ": ") == "Set-Cookie") {
      constexpr std::string_view kSetCookie = "Set-Cookie:";
      std::string entry;
      if (line.find(';') == std::string_view::npos) {
        entry = removeAll(line, kSetCookie);
      } else {
        const size_t start = line.find(kSetCookie);
        const size_t from = start == std::string_view::npos ? 0 : start + kSetCookie.size();
        entry = std::string(line.substr(from, line.find(';', from) - from));
      }
      newCookies += trimBlanks(entry);
      newCookies += "; ";
    } else if (line.substr(0, 10) == "Location: " && args.redirectLocation) {
      *args.redirectLocation = std::string(line.substr(10));
    }
  }
  if (newCookies.ends_with("; ")) newCookies.resize(newCookies.size() - 2);
  std::string returned = args.returnedCookies ? *args.returnedCookies : std::string();
  if (!returned.empty() && !newCookies.empty() && !returned.ends_with("; ")) returned += "; ";
  returned += newCookies;
  if (args.mergeCookies && args.cookies && !args.cookies->empty()) {
    returned = mergeCookieLists(args.cookies, returned);
  }
  if (args.returnedCookies) *args.returnedCookies = std::move(returned);

  if (args.returnedBody) *args.returnedBody = responseBody;
  std::string text = responseBody.substr(0, responseBody.find('\0'));

  const std::string charset = declaredCharset(text);
  if (!charset.empty() && charset != "gbk" && charset != "gb2312") {
    std::string utf8;
    if (decodeCharset(responseBody, charset, &utf8)) {
      text = utf8ToLocalEscaped(utf8.substr(0, utf8.find('\0')));
    }
  }
  return text;
}

}  // namespace bridge

#include "login/web_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "fakes/http_recorder.h"
#include "opq/http_request.h"

namespace bridge {
namespace {

using fakes::HttpRecorder;
using std::chrono::seconds;

std::string local(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

std::string okResponse(std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// The request's header lines after the request line and Host, up to the empty line.
std::vector<std::string> headerLinesAfterHost(const std::string& request) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(request.substr(start, end - start));
    start = end + 2;
  }
  if (lines.size() >= 2 && lines[1].starts_with("Host: "))
    lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

constexpr char kUserAgent[] =
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";
constexpr char kAccept[] = "Accept: text/html, application/xhtml+xml, */*";
constexpr char kAcceptEncoding[] = "Accept-Encoding: gbk, GB2312";
constexpr char kAcceptLanguage[] = "Accept-Language: zh-cn";
constexpr char kCacheControl[] = "Cache-Control: no-cache";

TEST(WebRequestTest, UrlAloneSendsTheDefaultLinesInOrder) {
  HttpRecorder server;
  server.setResponse(okResponse("{\"ResponseData\":{}}"));
  std::string status;
  WebRequestArgs args;
  args.statusText = &status;
  EXPECT_EQ(WebRequest(server.url("/v1/login/getqrcode?qq=10001&json=1"), args),
            "{\"ResponseData\":{}}");
  EXPECT_EQ(status, "200 OK");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /v1/login/getqrcode?qq=10001&json=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\n" + kUserAgent + "\r\n" + kAccept + "\r\n" +
                kAcceptEncoding + "\r\n" + kAcceptLanguage + "\r\n" + kCacheControl + "\r\n\r\n");
}

TEST(WebRequestTest, HeaderLinesOnTheWire) {
  struct Case {
    const char* name;
    WebRequestArgs args;
    std::vector<std::string> lines;  // after the request line and Host
  };
  std::string cookies = "sid=1; lang=zh";
  WebRequestArgs post;
  post.method = kPost;
  post.postText = "a=1";
  WebRequestArgs ownLines;
  ownLines.headers = "accept: application/json\r\nconnection: keep-alive\r\nbogus";
  WebRequestArgs withCookies;
  withCookies.cookies = &cookies;
  WebRequestArgs bare;
  bare.headers = "X-One: 1";
  bare.completeHeaders = false;
  WebRequestArgs credentials;
  credentials.completeHeaders = false;
  credentials.serverUser = "u";
  credentials.serverPassword = "p";
  const Case cases[] = {
      {"POST gets the form content type before Cache-Control",
       post,
       {kUserAgent, kAccept, kAcceptEncoding, kAcceptLanguage,
        "Content-Type: application/x-www-form-urlencoded", kCacheControl, "Content-Length: 3"}},
      {"own lines are normalised, keep-alive and lines without a colon dropped",
       ownLines,
       {"Accept: application/json", kUserAgent, kAcceptEncoding, kAcceptLanguage, kCacheControl}},
      {"cookies go last as a Cookie line",
       withCookies,
       {kUserAgent, kAccept, kAcceptEncoding, kAcceptLanguage, kCacheControl,
        "Cookie: sid=1; lang=zh"}},
      {"completeHeaders off sends only the caller's lines", bare, {"X-One: 1"}},
      {"Basic credentials", credentials, {"Authorization: Basic dTpw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRecorder server;
    WebRequest(server.url("/p"), c.args);
    ASSERT_EQ(server.requests().size(), 1u);
    std::vector<std::string> lines = headerLinesAfterHost(server.requests()[0]);
    // libcurl writes Authorization right after Host; the rest keeps the text's order.
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(WebRequestTest, RequestTargets) {
  struct Case {
    const char* url;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8086?qq=1", "/"},
      {"http://127.0.0.1:8086", "/"},
      {"HTTP://Host/A/b?c=D#frag", "/A/b?c=D"},
      {"https://h:1/x", "/x"},
      {"ftp://h/x", ""},
      {"127.0.0.1:8086/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(webRequestTarget(c.url), c.target) << c.url;

  HttpRecorder server;
  WebRequest(server.url("?qq=1&json=1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET / HTTP/1.1\r\n")) << server.requests()[0];
}

TEST(WebRequestTest, FailureTexts) {
  int closedPort = 0;
  {
    HttpRecorder gone;
    closedPort = gone.port();
  }
  HttpRecorder silent;
  silent.setSilent(true);
  struct Case {
    std::string url;
    int timeoutSeconds;
    const char* status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 0, "711 发送请求失败!"},
      {silent.url("/"), 1, "712 服务器未响应!"},
      {"ftp://127.0.0.1/", 0, "701 解析URL地址失败!"},
      {"http://127.0.0.1:99999/", 0, "701 解析URL地址失败!"},
  };
  for (const Case& c : cases) {
    std::string status;
    WebRequestArgs args;
    args.statusText = &status;
    args.timeoutSeconds = c.timeoutSeconds;
    EXPECT_EQ(WebRequest(c.url, args), "") << c.url;
    EXPECT_EQ(localToUtf8Plain(status), c.status) << c.url;
  }
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(WebRequestTest, TimeOutOfEachPhase) {
  const std::pair<int, long> cases[] = {{0, 30000}, {-4, 30000}, {1, 1000}, {5, 5000}};
  for (const auto& [seconds, milliseconds] : cases) {
    EXPECT_EQ(webRequestTimeoutMilliseconds(seconds), milliseconds) << seconds;
  }
}

TEST(WebRequestTest, BodyTextEndsAtTheFirstZeroByte) {
  HttpRecorder server;
  const std::string body("ab\0cd", 5);
  server.setResponse(okResponse(body));
  std::string returnedBody;
  WebRequestArgs args;
  args.returnedBody = &returnedBody;
  EXPECT_EQ(WebRequest(server.url("/"), args), "ab");
  EXPECT_EQ(returnedBody, body);
}

TEST(WebRequestTest, ResponseHeadersCookiesAndLocation) {
  HttpRecorder server;
  server.setResponse(
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"
      "Location: http://127.0.0.1:1/next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string status, cookies, location, headers;
  WebRequestArgs args;
  args.noRedirect = true;
  args.statusText = &status;
  args.returnedCookies = &cookies;
  args.redirectLocation = &location;
  args.returnedHeaders = &headers;
  EXPECT_EQ(WebRequest(server.url("/"), args), "");
  EXPECT_EQ(status, "302 Found");
  EXPECT_EQ(cookies, "a=1; b=2");
  EXPECT_EQ(location, "http://127.0.0.1:1/next");
  EXPECT_TRUE(headers.starts_with("HTTP/1.1 302 Found\r\nSet-Cookie: a=1; path=/\r\n")) << headers;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WebRequestTest, RedirectsAreFollowedUnlessSwitchedOff) {
  for (const bool noRedirect : {false, true}) {
    SCOPED_TRACE(noRedirect ? "noRedirect" : "followed");
    HttpRecorder server;
    server.setResponses({"HTTP/1.1 302 Found\r\nLocation: " + server.url("/next") +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         okResponse("final")});
    std::string status;
    WebRequestArgs args;
    args.noRedirect = noRedirect;
    args.statusText = &status;
    EXPECT_EQ(WebRequest(server.url("/first"), args), noRedirect ? "" : "final");
    EXPECT_EQ(status, noRedirect ? "302 Found" : "200 OK");
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), noRedirect ? 1u : 2u);
    if (!noRedirect) {
      EXPECT_TRUE(requests[1].starts_with("GET /next HTTP/1.1\r\n")) << requests[1];
    }
  }
}

TEST(WebRequestTest, ProxyGetsTheAbsoluteUrlAndItsCredentials) {
  HttpRecorder proxy;
  proxy.setResponse(okResponse("via proxy"));
  WebRequestArgs args;
  args.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  args.proxyUser = "u";
  args.proxyPassword = "p";
  EXPECT_EQ(WebRequest("http://qr.example.test:8080/a?b=1", args), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string request = proxy.requests()[0];
  EXPECT_TRUE(request.starts_with("GET http://qr.example.test:8080/a?b=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos) << request;
}

TEST(WebRequestTest, DeclaredCharsetIsConvertedUnlessGbk) {
  const std::string chinese = "中文";  // UTF-8 here
  const std::string gbkChinese = local(chinese);
  const std::string padding(1100, ' ');
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"utf-8 converted", "<html><META charset=\"utf-8\">" + chinese,
       "<html><META charset=\"utf-8\">" + gbkChinese},
      {"http-equiv form converted",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">" + chinese,
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">" + gbkChinese},
      {"gbk kept", "<meta charset=gbk>" + gbkChinese, "<meta charset=gbk>" + gbkChinese},
      {"gb2312 kept", "<meta charset='gb2312'>" + gbkChinese,
       "<meta charset='gb2312'>" + gbkChinese},
      {"no meta kept", chinese, chinese},
      {"meta past the first 1024 characters kept", padding + "<meta charset=utf-8>" + chinese,
       padding + "<meta charset=utf-8>" + chinese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRecorder server;
    server.setResponse(okResponse(c.body, "Content-Type: text/html\r\n"));
    EXPECT_EQ(WebRequest(server.url("/")), c.text);
  }
}

}  // namespace
}  // namespace bridge

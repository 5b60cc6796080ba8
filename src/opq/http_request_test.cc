#include "opq/http_request.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_recorder.h"
#include "opq/opq_api.h"

namespace bridge {
namespace {

using fakes::HttpRecorder;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// Replaces every "{host}" with "127.0.0.1:" + port.
std::string withHost(std::string text, int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (size_t at = text.find("{host}"); at != std::string::npos; at = text.find("{host}", at)) {
    text.replace(at, 6, host);
  }
  return text;
}

// The request bytes a client must send: the request line, Host, the given lines, then
// Content-Length when there is a body to announce.
std::string wireRequest(std::string_view requestLine, int port,
                        const std::vector<std::string>& lines, std::string_view body,
                        bool announcesLength) {
  std::string bytes =
      std::string(requestLine) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& line : lines) bytes += line + "\r\n";
  if (announcesLength) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return bytes + "\r\n" + std::string(body);
}

class HttpRequestTest : public ::testing::Test {
 protected:
  // The only request the recorder received; fails the test when there is not exactly one.
  std::string onlyRequest() {
    EXPECT_TRUE(recorder_.waitForRequests(1, kWait));
    const std::vector<std::string> requests = recorder_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests.front();
  }

  HttpRecorder recorder_;
};

TEST_F(HttpRequestTest, OpqPostSendsExactlyTheListedHeaderLinesAndBody) {
  ASSERT_NE(recorder_.port(), 0);
  const std::string port = std::to_string(recorder_.port());
  const std::string url = opqCommandUrl(port, "10001");
  const std::string body = R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})";

  EXPECT_EQ(opqPost(url, body), "ok");
  EXPECT_EQ(onlyRequest(),
            wireRequest("POST /v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10001 HTTP/1.1",
                        recorder_.port(),
                        {"Accept: application/json",
                         "Content-Type: application/json; charset=utf-8", "Referer: " + url,
                         "Accept-Language: zh-cn", "User-Agent: " + std::string(kDefaultUserAgent)},
                        body, true));
}

TEST(OpqApiTest, EndpointsCarryPortAndQq) {
  struct Case {
    std::string built, expected;
  } cases[] = {
      {opqCommandUrl("8086", "123"),
       "http://127.0.0.1:8086/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=123"},
      {opqUploadUrl("8086", "123"), "http://127.0.0.1:8086/v1/upload?qq=123"},
      {opqQrCodeUrl("9000", "456"), "http://127.0.0.1:9000/v1/login/getqrcode?qq=456&json=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

// One request and the exact bytes it must put on the wire. "{host}" stands for 127.0.0.1 and
// the recorder's port.
struct WireCase {
  std::string name{};
  std::string url{};
  std::optional<int> method{};
  std::optional<std::string> headers{};
  std::optional<std::string> postText{};
  std::optional<std::string> postBytes{};
  std::optional<bool> completeHeaders{};
  std::optional<bool> normaliseHeaderNames{};
  std::optional<std::string> cookies{};
  std::string requestLine{};
  std::vector<std::string> lines{};
  std::string body{};
  bool announcesLength = false;
};

TEST_F(HttpRequestTest, PutsTheRequestOnTheWireAsBuilt) {
  const std::string ua = "User-Agent: " + std::string(kDefaultUserAgent);
  // Large enough for libcurl to want "Expect: 100-continue" (a media upload easily is).
  const std::string big(1536 * 1024, 'x');
  const std::vector<WireCase> cases = {
      {.name = "method 9 sends GET and no body",
       .url = "http://{host}/a",
       .method = 9,
       .postText = "ignored",
       .requestLine = "GET /a HTTP/1.1",
       .lines = {"Accept: */*", "Referer: http://{host}/a", "Accept-Language: zh-cn", ua}},
      {.name = "method -1 sends GET",
       .url = "http://{host}/a",
       .method = -1,
       .requestLine = "GET /a HTTP/1.1",
       .lines = {"Accept: */*", "Referer: http://{host}/a", "Accept-Language: zh-cn", ua}},
      {.name = "URL without scheme is http",
       .url = "{host}/v1/upload?qq=1",
       .requestLine = "GET /v1/upload?qq=1 HTTP/1.1",
       .lines = {"Accept: */*", "Referer: {host}/v1/upload?qq=1", "Accept-Language: zh-cn", ua}},
      {.name = "no path requests /",
       .url = "http://{host}",
       .requestLine = "GET / HTTP/1.1",
       .lines = {"Accept: */*", "Referer: http://{host}", "Accept-Language: zh-cn", ua}},
      {.name = "header names normalised, POST keeps its own content type",
       .url = "http://{host}/p",
       .method = kPost,
       .headers = "content-type: text/plain\r\nbogus line",
       .postText = "abc",
       .requestLine = "POST /p HTTP/1.1",
       .lines = {"Content-Type: text/plain", "Accept: */*", "Referer: http://{host}/p",
                 "Accept-Language: zh-cn", ua},
       .body = "abc",
       .announcesLength = true},
      {.name = "empty headers of a POST gain the form content type",
       .url = "http://{host}/p",
       .method = kPost,
       .postText = "k=v",
       .requestLine = "POST /p HTTP/1.1",
       .lines = {"Accept: */*", "Referer: http://{host}/p", "Accept-Language: zh-cn",
                 "Content-Type: application/x-www-form-urlencoded", ua},
       .body = "k=v",
       .announcesLength = true},
      {.name = "postBytes win over postText",
       .url = "http://{host}/p",
       .method = kPost,
       .headers = "Content-Type: application/octet-stream",
       .postText = "text",
       .postBytes = std::string("by\0tes", 6),
       .requestLine = "POST /p HTTP/1.1",
       .lines = {"Content-Type: application/octet-stream", "Accept: */*",
                 "Referer: http://{host}/p", "Accept-Language: zh-cn", ua},
       .body = std::string("by\0tes", 6),
       .announcesLength = true},
      {.name = "a large body is sent without Expect",
       .url = "http://{host}/big",
       .method = kPost,
       .headers = "Content-Type: text/plain",
       .postBytes = big,
       .completeHeaders = false,
       .requestLine = "POST /big HTTP/1.1",
       .lines = {"Content-Type: text/plain", ua},
       .body = big,
       .announcesLength = true},
      {.name = "without completion only the given lines are sent",
       .url = "http://{host}/put",
       .method = kPut,
       .headers = "X-Token: 1",
       .postText = "data",
       .completeHeaders = false,
       .requestLine = "PUT /put HTTP/1.1",
       .lines = {"X-Token: 1", ua},
       .body = "data",
       .announcesLength = true},
      {.name = "names stay as written when normalising is off",
       .url = "http://{host}/",
       .method = kDelete,
       .headers = "x-lower: v",
       .completeHeaders = false,
       .normaliseHeaderNames = false,
       .requestLine = "DELETE / HTTP/1.1",
       .lines = {"x-lower: v", ua}},
      {.name = "a given user agent is sent in its place",
       .url = "http://{host}/",
       .headers = "user-agent:  Custom/1.0 \r\nAccept: text/html",
       .requestLine = "GET / HTTP/1.1",
       .lines = {"User-Agent: Custom/1.0", "Accept: text/html", "Referer: http://{host}/",
                 "Accept-Language: zh-cn"}},
      {.name = "given cookies become a Cookie line",
       .url = "http://{host}/",
       .method = kHead,
       .cookies = "k=v; w=x",
       .requestLine = "HEAD / HTTP/1.1",
       .lines = {"Accept: */*", "Referer: http://{host}/", "Accept-Language: zh-cn",
                 "Cookie: k=v; w=x", ua}},
  };

  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRecorder recorder;
    ASSERT_NE(recorder.port(), 0);
    const std::string url = withHost(c.url, recorder.port());
    std::string headers = c.headers.value_or("");
    std::string cookies = c.cookies.value_or("");
    HttpRequestArgs args{.method = c.method,
                         .headers = c.headers ? &headers : nullptr,
                         .completeHeaders = c.completeHeaders,
                         .normaliseHeaderNames = c.normaliseHeaderNames};
    if (c.postText) args.postText = *c.postText;
    if (c.postBytes) args.postBytes = *c.postBytes;
    if (c.cookies) args.cookies = &cookies;
    HttpRequest(url, args);

    ASSERT_TRUE(recorder.waitForRequests(1, kWait));
    std::vector<std::string> lines;
    for (const std::string& line : c.lines) lines.push_back(withHost(line, recorder.port()));
    const std::string expected =
        wireRequest(c.requestLine, recorder.port(), lines, c.body, c.announcesLength);
    const std::string request = recorder.requests().front();
    // Header blocks are compared as text, bodies by size and content, so that a failure shows
    // the headers rather than a megabyte of body.
    const size_t headEnd = expected.find("\r\n\r\n") + 4;
    EXPECT_EQ(request.substr(0, headEnd), expected.substr(0, headEnd));
    EXPECT_EQ(request.size(), expected.size());
    EXPECT_TRUE(request.substr(std::min(headEnd, request.size())) == c.body);
  }
}

TEST_F(HttpRequestTest, HeaderTextIsRewrittenInPlace) {
  std::string headers = "content-type: text/plain\r\nbogus line";
  const std::string url = recorder_.url("/x");
  EXPECT_EQ(HttpRequest(url, {.method = kPost, .headers = &headers}), "ok");
  EXPECT_EQ(headers, "Content-Type: text/plain\r\nAccept: */*\r\nReferer: " + url +
                         "\r\nAccept-Language: zh-cn");
}

TEST_F(HttpRequestTest, ResponseHeadersAndCookiesAreReturned) {
  const std::string headerBlock =
      "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"
      "Content-Length: 7\r\n\r\n";
  recorder_.setResponse(headerBlock + "missing");

  struct Case {
    std::optional<std::string> cookies;
    std::optional<bool> mergeCookies;
    std::string returnedCookies, cookiesAfter;
  } cases[] = {
      {std::nullopt, std::nullopt, "a=1; b=2", ""},
      {"a=0; z=9", std::nullopt, "a=1; b=2; z=9", "a=1; b=2; z=9"},
      {"a=0; z=9", false, "a=1; b=2", "a=0; z=9"},
  };
  for (const Case& c : cases) {
    std::string cookies = c.cookies.value_or("");
    std::string returnedCookies = "stale", returnedHeaders = "stale";
    HttpRequestArgs args{.returnedCookies = &returnedCookies,
                         .returnedHeaders = &returnedHeaders,
                         .mergeCookies = c.mergeCookies};
    if (c.cookies) args.cookies = &cookies;
    // The status is not examined: an error page's body comes back as it came.
    EXPECT_EQ(HttpRequest(recorder_.url("/"), args), "missing");
    EXPECT_EQ(returnedHeaders, headerBlock);
    EXPECT_EQ(returnedCookies, c.returnedCookies);
    EXPECT_EQ(cookies, c.cookiesAfter);
  }
}

TEST_F(HttpRequestTest, RedirectsAreFollowedUnlessStopped) {
  struct Case {
    std::string location;
    std::optional<bool> noRedirect;
    std::string body;
    size_t requests;
    std::string secondRequestLine;
  } cases[] = {
      {"/next", std::nullopt, "final", 2, "GET /next HTTP/1.1"},
      {"/next", true, "moved", 1, ""},
      // A plain-http request never moves to https: the request fails.
      {"https://{host}/next", std::nullopt, "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    HttpRecorder recorder;
    recorder.setResponses(
        {"HTTP/1.1 302 Found\r\nLocation: " + withHost(c.location, recorder.port()) +
             "\r\nContent-Length: 5\r\n\r\nmoved",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"});
    EXPECT_EQ(HttpRequest(recorder.url("/start"), {.method = kPost, .noRedirect = c.noRedirect}),
              c.body);
    const std::vector<std::string> requests = recorder.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_TRUE(requests[0].starts_with("POST /start HTTP/1.1\r\n"));
    // A followed 302 turns the POST into a GET.
    if (c.requests > 1) {
      EXPECT_TRUE(requests[1].starts_with(c.secondRequestLine + "\r\n"));
    }
  }
}

TEST_F(HttpRequestTest, ProxyReceivesTheAbsoluteUrl) {
  const std::string proxy = "127.0.0.1:" + std::to_string(recorder_.port());
  const std::string url = "http://bridge.invalid/a?b=1";
  EXPECT_EQ(HttpRequest(url, {.proxy = proxy}), "ok");
  EXPECT_EQ(onlyRequest(), "GET " + url + " HTTP/1.1\r\nHost: bridge.invalid\r\nAccept: */*\r\n" +
                               "Referer: " + url + "\r\nAccept-Language: zh-cn\r\nUser-Agent: " +
                               std::string(kDefaultUserAgent) + "\r\n\r\n");
}

TEST(HttpRequestFailureTest, NothingListeningGivesEmptyBytes) {
  int closedPort = 0;
  {
    HttpRecorder gone;
    closedPort = gone.port();
  }
  std::string returnedHeaders = "stale";
  EXPECT_EQ(HttpRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/",
                        {.returnedHeaders = &returnedHeaders}),
            "");
  EXPECT_EQ(returnedHeaders, "");
}

TEST_F(HttpRequestTest, ServerThatNeverAnswersIsCutOffByTheTimeOut) {
  recorder_.setSilent(true);
  EXPECT_EQ(
      HttpRequest(
          recorder_.url("/slow"),
          {.method = kPost, .postText = "x", .connectTimeout = 1000ms, .totalTimeout = 1000ms}),
      "");
  // The request did reach the server: it was the wait for the answer that ended it.
  EXPECT_TRUE(recorder_.waitForRequests(1, kWait));
}

// A server on 127.0.0.1 that answers each request with a response head and then a body it
// streams in 1 MiB pieces: `bodyBytes` of it (plain, or chunked when chunked), or, when
// endless, until the client stops reading (bounded at 512 MiB, so a client without a cap ends
// the test instead of running it for ever). It counts the body bytes it got onto the socket.
class StreamingServer {
 public:
  struct Body {
    bool chunked;
    bool endless;
    size_t bodyBytes;        // what it sends; ignored when endless
    size_t announcedLength;  // Content-Length sent when not chunked
  };

  explicit StreamingServer(Body body) : body_(body) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listenFd_, 4);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
  size_t bodyBytesSent() const { return sent_; }

  static constexpr size_t kEndlessBound = size_t{512} << 20;

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listenFd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      head += body_.chunked ? "Transfer-Encoding: chunked\r\n"
                            : "Content-Length: " + std::to_string(body_.announcedLength) + "\r\n";
      head += "\r\n";
      if (writeAll(fd, head)) streamBody(fd);
      ::close(fd);
    }
  }

  void streamBody(int fd) {
    const std::string piece(size_t{1} << 20, 'x');
    const size_t total = body_.endless ? kEndlessBound : body_.bodyBytes;
    while (sent_ < total && !stopping_) {
      const size_t length = std::min(piece.size(), total - sent_);
      std::string bytes;
      if (body_.chunked) bytes = hexLength(length) + "\r\n";
      bytes.append(piece, 0, length);
      if (body_.chunked) bytes += "\r\n";
      if (!writeAll(fd, bytes)) return;
      sent_ += length;
    }
    if (body_.chunked && !body_.endless) writeAll(fd, "0\r\n\r\n");
  }

  static std::string hexLength(size_t length) {
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%zx", length);
    return digits;
  }

  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  const Body body_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Every response body is capped at 64 MiB: past it the call fails as "reply too large" and stops
// reading, so a reply that never ends costs neither the time-out nor memory.
TEST(HttpRequestCapTest, BodiesPastTheCapFailAsTooLarge) {
  constexpr size_t kCap = kMaxResponseBodyBytes;
  // What may be on its way in socket buffers when the client stops reading, and what the
  // server writes before it hears the connection is gone (20 MiB seen on a loaded machine).
  constexpr size_t kInFlight = size_t{32} << 20;
  struct Case {
    const char* name;
    StreamingServer::Body body;
    HttpFailure failure;
    size_t bodySize;    // of the result
    size_t sentAtMost;  // by the server
  } cases[] = {
      {"a chunked body that never ends",
       {true, true, 0, 0},
       HttpFailure::kTooLarge,
       0,
       kCap + kInFlight},
      {"a chunked body one byte past the cap",
       {true, false, kCap + 1, 0},
       HttpFailure::kTooLarge,
       0,
       kCap + 1},
      {"an announced length past the cap",
       {false, false, kCap + 1, kCap + 1},
       HttpFailure::kTooLarge,
       0,
       kInFlight},
      {"a chunked body of exactly the cap", {true, false, kCap, 0}, HttpFailure::kNone, kCap, kCap},
      {"an announced length of exactly the cap",
       {false, false, kCap, kCap},
       HttpFailure::kNone,
       kCap,
       kCap},
  };
  for (const Case& c : cases) {
    StreamingServer server(c.body);
    HttpExchange exchange;
    exchange.failure = HttpFailure::kTransfer;
    const std::string body = HttpRequest(server.url(), {.exchange = &exchange});
    EXPECT_EQ(exchange.failure, c.failure) << c.name << ": " << exchange.errorText;
    EXPECT_EQ(body.size(), c.bodySize) << c.name;
    if (c.failure == HttpFailure::kTooLarge) {
      EXPECT_EQ(exchange.errorText, "reply too large (over 64 MiB)") << c.name;
    }
    EXPECT_LE(server.bodyBytesSent(), c.sentAtMost) << c.name;
  }
}

// An HTTPS server on 127.0.0.1 whose certificate (for IP 127.0.0.1) is signed by itself, so no
// trust store vouches for it. It answers "ok" to every connection whose handshake completes and
// counts those handshakes.
class SelfSignedHttpsServer {
 public:
  SelfSignedHttpsServer() {
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX extensionContext;
    X509V3_set_ctx_nodb(&extensionContext);
    X509V3_set_ctx(&extensionContext, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* altName =
        X509V3_EXT_conf_nid(nullptr, &extensionContext, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, altName, -1);
    X509_EXTENSION_free(altName);
    X509_sign(cert, key_, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key_);
    X509_free(cert);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listenFd_, 4);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SelfSignedHttpsServer() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(context_);
    EVP_PKEY_free(key_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listenFd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char request[4096];
        SSL_read(ssl, request, sizeof(request));
        constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  EVP_PKEY* key_ = nullptr;
  SSL_CTX* context_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(HttpsTest, SelfSignedCertificateIsRefused) {
  SelfSignedHttpsServer server;
  // Control: a client that skips verification does get the server's answer.
  std::string insecureBody;
  CURL* insecure = curl_easy_init();
  ASSERT_NE(insecure, nullptr);
  curl_easy_setopt(insecure, CURLOPT_URL, server.url().c_str());
  curl_easy_setopt(insecure, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(insecure, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(insecure, CURLOPT_PROXY, "");
  curl_easy_setopt(insecure, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(insecure, CURLOPT_WRITEDATA, &insecureBody);
  EXPECT_EQ(curl_easy_perform(insecure), CURLE_OK);
  curl_easy_cleanup(insecure);
  ASSERT_EQ(insecureBody, "ok");
  ASSERT_EQ(server.handshakes(), 1);

  EXPECT_EQ(HttpRequest(server.url()), "");
  EXPECT_EQ(server.handshakes(), 1);
}

TEST(UrlHelpersTest, HostPortAndPath) {
  struct Case {
    std::string url, host, hostWithPort;
    int port;
    std::string path;
  } cases[] = {
      {"HTTPS://Example.COM/Path/To?Q=A", "example.com", "example.com", 443, "/Path/To?Q=A"},
      {"127.0.0.1:8086/v1/upload?qq=1", "127.0.0.1", "127.0.0.1:8086", 8086, "/v1/upload?qq=1"},
      {"http://127.0.0.1:8086", "127.0.0.1", "127.0.0.1:8086", 8086, "/"},
      {"https://Host:8443/a/B", "host", "host:8443", 8443, "/a/B"},
      {"http://h/x", "h", "h", 80, "/x"},
      {"https://tp:1/ttp", "tp", "tp:1", 1, "/ttp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHost(c.url), c.host);
    EXPECT_EQ(urlHost(c.url, true), c.hostWithPort);
    EXPECT_EQ(urlPort(c.url), c.port);
    EXPECT_EQ(urlPath(c.url), c.path);
  }
}

TEST(HeaderHelpersTest, CapitaliseHeaderNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type: text/plain\r\nbogus line", "Content-Type: text/plain"},
      {"accept:*/*", "Accept:*/*"},
      {"x-forwarded-for: a-b\r\n\r\nuser-agent:b\r\n", "X-Forwarded-For: a-b\r\nUser-Agent:b"},
      {"aCCEPT-lANGUAGE: zh", "ACCEPT-LANGUAGE: zh"},
      {"no colon here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(capitaliseHeaderNames(c.in), c.out) << c.in;
}

TEST(HeaderHelpersTest, TextBefore) {
  struct Case {
    std::string text, marker;
    int start;
    bool ignoreCase;
    std::string out;
  } cases[] = {
      {"Set-Cookie: a=1", ": ", 1, false, "Set-Cookie"},
      {"abcabc", "c", 4, false, "abcab"},
      {"abcabc", "c", 0, false, "ab"},
      {"ABC", "b", 1, true, "A"},
      {"ABC", "b", 1, false, ""},
      {"abc", "x", 1, false, ""},
      {"abc", "a", 9, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textBefore(c.text, c.marker, c.start, c.ignoreCase), c.out)
        << c.text << " / " << c.marker;
  }
}

TEST(CookieHelpersTest, MergeCookieLists) {
  struct Case {
    std::string oldCookies, newCookies, merged;
  } cases[] = {
      {"a=1; b=2", "b=3; c=deleted", "b=3; a=1"}, {"", "x=1", "x=1"},         {"a=1", "", "a=1"},
      {"a=1; a=1", "b=2;b=2", "b=2; a=1"},        {"a = 1", "a=deleted", ""},
  };
  for (const Case& c : cases) {
    std::string old = c.oldCookies;
    EXPECT_EQ(mergeCookieLists(&old, c.newCookies), c.merged) << c.oldCookies;
    EXPECT_EQ(old, c.merged);
  }
}

}  // namespace
}  // namespace bridge

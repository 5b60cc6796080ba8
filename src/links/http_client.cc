#include "links/http_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

struct HttpUrl {
  std::string host, port, target, hostHeader;
};

bool parseHttpUrl(std::string_view url, HttpUrl* out, std::string* error) {
  if (!url.starts_with("http://")) {
    *error = url.starts_with("https://") ? "https:// is not supported" : "not an http:// URL";
    return false;
  }
  url.remove_prefix(7);
  const size_t slash = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, slash);
  out->target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out->target.front() == '?') out->target.insert(0, "/");
  out->hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port = "80";
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return (*error = "bad address", false);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return (*error = "bad address", false);
  out->host = std::string(host);
  out->port = std::string(port);
  return true;
}

}  // namespace

struct HttpClient::Impl {
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  std::string connectedTo;  // "host:port" of the open connection
  beast::flat_buffer buffer;

  // One request on the open connection (opened first when needed). `fresh` says whether the
  // connection was opened for this request, so that a stale kept-alive one is retried.
  HttpResult attempt(const HttpUrl& url, const http::request<http::string_body>& request,
                     std::chrono::steady_clock::time_point deadline, bool* fresh) {
    HttpResult result;
    beast::error_code ec;
    const std::string endpoint = url.host + ":" + url.port;
    *fresh = false;
    if (!stream || connectedTo != endpoint) {
      stream.reset();
      stream.emplace(ioc);
      buffer.clear();
      tcp::resolver resolver(ioc);
      const auto addresses = resolver.resolve(url.host, url.port, ec);
      if (ec) return (result.error = "resolve: " + ec.message(), result);
      stream->expires_at(deadline);
      // A blocking connect with the stream's deadline: run the asynchronous one to its end.
      stream->async_connect(addresses, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      ioc.restart();
      ioc.run();
      if (ec) {
        stream.reset();
        return (result.error = "connect: " + ec.message(), result);
      }
      stream->socket().set_option(tcp::no_delay(true), ec);
      connectedTo = endpoint;
      *fresh = true;
    }
    stream->expires_at(deadline);
    http::async_write(*stream, request, [&](beast::error_code e, size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    if (ec) {
      stream.reset();
      return (result.error = "write: " + ec.message(), result);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    http::async_read(*stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    if (ec) {
      stream.reset();
      return (result.error = "read: " + ec.message(), result);
    }
    const http::response<http::string_body>& response = parser.get();
    result.status = response.result_int();
    result.body = response.body();
    if (!response.keep_alive()) stream.reset();
    return result;
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

HttpResult HttpClient::post(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, std::chrono::milliseconds timeout) {
  HttpUrl parsed;
  HttpResult result;
  if (!parseHttpUrl(url, &parsed, &result.error)) return result;
  http::request<http::string_body> request(http::verb::post, parsed.target, 11);
  request.set(http::field::host, parsed.hostHeader);
  request.set(http::field::user_agent, "opqbridge");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  request.keep_alive(true);
  request.prepare_payload();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool fresh = false;
  result = impl_->attempt(parsed, request, deadline, &fresh);
  // A kept-alive connection the peer closed meanwhile fails at once: one new connection.
  if (result.status == 0 && !fresh && std::chrono::steady_clock::now() < deadline) {
    result = impl_->attempt(parsed, request, deadline, &fresh);
  }
  return result;
}

std::string hmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace bridge

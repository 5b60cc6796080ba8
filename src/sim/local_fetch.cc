#include "sim/local_fetch.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bridge::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::string> fetchLocalUrl(const std::string& url,
                                         std::chrono::milliseconds timeout) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  const std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostPort;
  std::string port = "80";
  if (hostPort.rfind("[::1]", 0) == 0) {
    host = "::1";
    if (hostPort.size() > 6 && hostPort[5] == ':') port = hostPort.substr(6);
  } else if (const size_t colon = hostPort.find(':'); colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
  if (host == "localhost") host = "127.0.0.1";

  beast::error_code ec;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return std::nullopt;
  stream.expires_after(timeout);
  stream.connect(endpoints, ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, hostPort);
  request.set(http::field::user_agent, "opq-sim");
  stream.expires_after(timeout);
  http::write(stream, request, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  if (ec || parser.get().result() != http::status::ok) return std::nullopt;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return std::move(parser.get().body());
}

}  // namespace bridge::sim

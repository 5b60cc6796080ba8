#include "links/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "links/net_server.h"

namespace bridge {
namespace {

TEST(HttpClientTest, PostsTheBodyWithItsHeadersOnOneKeptAliveConnection) {
  NetServer server;
  std::mutex mutex;
  std::set<std::string> peers;
  server.setRequestRoutine([&](NetRequest request, NetServer::Responder respond) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      peers.insert(request.peer);
    }
    NetResponse response;
    response.status = request.path == "/gone" ? 404 : 200;
    response.body = std::string(request.header("x-self-id")) + "|" +
                    std::string(request.header("content-type")) + "|" + request.body;
    respond(std::move(response));
  });
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error));
  const std::string root = "http://127.0.0.1:" + std::to_string(server.port());
  HttpClient client;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"X-Self-ID", "10000"}};
  HttpResult first =
      client.post(root + "/onebot", headers, "{\"a\":\"你\"}", std::chrono::seconds(5));
  EXPECT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.body, "10000|application/json|{\"a\":\"你\"}");
  HttpResult second = client.post(root + "/gone", headers, "{}", std::chrono::seconds(5));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(peers.size(), 1u);  // the same connection both times
}

TEST(HttpClientTest, NoAnswerIsAnErrorNotAStatus) {
  HttpClient client;
  // Nothing listens on a port just freed.
  uint16_t port;
  {
    NetServer probe;
    std::string error;
    ASSERT_TRUE(probe.listen("127.0.0.1", 0, &error));
    port = probe.port();
  }
  HttpResult refused = client.post("http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}",
                                   std::chrono::seconds(5));
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error.rfind("connect: ", 0), 0u) << refused.error;

  // A server that never answers runs into the time-out.
  NetServer silent;
  std::vector<NetServer::Responder> held;
  std::mutex mutex;
  silent.setRequestRoutine([&](NetRequest, NetServer::Responder respond) {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(respond));
  });
  std::string error;
  ASSERT_TRUE(silent.listen("127.0.0.1", 0, &error));
  HttpResult late = client.post("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, "{}",
                                std::chrono::milliseconds(200));
  EXPECT_EQ(late.status, 0);
  EXPECT_FALSE(late.error.empty());
  EXPECT_EQ(client.post("https://x/", {}, "", std::chrono::seconds(1)).error,
            "https:// is not supported");
  silent.stop();
}

TEST(HttpClientTest, SignaturesAreHmacSha1InHex) {
  // RFC 2202's test case 2, and the well-known pangram.
  EXPECT_EQ(hmacSha1Hex("Jefe", "what do ya want for nothing?"),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmacSha1Hex("key", "The quick brown fox jumps over the lazy dog"),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
}

}  // namespace
}  // namespace bridge

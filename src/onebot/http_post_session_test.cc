#include "onebot/http_post_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "links/http_client.h"
#include "links/net_server.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The application: answers each POST with what `decide` says, records what it took.
class FakeApplication {
 public:
  // Returns the status and body for the n-th request (from 0).
  using Decide = std::function<NetResponse(size_t n, const NetRequest&)>;

  explicit FakeApplication(Decide decide, uint16_t port = 0) : decide_(std::move(decide)) {
    server_.setRequestRoutine([this](NetRequest request, NetServer::Responder respond) {
      NetResponse response;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        response = decide_(requests_.size(), request);
        requests_.push_back(request);
        if (response.status / 100 == 2) taken_.push_back(request.body);
      }
      changed_.notify_all();
      respond(std::move(response));
    });
    std::string error;
    EXPECT_TRUE(server_.listen("127.0.0.1", port, &error)) << error;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  uint16_t port() const { return server_.port(); }

  std::vector<std::string> waitForTaken(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return taken_.size() >= count; });
    return taken_;
  }
  std::vector<NetRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  Decide decide_;
  NetServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NetRequest> requests_;
  std::vector<std::string> taken_;
};

NetResponse status(int code, std::string body = "") {
  NetResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<LogLevel> levels;
  HttpPostSession::LogRoutine routine() {
    return [this](LogLevel level, std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(line);
        levels.push_back(level);
      }
      changed.notify_all();
    };
  }
  // The level of the first line holding `part`; nullopt when none does.
  std::optional<LogLevel> levelOf(std::string_view part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return levels[i];
    }
    return std::nullopt;
  }
  size_t countLocked(std::string_view part) {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
  }
  size_t count(std::string_view part) {
    std::lock_guard<std::mutex> lock(mutex);
    return countLocked(part);
  }
  void waitFor(std::string_view part) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 20s, [&] { return countLocked(part) > 0; });
  }
};

TEST(HttpPostSessionTest, SignsTheExactBodyAndHandsOnAQuickOperation) {
  FakeApplication app([](size_t n, const NetRequest&) {
    return n == 0 ? status(200, R"({"reply":"pong"})") : status(204);
  });
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answers;
  HttpPostOptions options;
  options.url = app.url();
  options.selfId = "10000";
  options.secret = "hmac-key";
  HttpPostSession session(options,
                          [&](const std::string& event, const std::string& answer) {
                            std::lock_guard<std::mutex> lock(mutex);
                            answers.emplace_back(event, answer);
                          },
                          {});
  // An emoji escaped as our serializer may write it goes out as the character itself.
  session.post(R"({"post_type":"message","raw_message":"\ud83d\ude00 \u4f60\/"})");
  session.post(R"({"post_type":"notice"})");
  const auto taken = app.waitForTaken(2);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], "{\"post_type\":\"message\",\"raw_message\":\"😀 你/\"}");
  const auto requests = app.requests();
  EXPECT_EQ(requests[0].header("x-signature"), "sha1=" + hmacSha1Hex("hmac-key", taken[0]));
  EXPECT_EQ(requests[0].header("x-self-id"), "10000");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  session.stop(1s);
  ASSERT_EQ(answers.size(), 1u);  // 204 is no quick operation
  EXPECT_EQ(answers[0].second, R"({"reply":"pong"})");
}

TEST(HttpPostSessionTest, EventsWaitOutAnApplicationThatIsDownOrFailingAndArriveInOrder) {
  // First nobody listens; then the application answers 503 twice and 403 once before it takes
  // events; one event it refuses with 404 (dropped, not retried).
  uint16_t port;
  {
    NetServer probe;
    std::string error;
    ASSERT_TRUE(probe.listen("127.0.0.1", 0, &error));
    port = probe.port();
  }
  Log log;
  HttpPostOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  options.timeout = 2s;
  options.counters = std::make_shared<EventCounters>();
  HttpPostSession session(options, {}, log.routine());
  EXPECT_TRUE(session.reachable());
  for (int i = 0; i < 5; ++i) session.post("{\"n\":" + std::to_string(i) + "}");
  // The session has failed at least once before the application appears.
  log.waitFor("no answer");
  ASSERT_EQ(log.count("no answer"), 1u);
  // The line comes as the attempt ends; the outage is noted right after it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (session.reachable() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(session.reachable());
  FakeApplication app(
      [](size_t n, const NetRequest& request) {
        if (n < 2) return status(503);
        if (n == 2) return status(403);
        if (request.body == "{\"n\":3}") return status(404);
        return status(200);
      },
      port);
  for (int i = 5; i < 8; ++i) session.post("{\"n\":" + std::to_string(i) + "}");
  const auto taken = app.waitForTaken(7);
  EXPECT_EQ(taken, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":4}",
                                             "{\"n\":5}", "{\"n\":6}", "{\"n\":7}"}));
  session.stop(1s);
  EXPECT_EQ(session.waiting(), 0u);
  EXPECT_TRUE(session.reachable());
  // The first three answers came seconds apart, after the last post: all eight waited out the
  // outage; the one refused with 404 is lost.
  EXPECT_EQ(options.counters->kept.load(), 8u);
  EXPECT_EQ(options.counters->forwarded.load(), 7u);
  EXPECT_EQ(options.counters->dropped.load(), 1u);
  EXPECT_EQ(log.count("answered 503"), 1u);  // once per change, not per attempt
  EXPECT_EQ(log.count("refused with 403"), 1u);
  EXPECT_EQ(log.count("answered 404 to an event"), 1u);
  EXPECT_EQ(log.count("delivering again"), 1u);
  // Failures are warnings (a log file keeps them on the console too); the recovery is news.
  EXPECT_EQ(log.levelOf("no answer"), LogLevel::kWarn);
  EXPECT_EQ(log.levelOf("answered 503"), LogLevel::kWarn);
  EXPECT_EQ(log.levelOf("answered 404 to an event"), LogLevel::kWarn);
  EXPECT_EQ(log.levelOf("delivering again"), LogLevel::kInfo);
}

TEST(HttpPostSessionTest, TheQueueIsBoundedWhileTheApplicationIsAway) {
  HttpPostOptions options;
  options.url = "http://127.0.0.1:1/";
  options.maxEvents = 3;
  options.counters = std::make_shared<EventCounters>();
  HttpPostSession session(options, {}, {});
  for (int i = 0; i < 100; ++i) session.post("{}");
  EXPECT_LE(session.waiting(), 4u);  // the bound, and the one being sent
  session.stop(0s);
  // Whatever the sender had taken by then, all but those still waiting were let go.
  EXPECT_EQ(options.counters->dropped.load(), 100u - session.waiting());
  EXPECT_EQ(options.counters->forwarded.load(), 0u);
}

TEST(HttpPostSessionTest, SignedBodiesAreWrittenAsJsonStringifyWritesThem) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":"\u0041\u00e9\u4F60"})", "{\"a\":\"Aé你\"}"},
      {R"({"a":"\ud83d\ude00"})", "{\"a\":\"😀\"}"},
      {R"({"a":"\ud83d x"})", R"({"a":"\ud83d x"})"},  // a lone surrogate stays escaped
      {R"({"a":"\u001F\u0008\n\"\\\/"})", R"({"a":"\u001f\b\n\"\\/"})"},
      {R"({"a\u0062":1,"c":[true,null,-1.5]})", R"({"ab":1,"c":[true,null,-1.5]})"},
      {R"({"a":"\u0022"})", R"({"a":"\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(withUtf8Characters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bridge

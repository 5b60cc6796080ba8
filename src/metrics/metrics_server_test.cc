#include "metrics/metrics_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "fakes/exposition_parser.h"
#include "fakes/onebot_app_clients.h"
#include "metrics/exposition.h"
#include "onebot/hub.h"

namespace bridge {
namespace {

using fakes::ExpositionText;
using fakes::HttpAnswer;
using fakes::HttpAppClient;
using fakes::parseExposition;

// A session whose transport is the test: it counts what it is handed as forwarded while up,
// kept while down.
class CountingSession : public OneBotSession {
 public:
  CountingSession(std::string name, bool events)
      : OneBotSession(std::move(name)), events_(events) {}
  bool takesEvents() const override { return events_; }
  MessageFormat messageFormat() const override { return MessageFormat::kString; }
  void deliverEvent(EventForms&) override {
    ++(up ? sharedCounters()->forwarded : sharedCounters()->kept);
  }
  void deliverHeartbeat(std::string_view) override {}
  bool connected() const override { return up; }

  std::atomic<bool> up{true};

 private:
  const bool events_;
};

class MetricsServerTest : public testing::Test {
 protected:
  MetricsServerTest()
      : metrics_(registry_, BridgeProbes{
                                .sessions = [this] { return hub_.report(); },
                                .stats = &stats_,
                                .opqLinkUp = [this] { return opqUp_.load(); },
                                .accountOnline = [this] { return accountOnline_.load(); },
                                .storeRows = [] { return int64_t{1234}; },
                                .storeFileBytes = [] { return int64_t{1} << 33; },
                                .sendQueueLength = [] { return int64_t{3}; },
                            }),
        server_(metrics_) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
  }

  std::optional<HttpAnswer> get(const std::string& target, const std::string& method = "GET") {
    return HttpAppClient(server_.port()).request(method, target);
  }

  ExpositionText scrape() {
    const std::optional<HttpAnswer> answer = get("/metrics");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->contentType, kExpositionContentType);
    ExpositionText read = parseExposition(answer->body);
    EXPECT_TRUE(read.ok) << read.error << "\n" << answer->body;
    return read;
  }

  OneBotHub hub_;
  BridgeStats stats_;
  std::atomic<bool> opqUp_{true};
  std::atomic<bool> accountOnline_{true};
  MetricsRegistry registry_;
  BridgeMetrics metrics_;
  MetricsServer server_;
};

TEST_F(MetricsServerTest, TheMetricsTellEachSessionAndWhatWasRecorded) {
  auto universal = std::make_shared<CountingSession>("ws_reverse[0]", true);
  auto api = std::make_shared<CountingSession>("ws_reverse[1] API", false);
  auto poster = std::make_shared<CountingSession>("http_post[0]", true);
  for (const auto& session : {universal, api, poster}) hub_.add(session);
  poster->up = false;
  for (int i = 0; i < 3; ++i)
    hub_.publishEvent(R"({"post_type":"notice"})", MessageFormat::kString);
  stats_.opqEvents = 5;
  metrics_.actionDone("send_group_msg", 0);
  metrics_.actionDone("send_group_msg", 0);
  metrics_.actionDone("send_group_msg", 100);
  metrics_.opqCall("MessageSvc.PbSendMsg", std::chrono::milliseconds(30));
  metrics_.actionQueueLength().set(7);

  const ExpositionText read = scrape();
  ASSERT_TRUE(read.ok);
  const std::map<std::string, std::string> first = {{"session", "ws_reverse[0]"}};
  const std::map<std::string, std::string> second = {{"session", "http_post[0]"}};
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", first), 3);
  EXPECT_EQ(read.value("opqbridge_session_events_kept_total", first), 0);
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", second), 0);
  EXPECT_EQ(read.value("opqbridge_session_events_kept_total", second), 3);
  EXPECT_EQ(read.value("opqbridge_session_events_dropped_total", second), 0);
  // A session for actions only has a link and no events.
  EXPECT_EQ(read.value("opqbridge_session_link_up", {{"session", "ws_reverse[1] API"}}), 1);
  EXPECT_FALSE(
      read.value("opqbridge_session_events_forwarded_total", {{"session", "ws_reverse[1] API"}}));
  EXPECT_EQ(read.value("opqbridge_session_link_up", second), 0);
  EXPECT_EQ(read.value("opqbridge_opq_events_received_total"), 5);
  EXPECT_EQ(read.value("opqbridge_actions_total", {{"action", "send_group_msg"}, {"retcode", "0"}}),
            2);
  EXPECT_EQ(
      read.value("opqbridge_actions_total", {{"action", "send_group_msg"}, {"retcode", "100"}}), 1);
  EXPECT_EQ(read.value("opqbridge_opq_call_duration_seconds_bucket",
                       {{"cgi_cmd", "MessageSvc.PbSendMsg"}, {"le", "0.025"}}),
            0);
  EXPECT_EQ(read.value("opqbridge_opq_call_duration_seconds_bucket",
                       {{"cgi_cmd", "MessageSvc.PbSendMsg"}, {"le", "0.05"}}),
            1);
  EXPECT_EQ(read.value("opqbridge_action_queue_length"), 7);
  EXPECT_EQ(read.value("opqbridge_send_queue_length"), 3);
  EXPECT_EQ(read.value("opqbridge_opq_link_up"), 1);
  EXPECT_EQ(read.value("opqbridge_account_online"), 1);
  EXPECT_EQ(read.value("opqbridge_message_store_rows"), 1234);
  EXPECT_EQ(read.value("opqbridge_message_store_file_bytes"), 8589934592.0);
  // The conventions: counters end in _total, the latency is in seconds, each family has help.
  for (const auto& [name, type] : read.types) {
    EXPECT_TRUE(name.starts_with("opqbridge_")) << name;
    EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
    EXPECT_FALSE(read.help.at(name).empty()) << name;
  }
  EXPECT_EQ(read.types.at("opqbridge_opq_call_duration_seconds"), "histogram");
}

TEST_F(MetricsServerTest, HealthIsOkOnlyWhileOpqIsUpAndTheAccountLoggedIn) {
  const struct {
    bool opq, account;
    int status;
    const char* body;
  } cases[] = {
      {true, true, 200, R"({"opq":"up","account":"online"})"},
      {true, false, 503, R"({"opq":"up","account":"offline"})"},
      {false, true, 503, R"({"opq":"down","account":"online"})"},
      {false, false, 503, R"({"opq":"down","account":"offline"})"},
  };
  for (const auto& c : cases) {
    opqUp_ = c.opq;
    accountOnline_ = c.account;
    const std::optional<HttpAnswer> answer = get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.body;
    EXPECT_EQ(answer->contentType, "application/json");
    EXPECT_EQ(answer->body, c.body);
  }
  // The metrics say the same.
  const ExpositionText read = scrape();
  EXPECT_EQ(read.value("opqbridge_opq_link_up"), 0);
  EXPECT_EQ(read.value("opqbridge_account_online"), 0);
}

TEST_F(MetricsServerTest, OtherPathsAndMethodsAreRefused) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/", 404},         {"GET", "/metric", 404},  {"GET", "/metrics/x", 404},
      {"POST", "/metrics", 405}, {"PUT", "/healthz", 405}, {"GET", "/metrics?x=1", 200},
  };
  for (const auto& c : cases) {
    const std::optional<HttpAnswer> answer = get(c.target, c.method);
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace bridge

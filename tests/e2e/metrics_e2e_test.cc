// The metrics and the health of the real bridge, started from a configuration file with
// [metrics]: GET /metrics read strictly as Prometheus' text format while events and actions
// pass, get_status carrying the same counters, and GET /healthz following OPQ and the account.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/bridge_process.h"
#include "fakes/exposition_parser.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "fakes/onebot_app_clients.h"

namespace bridge::fakes {
namespace {

using Clock = std::chrono::steady_clock;
using Labels = std::map<std::string, std::string>;

// A group message of group 20002 from alice with this Content, sent now (the store keeps a
// week) and numbered by msgSeq, so each is a message of its own.
std::string groupEvent(std::string_view content, int msgSeq) {
  return std::string(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
                     R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
                     R"("SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,)"
                     R"("MsgSeq":)") +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"",)"
         R"("GroupCode":20002,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

constexpr std::string_view kNetworkLost =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_NETWORK_CHANGE",)"
    R"("EventData":{"Nick":"bot","Uin":10000,"Content":"Will ReConnect After:10s"}}})";
constexpr std::string_view kLoggedIn =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_LOGIN_SUCCESS",)"
    R"("EventData":{"Nick":"bot","Uin":10000}}})";

class MetricsE2eTest : public testing::Test {
 protected:
  // Starts the bridge with [metrics] and `ways` (after [opq]; "{ws}" becomes the port of a
  // [[ws]] server). Ports are found free by binding and releasing, so another program may take
  // one in between: the bridge then ends naming it and is started on fresh ones.
  void start(const std::string& topLevel, const std::string& ways) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      metricsPort_ = unusedPort();
      wsPort_ = unusedPort();
      if (wsPort_ == metricsPort_) continue;
      std::string text = ways;
      for (size_t at; (at = text.find("{ws}")) != std::string::npos;) {
        text.replace(at, 4, std::to_string(wsPort_));
      }
      std::ofstream(configPath()) << topLevel << "[opq]\nport = " << opq_->portText()
                                  << "\nqq = 10000\n\n[metrics]\nport = " << metricsPort_ << "\n\n"
                                  << text;
      bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
      ASSERT_TRUE(bridge_->started());
      const std::optional<std::string> line = bridge_->waitForLine("[metrics] ", 30s);
      ASSERT_TRUE(line) << bridge_->output();
      if (line->find("cannot listen") == std::string::npos) {
        ASSERT_NE(line->find("listening on http://127.0.0.1:" + std::to_string(metricsPort_) +
                             "/metrics and /healthz"),
                  std::string::npos)
            << *line;
        ASSERT_TRUE(opq_->waitForConnection(30s)) << bridge_->output();
        return;
      }
      EXPECT_EQ(bridge_->waitExit(), 2);
      bridge_.reset();
    }
    FAIL() << "every port tried was taken";
  }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  }

  std::string configPath() const { return configDirectory_.path() + "/bridge.toml"; }

  std::optional<HttpAnswer> get(const std::string& path) {
    return HttpAppClient(metricsPort_).request("GET", path);
  }

  // Scrapes until `done` holds of the text, which must read strictly each time; the last
  // reading (or an unreadable one) when it does not within the time.
  ExpositionText scrapeUntil(const std::function<bool(const ExpositionText&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const Clock::time_point until = Clock::now() + timeout;
    ExpositionText read;
    for (;;) {
      const std::optional<HttpAnswer> answer = get("/metrics");
      EXPECT_TRUE(answer);
      if (!answer) return {};
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->contentType, "text/plain; version=0.0.4; charset=utf-8");
      read = parseExposition(answer->body);
      EXPECT_TRUE(read.ok) << read.error << "\n" << answer->body;
      if (!read.ok || done(read) || Clock::now() >= until) return read;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The health until its status is `status`; the last answer.
  std::optional<HttpAnswer> healthUntil(int status) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::optional<HttpAnswer> answer = get("/healthz");
      if ((answer && answer->status == status) || Clock::now() >= until) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::optional<FakeOpq> opq_{std::in_place};
  FakeOneBot app_;
  TempDirectory configDirectory_;
  std::optional<BridgeProcess> bridge_;
  uint16_t metricsPort_ = 0;
  uint16_t wsPort_ = 0;
};

TEST_F(MetricsE2eTest, CountersMoveAsEventsAndActionsPass) {
  // The forward server keeps two events while no client is connected.
  ASSERT_NO_FATAL_FAILURE(start("event_buffer = 2\n", "[[ws_reverse]]\nurl = \"" + app_.url() +
                                                          "\"\n\n[[ws]]\nport = {ws}\n"));
  ASSERT_TRUE(app_.waitForConnection());
  const Labels reverse = {{"session", "ws_reverse[0]"}};
  const Labels forward = {{"session", "ws[0]"}};
  ExpositionText read = scrapeUntil([&](const ExpositionText& m) {
    return m.value("opqbridge_session_link_up", reverse) == 1 &&
           m.value("opqbridge_opq_link_up") == 1;
  });
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value("opqbridge_session_link_up", reverse), 1);
  EXPECT_EQ(read.value("opqbridge_session_link_up", forward), 0);
  EXPECT_EQ(read.value("opqbridge_opq_link_up"), 1);
  EXPECT_EQ(read.value("opqbridge_opq_events_received_total"), 0);
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", reverse), 0);

  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(opq_->push(groupEvent("event " + std::to_string(i), 100 + i)));
  }
  ASSERT_TRUE(app_.nextFrameContaining("event " + std::to_string(kEvents - 1)));
  read = scrapeUntil([&](const ExpositionText& m) {
    return m.value("opqbridge_session_events_dropped_total", forward) == kEvents - 2;
  });
  EXPECT_EQ(read.value("opqbridge_opq_events_received_total"), kEvents);
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", reverse), kEvents);
  EXPECT_EQ(read.value("opqbridge_session_events_kept_total", reverse), 0);
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", forward), 0);
  EXPECT_EQ(read.value("opqbridge_session_events_kept_total", forward), kEvents);
  EXPECT_EQ(read.value("opqbridge_session_events_dropped_total", forward), kEvents - 2);

  // An application's send: one action answered 0, one PbSendMsg timed.
  ASSERT_TRUE(app_.send(R"({"action":"send_group_msg","params":{"group_id":20002,)"
                        R"("message":"hi"},"echo":"s"})"));
  const std::optional<std::string> reply = app_.nextFrameContaining(R"("echo":"s")");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("retcode":0)"), std::string::npos) << *reply;
  ASSERT_TRUE(app_.send(R"({"action":"no_such_action","echo":"u"})"));
  ASSERT_TRUE(app_.nextFrameContaining(R"("echo":"u")"));
  const Labels send = {{"cgi_cmd", "MessageSvc.PbSendMsg"}};
  // The store's count is the one of its last tick (a tenth of a second).
  read = scrapeUntil([&](const ExpositionText& m) {
    return m.value("opqbridge_actions_total", {{"action", "unknown"}, {"retcode", "1404"}}) == 1 &&
           m.value("opqbridge_message_store_rows") == kEvents + 1;
  });
  EXPECT_EQ(read.value("opqbridge_actions_total", {{"action", "send_group_msg"}, {"retcode", "0"}}),
            1);
  EXPECT_EQ(read.value("opqbridge_opq_call_duration_seconds_count", send), 1);
  EXPECT_EQ(read.value("opqbridge_opq_call_duration_seconds_bucket",
                       {{"cgi_cmd", "MessageSvc.PbSendMsg"}, {"le", "+Inf"}}),
            1);
  EXPECT_GT(*read.value("opqbridge_opq_call_duration_seconds_sum", send), 0);
  EXPECT_EQ(read.value("opqbridge_send_queue_length"), 0);
  EXPECT_EQ(read.value("opqbridge_action_queue_length"), 0);
  // The five messages and the bot's own send, in a file of its own.
  EXPECT_EQ(read.value("opqbridge_message_store_rows"), kEvents + 1);
  EXPECT_GT(read.value("opqbridge_message_store_file_bytes").value_or(0), 0);

  // A client of the forward server takes the two it kept.
  WsAppClient client;
  ASSERT_EQ(client.connect(wsPort_, "/"), 101);
  ASSERT_TRUE(client.nextFrameContaining("event " + std::to_string(kEvents - 1)));
  read = scrapeUntil([&](const ExpositionText& m) {
    return m.value("opqbridge_session_events_forwarded_total", forward) == 2 &&
           m.value("opqbridge_session_link_up", forward) == 1;
  });
  EXPECT_EQ(read.value("opqbridge_session_events_forwarded_total", forward), 2);
  EXPECT_EQ(read.value("opqbridge_session_link_up", forward), 1);

  // get_status has the same counters under stat, after its own five.
  ASSERT_TRUE(app_.send(R"({"action":"get_status","echo":"st"})"));
  const std::optional<std::string> status = app_.nextFrameContaining(R"("echo":"st")");
  ASSERT_TRUE(status);
  for (const std::string part : {
           R"("stat":{"packet_received":)",
           R"("session_events_forwarded_total":[{"session":"ws_reverse[0]","value":5},)"
           R"({"session":"ws[0]","value":2}])",
           R"("session_events_dropped_total":[{"session":"ws_reverse[0]","value":0},)"
           R"({"session":"ws[0]","value":3}])",
           R"({"action":"send_group_msg","retcode":"0","value":1})",
           R"("opq_events_received_total":5)",
           R"("message_store_rows":6)",
           R"("opq_link_up":1)",
       }) {
    EXPECT_NE(status->find(part), std::string::npos) << part << "\n" << *status;
  }
}

// One token, and the next in 1,000 s: of three paced sends the first goes, two wait.
TEST_F(MetricsE2eTest, TheSendQueuesGaugeCountsTheSendsWaitingForTheirToken) {
  ASSERT_NO_FATAL_FAILURE(start("",
                                "[rate_limit]\nfrequency = 0.001\nbucket = 1\n\n"
                                "[[ws_reverse]]\nurl = \"" +
                                    app_.url() + "\"\n"));
  ASSERT_TRUE(app_.waitForConnection());
  for (int i = 0; i < 3; ++i) {
    const std::string echo = "r" + std::to_string(i);
    ASSERT_TRUE(app_.send(R"({"action":"send_group_msg_rate_limited","params":{"group_id":20002,)"
                          R"("message":"paced"},"echo":")" +
                          echo + R"("})"));
    const std::optional<std::string> reply = app_.nextFrameContaining(R"("echo":")" + echo + "\"");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("status":"async")"), std::string::npos) << *reply;
  }
  const Labels send = {{"cgi_cmd", "MessageSvc.PbSendMsg"}};
  const ExpositionText read = scrapeUntil([&](const ExpositionText& m) {
    return m.value("opqbridge_send_queue_length") == 2 &&
           m.value("opqbridge_opq_call_duration_seconds_count", send) == 1;
  });
  EXPECT_EQ(read.value("opqbridge_send_queue_length"), 2);
  EXPECT_EQ(read.value("opqbridge_opq_call_duration_seconds_count", send), 1);
  EXPECT_EQ(read.value("opqbridge_action_queue_length"), 0);
}

TEST_F(MetricsE2eTest, HealthFollowsOpqsLinkAndTheAccount) {
  ASSERT_NO_FATAL_FAILURE(start("", "[[ws_reverse]]\nurl = \"" + app_.url() + "\"\n"));
  std::optional<HttpAnswer> health = healthUntil(200);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->contentType, "application/json");
  EXPECT_EQ(health->body, R"({"opq":"up","account":"online"})");

  // OPQ says the account lost QQ, then that it is logged in again.
  ASSERT_TRUE(opq_->push(kNetworkLost));
  health = healthUntil(503);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, R"({"opq":"up","account":"offline"})");
  ASSERT_TRUE(opq_->push(kLoggedIn));
  health = healthUntil(200);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // OPQ goes away.
  opq_.reset();
  health = healthUntil(503);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, R"({"opq":"down","account":"online"})");
  const ExpositionText read = scrapeUntil([](const ExpositionText&) { return true; });
  EXPECT_EQ(read.value("opqbridge_opq_link_up"), 0);
}

TEST_F(MetricsE2eTest, AMetricsPortInUseEndsTheStart) {
  NetServer taken;
  std::string error;
  ASSERT_TRUE(taken.listen("127.0.0.1", 0, &error)) << error;
  std::ofstream(configPath()) << "[opq]\nport = " << opq_->portText()
                              << "\nqq = 10000\n\n[metrics]\nport = " << taken.port()
                              << "\n\n[[ws_reverse]]\nurl = \"" << app_.url() << "\"\n";
  bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
  ASSERT_TRUE(bridge_->started());
  EXPECT_EQ(bridge_->waitExit(), 2);
  EXPECT_NE(
      bridge_->output().find("metrics cannot listen on 127.0.0.1:" + std::to_string(taken.port())),
      std::string::npos)
      << bridge_->output();
  bridge_.reset();
}

}  // namespace
}  // namespace bridge::fakes

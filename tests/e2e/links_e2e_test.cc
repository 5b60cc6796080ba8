// The two links of the real bridge under faults: frames that are broken or too large, peers
// that go away or refuse, a console nobody reads, a stop in the middle of a flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "fakes/refusing_app.h"

namespace bridge::fakes {
namespace {

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kMessageEvent = R"("post_type":"message")";
// The first line of the banner, printed once a OneBot connection has stayed up.
constexpr std::string_view kBannerLine = "反向ws服务器连接成功,地址:";

// A group message for the bot from someone else, with this Content (as it stands in JSON).
std::string groupEvent(std::string_view content, int msgSeq = 1234) {
  return std::string(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
                     R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
                     R"("SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,)"
                     R"("MsgSeq":)" +
                     std::to_string(msgSeq) +
                     R"(,"MsgTime":1700000000,"MsgRandom":42,)"
                     R"("MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"",)"
                     R"("GroupCode":20002,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,)"
                     R"("Content":")") +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

std::string contentField(std::string_view content) {
  return R"("message":")" + std::string(content) + R"(")";
}

class LinksE2eTest : public testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {opq_.portText(), onebot_->url(), std::string(kBotQq)};
    args.insert(args.end(), options.begin(), options.end());
    bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, args, {}});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_->waitForConnection());
    ASSERT_TRUE(opq_.waitForConnection());
    ASSERT_TRUE(onebot_->nextFrameContaining(R"("sub_type": "connect")"));
    // From here on the connection counts as made: its end is a lost connection.
    ASSERT_TRUE(bridge_->waitForLine(kBannerLine));
  }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->resumeReading();
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0);
  }

  // The next message event; every frame before it that is no message event is skipped.
  std::string nextMessageEvent() {
    return onebot_->nextFrameContaining(kMessageEvent).value_or("<no message event>");
  }

  // The application goes away: its server ends and the bridge sees the connection go.
  void applicationGoesAway() {
    port_ = onebot_->port();
    onebot_.reset();
    ASSERT_TRUE(bridge_->waitForLine("[OneBot link] connection lost"));
  }

  // The application is back on its port.
  void applicationComesBack() {
    onebot_.emplace("/onebot/v11/ws", port_);
    ASSERT_TRUE(onebot_->waitForConnection(30s));
  }

  // Pushes events "<prefix>0" ... and waits until the bridge has taken the last one.
  void pushEvents(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(opq_.push(groupEvent(prefix + std::to_string(i))));
    ASSERT_TRUE(bridge_->waitForLine("[内容=" + prefix + std::to_string(count - 1) + "]", 60s));
  }

  // The next `count` message events are "<prefix><first>" ... in order.
  void expectEvents(const std::string& prefix, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string event = nextMessageEvent();
      ASSERT_NE(event.find(contentField(prefix + std::to_string(i))), std::string::npos)
          << "expected " << prefix << i << ", got " << event;
    }
  }

  // Pushes a good event and waits for it on the OneBot side.
  void expectForwarded(std::string_view content) {
    ASSERT_TRUE(opq_.push(groupEvent(content)));
    EXPECT_NE(nextMessageEvent().find(contentField(content)), std::string::npos) << content;
  }

  FakeOpq opq_;
  std::optional<FakeOneBot> onebot_{std::in_place};
  std::optional<BridgeProcess> bridge_;
  uint16_t port_ = 0;  // the application's, while it is away
};

TEST_F(LinksE2eTest, InvalidUtf8IsRepairedOnBothLinksAndTheLinksStayUp) {
  start();
  // From OPQ: the event goes on with U+FFFD where the bad byte was.
  const std::string event = groupEvent("bad \xFF byte");
  ASSERT_TRUE(opq_.push(event));
  const std::string repaired = nextMessageEvent();
  EXPECT_NE(repaired.find(contentField("bad \\uFFFD byte")), std::string::npos) << repaired;
  ASSERT_TRUE(bridge_->waitForLine("[OPQ link] a text frame of " + std::to_string(event.size()) +
                                   " bytes held invalid UTF-8; 1 bad sequence replaced"));
  expectForwarded("the next one");

  // From the application: the action is still answered.
  ASSERT_TRUE(onebot_->send("{\"action\":\"get_login_info\",\"echo\":\"cut \xE4\xB8\"}"));
  const std::optional<std::string> reply = onebot_->nextFrameContaining(R"("echo")");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("retcode":0)"), std::string::npos) << *reply;
  ASSERT_TRUE(bridge_->waitForLine("[OneBot link] a text frame of"));

  EXPECT_EQ(opq_.connectionCount(), 1);
  EXPECT_EQ(onebot_->connectionCount(), 1);
  EXPECT_EQ(bridge_->countLines("connection lost"), 0);
}

TEST_F(LinksE2eTest, AnOversizedFrameIsLoggedAndTheLinkReconnectsAtOnce) {
  start({"--max-frame-bytes=65536"});
  expectForwarded("before");
  ASSERT_TRUE(opq_.push(groupEvent(std::string(70000, 'x'))));
  ASSERT_TRUE(bridge_->waitForLine(
      "[OPQ link] connection lost at read: a message larger than 65536 bytes; reconnecting"));
  ASSERT_TRUE(opq_.waitForConnections(2));
  expectForwarded("after");

  ASSERT_TRUE(onebot_->send(std::string(70000, ' ') + R"({"action":"get_login_info"})"));
  ASSERT_TRUE(bridge_->waitForLine(
      "[OneBot link] connection lost at read: a message larger than 65536 bytes; reconnecting"));
  ASSERT_TRUE(onebot_->waitForConnections(2));
  ASSERT_TRUE(onebot_->nextFrameContaining(R"("sub_type": "connect")"));
  expectForwarded("on the new OneBot connection");
}

TEST_F(LinksE2eTest, AFullStandardOutputDoesNotStopForwarding) {
  start();
  // Nobody reads the bridge's console: its pipe fills after a few dozen events.
  bridge_->pauseReading();
  constexpr int kEvents = 12000;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(opq_.push(groupEvent("n" + std::to_string(i))));
  for (int i = 0; i < kEvents; ++i) {
    const std::string event = nextMessageEvent();
    ASSERT_NE(event.find(contentField("n" + std::to_string(i))), std::string::npos)
        << "event " << i << ": " << event;
  }
  // Actions are still answered.
  ASSERT_TRUE(onebot_->send(R"({"action":"get_login_info","echo":"still there"})"));
  ASSERT_TRUE(onebot_->nextFrameContaining(R"("echo":"still there")"));
  // Once the console is read again it says what it could not write.
  bridge_->resumeReading();
  const std::optional<std::string> dropped = bridge_->waitForLine("[console] ");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(std::regex_match(
      *dropped,
      std::regex(R"(\[console\] \d+ log lines? dropped: standard output did not keep up)")))
      << *dropped;
}

TEST_F(LinksE2eTest, EventsPushedWhileTheApplicationIsAwayArriveAfterItsLifecycleEvent) {
  start();
  applicationGoesAway();
  // Something else on its port for a while: it refuses the bridge's handshakes (404) while the
  // application restarts; four refusals take the backoff's 0.5 + 1 + 2 s, at least 3 s.
  std::optional<FakePeer> restarting(std::in_place, "/not-yet", port_);
  pushEvents("away ", 1000);
  ASSERT_TRUE(restarting->waitForHttpRequestCount(4, 30s));
  restarting.reset();
  applicationComesBack();

  // The first frame of the connection is the lifecycle event, then the 1000 in order.
  const std::optional<std::string> first = onebot_->nextFrame();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("meta_event_type": "lifecycle")"), std::string::npos) << *first;
  expectEvents("away ", 0, 1000);
  expectForwarded("new");
  EXPECT_TRUE(bridge_->waitForLine(
      "[OneBot link] 1000 events kept while the application was away now go out, in order"));
  EXPECT_EQ(bridge_->countLines("dropped"), 0);
}

TEST_F(LinksE2eTest, AFullBufferDropsTheOldestAndSaysHowMany) {
  start({"--event-buffer=100"});
  applicationGoesAway();
  pushEvents("away ", 300);
  applicationComesBack();
  ASSERT_TRUE(onebot_->nextFrameContaining(R"("sub_type": "connect")"));
  expectEvents("away ", 200, 100);
  expectForwarded("new");
  EXPECT_TRUE(bridge_->waitForLine(
      "[OneBot link] 100 events kept while the application was away now go out, in order; 200 "
      "older ones were dropped because the buffer was full"));
}

TEST_F(LinksE2eTest, EventsTooOldWhenTheApplicationComesBackAreNotDelivered) {
  start({"--event-max-age=1"});
  applicationGoesAway();
  std::optional<FakePeer> restarting(std::in_place, "/not-yet", port_);
  pushEvents("stale ", 10);
  // Three refused attempts take at least the backoff's 0.5 + 1 s: the events are older than 1 s.
  ASSERT_TRUE(restarting->waitForHttpRequestCount(3, 30s));
  restarting.reset();
  applicationComesBack();
  ASSERT_TRUE(onebot_->nextFrameContaining(R"("sub_type": "connect")"));
  // The first message event is the first one pushed after the return.
  expectForwarded("fresh");
  EXPECT_TRUE(bridge_->waitForLine("10 were dropped as too old to answer (--event-max-age)"));
}

// VmRSS of a process in bytes, from /proc; 0 when it cannot be read.
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Keeps the highest VmRSS of a process seen while it lives.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid)
      : sampler_([this, pid] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            peak_ = std::max(peak_, residentBytes(pid));
            stop_.wait_for(lock, 20ms);
          }
        }) {}
  ~PeakMemory() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    stop_.notify_all();
    sampler_.join();
  }
  size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  size_t peak_ = 0;
  bool done_ = false;
  std::thread sampler_;
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own memory dwarfs what the bridge holds, and it is slow: the run checks the
// behaviour with fewer events and leaves the memory to the other builds.
constexpr bool kMeasuresMemory = false;
constexpr int kHeldEvents = 20000;
constexpr size_t kHeldPadding = 2000;  // enough bytes to fill the sockets' buffers all the same
#else
constexpr bool kMeasuresMemory = true;
constexpr int kHeldEvents = 200000;
constexpr size_t kHeldPadding = 0;
#endif

TEST_F(LinksE2eTest, AnApplicationThatStopsReadingCannotMakeTheBridgeGrow) {
  // Freed memory goes back at once, so what the process holds is what it uses.
  const char* oldAsan = std::getenv("ASAN_OPTIONS");
  const std::string savedAsan = oldAsan != nullptr ? oldAsan : "";
  ::setenv("ASAN_OPTIONS",
           (savedAsan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kWriteQueue = 4 * kMiB;
  constexpr size_t kBuffer = 4 * kMiB;
  start({"--write-queue-bytes=" + std::to_string(kWriteQueue),
         "--event-buffer-bytes=" + std::to_string(kBuffer), "--event-buffer=1000000"});
  ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
  expectForwarded("warm up");
  const size_t before = residentBytes(bridge_->pid());
  ASSERT_GT(before, 0u);

  onebot_->peer().pauseReading();
  constexpr int kEvents = kHeldEvents;
  {
    PeakMemory peak(bridge_->pid());
    const std::string padding(kHeldPadding, 'p');
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(opq_.push(groupEvent("held " + std::to_string(i) + padding)));
    }
    ASSERT_TRUE(
        bridge_->waitForLine("[内容=held " + std::to_string(kEvents - 1) + padding + "]", 300s));
    const size_t grown = peak.peak() > before ? peak.peak() - before : 0;
    std::printf(
        "VmRSS %zu MB before, peak %zu MB while %d events met an application that "
        "does not read (write queue %zu MiB, buffer %zu MiB)\n",
        before / kMiB, peak.peak() / kMiB, kEvents, kWriteQueue / kMiB, kBuffer / kMiB);
    if (kMeasuresMemory) EXPECT_LT(grown, kWriteQueue + kBuffer + 20 * kMiB);
  }
  // The bridge gave up on the connection that was not read...
  EXPECT_TRUE(bridge_->waitForLine(
      "[OneBot link] connection lost at write: more than 4194304 bytes waiting to be written: "
      "the peer does not read; reconnecting"));
  ASSERT_TRUE(onebot_->waitForConnections(2));
  // ... and once the application reads again, events flow: what was kept, then new ones.
  onebot_->peer().resumeReading();
  ASSERT_TRUE(opq_.push(groupEvent("after the stall")));
  ASSERT_TRUE(onebot_->nextFrameContaining(contentField("after the stall"), 60s));
}

TEST_F(LinksE2eTest, TheAccessTokenGoesWithTheHandshake) {
  start({"--access-token=s3cret"});
  EXPECT_EQ(onebot_->upgradeRequest().header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(bridge_->output().find("s3cret"), std::string::npos);
}

TEST(LinksTokenE2eTest, ARefusedTokenIsSaidOnceWithoutTheTokenAndRetried) {
  FakeOpq opq;
  // An application that wants another token: every upgrade is answered 401.
  FakePeer application("/elsewhere");
  application.setHttpHandler([](const RecordedRequest&) {
    return FakeHttpResponse{401, "bad token", "text/plain", {}, false};
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(application.port()) + "/onebot/v11/ws";
  BridgeProcess bridge(
      {BRIDGE_BINARY_PATH, {opq.portText(), url, "10000", "--access-token=wr0ng-t0ken"}, {}});
  ASSERT_TRUE(application.waitForHttpRequestCount(3, 30s));
  for (const RecordedRequest& request : application.httpRequests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer wr0ng-t0ken");
  }
  const std::optional<std::string> line =
      bridge.waitForLine("[OneBot link] connection failed at upgrade: HTTP 401");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("access token"), std::string::npos) << *line;
  EXPECT_EQ(bridge.countLines("[OneBot link] connection failed"), 1);
  EXPECT_EQ(bridge.output().find("wr0ng-t0ken"), std::string::npos);
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
}

// An application that will not have the bridge, three ways, then one that takes it on the same
// port. Each refusal is one line, naming the address (not the token) and the likely causes,
// however often it is tried; no banner comes until a connection stays up.
TEST(LinksRefusalE2eTest, ARefusingApplicationIsNamedOnceWithItsLikelyCauses) {
  struct Case {
    const char* what;
    RefusingApp::Refusal refusal;
    std::string line;        // how the line about it begins
    std::string firstCause;  // the cause it names first
    // The lines about it: the peer's close frame may lose the race with the bridge's first
    // frames, and then it is a reset, said once too until the close frame's reason comes.
    int mostLines;
  };
  const Case cases[] = {
      {"403 at the upgrade (a wrong path, token, or a second bridge)", RefusingApp::answer(403),
       "[OneBot link] connection failed at upgrade: HTTP 403", "path", 1},
      {"accepted, then closed with 1008", RefusingApp::closeWith(1008, "invalid x-self-id"),
       "[OneBot link] connection ended right after the handshake, at read: closed by the peer "
       "(code 1008: invalid x-self-id)",
       "X-Self-ID", 2},
      {"accepted, then dropped", RefusingApp::drop(),
       "[OneBot link] connection ended right after the handshake, at read: ", "X-Self-ID", 1},
  };
  const std::string token = "s3cret-t0ken";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOpq opq;
    std::optional<RefusingApp> app(std::in_place, c.refusal);
    const std::string url = app->url();
    BridgeProcess bridge(
        {BRIDGE_BINARY_PATH, {opq.portText(), url, "10000", "--access-token=" + token}, {}});
    // Four attempts take the backoff's 0.5 + 1 + 2 s.
    ASSERT_TRUE(app->waitForAttempts(4));
    const std::optional<std::string> line = bridge.waitForLine(c.line, 30s);
    ASSERT_TRUE(line) << bridge.output();
    const size_t named = line->find("the application at " + url);
    EXPECT_NE(named, std::string::npos) << *line;
    EXPECT_NE(line->find(c.firstCause, named), std::string::npos) << *line;

    // The application takes the bridge: one line says so, then the banner, once.
    const uint16_t port = app->port();
    const int attempts = app->attempts();
    app.reset();
    FakeOneBot onebot("/onebot/v11/ws", port);
    ASSERT_TRUE(onebot.waitForConnection(30s));
    const std::optional<std::string> connected =
        bridge.waitForLine("[OneBot link] connected after ");
    ASSERT_TRUE(connected);
    EXPECT_GE(std::stoi(connected->substr(connected->find("after ") + 6)), attempts);
    ASSERT_TRUE(bridge.waitForLine(kBannerLine));
    EXPECT_EQ(bridge.countLines(c.line), 1) << bridge.output();
    EXPECT_LE(bridge.countLines("[OneBot link] connection"), c.mostLines) << bridge.output();
    EXPECT_EQ(bridge.countLines("connection lost"), 0);
    EXPECT_EQ(bridge.countLines(kBannerLine), 1);
    EXPECT_EQ(bridge.output().find(token), std::string::npos);
    bridge.closeStdin();
    EXPECT_EQ(bridge.waitExit(), 0);
  }
}

TEST(LinksHeartbeatE2eTest, HeartbeatsGoOnWhileOpqIsAway) {
  FakeOneBot onebot;
  std::optional<FakeOpq> opq(std::in_place);
  BridgeProcess bridge({BRIDGE_BINARY_PATH, {opq->portText(), onebot.url(), "10000"}, {}});
  ASSERT_TRUE(opq->waitForConnection());
  ASSERT_TRUE(onebot.nextFrameContaining(R"("online":true)", 15s));
  opq.reset();
  ASSERT_TRUE(bridge.waitForLine("[OPQ link] connection lost"));
  // Every tick sends one while the OneBot link is up, OPQ or not.
  const std::optional<std::string> heartbeat = onebot.nextFrameContaining(R"("online":false)", 15s);
  ASSERT_TRUE(heartbeat);
  EXPECT_NE(heartbeat->find(R"("meta_event_type":"heartbeat")"), std::string::npos);
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
}

TEST(LinksFailureE2eTest, AFailingLinkSaysWhyOnceAndKeepsTrying) {
  FakeOneBot onebot;
  const uint16_t opqPort = unusedPort();
  std::optional<FakePeer> notOpq;
  // Something else on OPQ's port: it answers the upgrade with 404, every time.
  notOpq.emplace("/not-the-event-socket", opqPort);
  BridgeProcess bridge({BRIDGE_BINARY_PATH, {std::to_string(opqPort), onebot.url(), "10000"}, {}});
  ASSERT_TRUE(onebot.waitForConnection());
  ASSERT_TRUE(notOpq->waitForHttpRequestCount(3, 30s));
  const std::string failure =
      "[OPQ link] connection failed at upgrade: HTTP 404 Not Found; retrying (the same failure "
      "is not logged again)";
  ASSERT_TRUE(bridge.waitForLine(failure));
  EXPECT_EQ(bridge.countLines("[OPQ link]"), 1) << bridge.output();

  // OPQ comes up on its port: connected, and the log says after how many attempts.
  const int attempts = notOpq->httpRequestCount();
  notOpq.reset();
  FakeOpq opq(opqPort);
  ASSERT_TRUE(opq.waitForConnection(30s));
  const std::optional<std::string> connected = bridge.waitForLine("[OPQ link] connected after ");
  ASSERT_TRUE(connected);
  const int reported = std::stoi(connected->substr(connected->find("after ") + 6));
  EXPECT_GE(reported, attempts);
  EXPECT_EQ(bridge.countLines(failure), 1);
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
}

TEST_F(LinksE2eTest, ABinaryFrameFromTheApplicationGetsOneReply) {
  start();
  const std::string refusal =
      R"({"status":"failed","retcode":1400,"data":null,"message":"binary frames are not supported"})";
  std::vector<std::string> replies;
  const auto count = [&](std::string_view part) {
    return std::count_if(replies.begin(), replies.end(), [&](const std::string& reply) {
      return reply.find(part) != std::string::npos;
    });
  };
  // Takes replies until `done` holds for what has come.
  const auto takeRepliesUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      const std::optional<std::string> reply = onebot_->nextFrameContaining(R"("retcode")");
      if (!reply) return false;
      replies.push_back(*reply);
    }
    return true;
  };
  ASSERT_TRUE(onebot_->peer().sendFrame(WsFrame{true, std::string("\x01\x00\xFF", 3)}));
  ASSERT_TRUE(onebot_->send(R"({"action":"get_login_info","echo":"after"})"));
  ASSERT_TRUE(takeRepliesUntil([&] { return count(refusal) > 0 && count(R"("echo":"after")"); }))
      << replies.size() << " replies";
  // The binary frame was answered on the link's own thread before the next frame was read: a
  // second answer to it would come before the reply to an action sent now.
  ASSERT_TRUE(onebot_->send(R"({"action":"get_login_info","echo":"sync"})"));
  ASSERT_TRUE(takeRepliesUntil([&] { return count(R"("echo":"sync")") > 0; }));
  EXPECT_EQ(count(refusal), 1);
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(onebot_->connectionCount(), 1);
}

// A flood of group messages from OPQ, "s0", "s1", ...: the fake OPQ keeps at most kWindow of
// them ahead of what the application has received, so what is in flight at the stop is
// bounded by the test, not by how fast the machine is.
TEST_F(LinksE2eTest, AStopInTheMiddleOfAFloodWritesEveryEventTakenFromOpq) {
  constexpr int kEvents = 30000;
  constexpr int kWindow = 2000;
  constexpr int kStopAfter = 3000;  // received by the application when SIGTERM goes
  start();
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;   // guarded by mutex
  bool done = false;  // guarded by mutex
  std::thread flood([&] {
    for (int i = 0; i < kEvents; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done || i - received < kWindow; });
        if (done) return;
      }
      if (!opq_.push(groupEvent("s" + std::to_string(i), 100000 + i))) return;
    }
  });
  // The application reads and counts until the stop has been asked for.
  const auto idOf = [](const std::string& frame) {
    const std::string key = R"("message":"s)";
    const size_t at = frame.find(key);
    return at == std::string::npos ? -1 : std::atoi(frame.c_str() + at + key.size());
  };
  std::vector<int> ids;
  while (static_cast<int>(ids.size()) < kStopAfter) {
    const std::optional<std::string> event = onebot_->nextFrameContaining(kMessageEvent, 60s);
    ASSERT_TRUE(event) << ids.size() << " events received";
    ids.push_back(idOf(*event));
    std::lock_guard lock(mutex);
    received = static_cast<int>(ids.size());
    changed.notify_all();
  }
  ASSERT_EQ(::kill(bridge_->pid(), SIGTERM), 0);
  const int exitCode = bridge_->waitExit(30s);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  flood.join();
  ASSERT_EQ(exitCode, 0);

  // What came after the SIGTERM, up to the close.
  while (const std::optional<std::string> frame = onebot_->nextFrame(200ms)) {
    if (frame->find(kMessageEvent) != std::string::npos) ids.push_back(idOf(*frame));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], static_cast<int>(i)) << "the events arrived with a gap or twice";
  }
  // Every event the bridge took from OPQ, and none more, reached the application.
  const std::optional<std::string> stopLine = bridge_->waitForLine("[bridge] stop: ");
  ASSERT_TRUE(stopLine);
  EXPECT_NE(stopLine->find("; every one for the application was written to it"), std::string::npos)
      << *stopLine;
  const size_t taken = std::stoul(stopLine->substr(std::string("[bridge] stop: ").size()));
  EXPECT_EQ(ids.size(), taken) << *stopLine;
  EXPECT_GT(taken, static_cast<size_t>(kStopAfter));
  std::printf("%zu events arrived, %zu of them after SIGTERM\n", ids.size(),
              ids.size() - kStopAfter);
}

}  // namespace
}  // namespace bridge::fakes

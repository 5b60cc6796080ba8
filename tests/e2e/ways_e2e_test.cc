// Every way a OneBot application reaches the real bridge, started from a configuration file:
// the forward WebSocket server, the HTTP API, HTTP POST, a reverse client split into API and
// Event, several applications at once, and the start-ups that must not happen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "fakes/onebot_app_clients.h"

namespace bridge::fakes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMessageEvent = R"("post_type":"message")";
constexpr std::string_view kLifecycle = R"("meta_event_type": "lifecycle")";
constexpr std::string_view kToken = "s3cret-token";

// A group message of group 20002 from alice (30003) with this Content (as it stands in JSON),
// sent now: the store prunes messages by their age, so an older one could be gone before a
// quick operation recalls it.
std::string groupEvent(std::string_view content, int msgSeq = 1234, int msgRandom = 42) {
  return std::string(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
                     R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
                     R"("SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,)"
                     R"("MsgSeq":)") +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":)" + std::to_string(msgRandom) +
         R"(,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"",)"
         R"("GroupCode":20002,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// A friend request from u_friend, whom QueryUinByUid (see kFriendLookup) names 80008.
constexpr std::string_view kFriendRequest =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY",)"
    R"("EventData":{"ReqUid":"u_friend","ReqUidNick":"pal","ReqTime":1700000600,)"
    R"("Src":"x","SrcId":1,"MsgAdditional":"hi","Status":1}}})";
constexpr std::string_view kFriendLookup =
    R"({"CgiBaseResponse":{"Ret":0},"ResponseData":[{"Uin":80008,"Uid":"u_friend","Nick":"pal"}]})";

std::string contentField(std::string_view content) {
  return R"("message":")" + std::string(content) + R"(")";
}

std::string sendBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string groupSend(std::string_view text, std::string_view echo) {
  return R"({"action":"send_group_msg","params":{"group_id":20002,"message":")" +
         std::string(text) + R"("},"echo":")" + std::string(echo) + R"("})";
}

std::string hmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

// The next frame from the application's server that is no heartbeat.
std::optional<std::string> nextNonHeartbeat(FakeOneBot& app) {
  for (;;) {
    std::optional<std::string> frame = app.nextFrame();
    if (!frame || frame->find(R"("meta_event_type":"heartbeat")") == std::string::npos) {
      return frame;
    }
  }
}

// A bridge started from a configuration file against a fake OPQ; the ways are the test's.
class WaysE2eTest : public testing::Test {
 protected:
  // Writes [opq] and `ways` into the configuration and starts the bridge. Each "{portN}" (N from
  // 0 to servers - 1) becomes a free port, in ports_[N]; the servers are the [[ws]] and [[http]]
  // tables, in order. Ports are taken by binding and releasing, so another program may take one
  // in between: the bridge then ends naming it and is started again on fresh ones.
  void start(const std::string& ways, int servers = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ports_.clear();
      std::string text = ways;
      for (int i = 0; i < servers; ++i) {
        uint16_t port = unusedPort();
        while (std::find(ports_.begin(), ports_.end(), port) != ports_.end()) port = unusedPort();
        ports_.push_back(port);
        const std::string placeholder = "{port" + std::to_string(i) + "}";
        for (size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder)) {
          text.replace(at, placeholder.size(), std::to_string(port));
        }
      }
      writeConfig(text);
      bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
      ASSERT_TRUE(bridge_->started());
      bool clash = false;
      for (int i = 1; i <= servers && !clash; ++i) {
        // Each server says it listens, or the first that cannot ends the start.
        const std::optional<std::string> line = bridge_->waitForLine("listen", 30s, i);
        ASSERT_TRUE(line) << bridge_->output();
        clash = line->find("cannot listen") != std::string::npos;
      }
      if (clash) {
        EXPECT_EQ(bridge_->waitExit(), 2);
        bridge_.reset();
        continue;
      }
      ASSERT_TRUE(opq_.waitForConnection(30s)) << bridge_->output();
      return;
    }
    FAIL() << "every port tried was taken";
  }

  void writeConfig(const std::string& ways) {
    std::ofstream(configPath()) << topLevel_ << "[opq]\nport = " << opq_.portText()
                                << "\nqq = 10000\n\n"
                                << ways;
  }

  std::string configPath() const { return configDirectory_.path() + "/bridge.toml"; }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  }

  // Pushes events "<prefix>0" ... and waits until the bridge has taken the last one.
  void pushEvents(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(opq_.push(groupEvent(prefix + std::to_string(i))));
    ASSERT_TRUE(bridge_->waitForLine("[内容=" + prefix + std::to_string(count - 1) + "]", 60s));
  }

  // The PbSendMsg requests OPQ has had so far.
  std::vector<RecordedRequest> sends() const { return opq_.requestsFor("MessageSvc.PbSendMsg"); }

  FakeOpq opq_;
  TempDirectory configDirectory_;
  std::string topLevel_;  // top-level settings, written before [opq]
  std::optional<BridgeProcess> bridge_;
  std::vector<uint16_t> ports_;
};

// ---- forward WebSocket ----------------------------------------------------------------------

TEST_F(WaysE2eTest, ForwardWsSendsTheLifecycleFirstThenEventsAndAnswersOnlyTheAsker) {
  ASSERT_NO_FATAL_FAILURE(start("[[ws]]\nport = {port0}\n", 1));
  WsAppClient first;
  WsAppClient second;
  ASSERT_EQ(first.connect(ports_[0], "/"), 101);
  const std::optional<std::string> lifecycle = first.nextFrame();
  EXPECT_TRUE(contains(lifecycle, kLifecycle)) << lifecycle.value_or("<none>");
  EXPECT_TRUE(contains(lifecycle, R"("sub_type": "connect")")) << lifecycle.value_or("<none>");
  EXPECT_TRUE(contains(lifecycle, R"("self_id": 10000)")) << lifecycle.value_or("<none>");
  ASSERT_EQ(second.connect(ports_[0], "/"), 101);
  EXPECT_TRUE(contains(second.nextFrame(), kLifecycle));

  ASSERT_TRUE(opq_.push(groupEvent("hello both")));
  for (WsAppClient* client : {&first, &second}) {
    const std::optional<std::string> event = client->nextEvent();
    EXPECT_TRUE(contains(event, contentField("hello both"))) << event.value_or("<none>");
    EXPECT_TRUE(contains(event, R"("group_id":20002)")) << event.value_or("<none>");
  }

  // Each reply goes back on the connection that asked. A reply sent to both would reach the
  // other client before its own reply, which it asks for only afterwards.
  ASSERT_TRUE(first.send(R"({"action":"get_login_info","echo":"first"})"));
  const std::optional<std::string> firstReply = first.nextEvent();
  EXPECT_TRUE(contains(firstReply, R"("echo":"first")")) << firstReply.value_or("<none>");
  EXPECT_TRUE(contains(firstReply, R"("user_id":10000)")) << firstReply.value_or("<none>");
  ASSERT_TRUE(second.send(R"({"action":"get_login_info","echo":"second"})"));
  const std::optional<std::string> secondReply = second.nextEvent();
  EXPECT_TRUE(contains(secondReply, R"("echo":"second")")) << secondReply.value_or("<none>");
  ASSERT_TRUE(opq_.push(groupEvent("after the replies")));
  const std::optional<std::string> next = first.nextEvent();
  EXPECT_TRUE(contains(next, contentField("after the replies"))) << next.value_or("<none>");
  EXPECT_TRUE(contains(second.nextEvent(), contentField("after the replies")));
}

TEST_F(WaysE2eTest, ForwardWsApiPathTakesNoEventsAndEventPathFramesAreNoActions) {
  ASSERT_NO_FATAL_FAILURE(start("[[ws]]\nport = {port0}\n", 1));
  WsAppClient events;
  WsAppClient api;
  ASSERT_EQ(events.connect(ports_[0], "/event"), 101);
  EXPECT_TRUE(contains(events.nextFrame(), kLifecycle));
  ASSERT_EQ(api.connect(ports_[0], "/api"), 101);
  ASSERT_TRUE(opq_.push(groupEvent("for the event path")));
  EXPECT_TRUE(contains(events.nextEvent(), contentField("for the event path")));

  // Both ask for a message to the same group, whose sends run in arrival order: had the event
  // path's frame been taken, OPQ would have had it first.
  ASSERT_TRUE(events.send(groupSend("from the event path", "event")));
  ASSERT_TRUE(api.send(groupSend("from the api path", "api")));
  // The API connection's first frame ever is its reply: no lifecycle event, no event.
  const std::optional<std::string> reply = api.nextFrame();
  EXPECT_TRUE(contains(reply, R"("echo":"api")")) << reply.value_or("<none>");
  EXPECT_TRUE(contains(reply, R"("retcode":0)")) << reply.value_or("<none>");
  const std::vector<RecordedRequest> sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, sendBody(R"("ToUin":20002,"ToType":2,"Content":"from the api path")"));

  // Nor is anything answered on the event path: its next frame is the next event.
  ASSERT_TRUE(opq_.push(groupEvent("next")));
  const std::optional<std::string> next = events.nextEvent();
  EXPECT_TRUE(contains(next, contentField("next"))) << next.value_or("<none>");
  EXPECT_EQ(sends().size(), 1u);

  // A client that leaves is named on the console, as it was when it came.
  api.close();
  EXPECT_TRUE(bridge_->waitForLine(" on /api disconnected"));
}

// Every thread of a running bridge carries one of the names its thread list gives (core/threads.h),
// so `top -H` tells what each one is; the main thread keeps the program's name.
TEST_F(WaysE2eTest, EveryThreadCarriesItsName) {
  ASSERT_NO_FATAL_FAILURE(
      start("[[ws]]\nport = {port0}\n[[http]]\nport = {port1}\n"
            "[[http_post]]\nurl = \"http://127.0.0.1:9/\"\n"
            "[metrics]\nport = {port2}\n",
            3));
  const std::set<std::string> known = {
      "opqbridge",     "ws-net",  "ws-delivery", "http-post",     "uin-lookup", "member-refresh",
      "message-store", "metrics", "link-binder", "stop-deadline", "send-pacer", "console-writer"};
  const std::string tasks = "/proc/" + std::to_string(bridge_->pid()) + "/task";
  size_t threads = 0;
  size_t networkThreads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.empty()) continue;  // the thread ended while it was listed
    ++threads;
    if (name == "ws-net") ++networkThreads;
    EXPECT_TRUE(known.count(name) == 1 || name.starts_with("actions-")) << name;
  }
  EXPECT_GT(threads, 5u);
  // One for the process, which every link and server shares (OneBotLink, idle here, OpqLink, the
  // servers of [[ws]], [[http]] and [metrics]): a link to an address written as numbers starts
  // no name-service thread, which would carry its name.
  EXPECT_EQ(networkThreads, 1u);
}

// get_msg writes the message in the format of the session that asks, whatever the others use.
TEST_F(WaysE2eTest, GetMsgAnswersInTheAskingSessionsMessageFormat) {
  ASSERT_NO_FATAL_FAILURE(start("[[ws]]\nport = {port0}\nmessage_format = \"array\"\n"
                                "[[http]]\nport = {port1}\n",
                                2));
  WsAppClient array;
  ASSERT_EQ(array.connect(ports_[0], "/"), 101);
  ASSERT_TRUE(contains(array.nextFrame(), kLifecycle));
  ASSERT_TRUE(opq_.push(groupEvent("which form")));
  const std::optional<std::string> event = array.nextEvent();
  ASSERT_TRUE(contains(event, R"("message":[{"type":"text","data":{"text":"which form"}}])"))
      << event.value_or("<none>");
  const size_t idAt = event->find(R"("message_id":)");
  ASSERT_NE(idAt, std::string::npos);
  const std::string id = event->substr(idAt + 13, event->find(',', idAt) - idAt - 13);

  ASSERT_TRUE(array.send(R"({"action":"get_msg","params":{"message_id":)" + id + R"(},"echo":1})"));
  const std::optional<std::string> asArray = array.nextEvent();
  EXPECT_TRUE(contains(asArray, R"("message":[{"type":"text","data":{"text":"which form"}}])"))
      << asArray.value_or("<none>");
  HttpAppClient http(ports_[1]);
  ASSERT_TRUE(http.connected());
  const std::optional<HttpAnswer> asString = http.request("GET", "/get_msg?message_id=" + id, "", "");
  ASSERT_TRUE(asString);
  EXPECT_NE(asString->body.find(R"("message":"which form")"), std::string::npos) << asString->body;
}

TEST_F(WaysE2eTest, ForwardWsChecksTheTokenBeforeTheUpgradeAndKnowsOnlyItsPaths) {
  ASSERT_NO_FATAL_FAILURE(
      start("[[ws]]\nport = {port0}\naccess_token = \"" + std::string(kToken) + "\"\n", 1));
  const std::string token(kToken);
  struct Case {
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/", {}, 401},
      {"/event", {}, 401},
      {"/", {{"Authorization", "Bearer wrong"}}, 403},
      {"/?access_token=wrong", {}, 403},
      {"/api?access_token=wrong", {}, 403},
      {"/other", {{"Authorization", "Bearer " + token}}, 404},
      {"/api/more", {{"Authorization", "Bearer " + token}}, 404},
      {"/", {{"Authorization", "Bearer " + token}}, 101},
      {"/?access_token=" + token, {}, 101},
      {"/event", {{"Authorization", "Token " + token}}, 101},
      {"/api", {{"Authorization", "Bearer " + token}}, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.headers.empty() ? "" : " " + c.headers[0].second));
    WsAppClient client;
    ASSERT_EQ(client.connect(ports_[0], c.target, c.headers), c.status);
    if (c.status == 101 && !c.target.starts_with("/api")) {
      EXPECT_TRUE(contains(client.nextFrame(), kLifecycle));
    }
  }
}

TEST_F(WaysE2eTest, ForwardWsKeepsEventsUntilAClientComesAndSendsThemAfterItsLifecycle) {
  ASSERT_NO_FATAL_FAILURE(start("[[ws]]\nport = {port0}\n", 1));
  constexpr int kKept = 200;
  ASSERT_NO_FATAL_FAILURE(pushEvents("kept ", kKept));
  WsAppClient late;
  ASSERT_EQ(late.connect(ports_[0], "/"), 101);
  const std::optional<std::string> first = late.nextFrame();
  EXPECT_TRUE(contains(first, kLifecycle)) << first.value_or("<none>");
  for (int i = 0; i < kKept; ++i) {
    const std::optional<std::string> event = late.nextEvent();
    ASSERT_TRUE(contains(event, contentField("kept " + std::to_string(i))))
        << "expected kept " << i << ", got " << event.value_or("<none>");
  }
  ASSERT_TRUE(opq_.push(groupEvent("live")));
  EXPECT_TRUE(contains(late.nextEvent(), contentField("live")));
  EXPECT_TRUE(bridge_->waitForLine("[ws[0]] " + std::to_string(kKept) +
                                   " events kept while no application was connected now go out; "
                                   "0 were dropped"));
}

// ---- HTTP API -------------------------------------------------------------------------------

TEST_F(WaysE2eTest, HttpApiAnswersWithTheStandardsStatusCodes) {
  ASSERT_NO_FATAL_FAILURE(
      start("[[http]]\nport = {port0}\naccess_token = \"" + std::string(kToken) + "\"\n", 1));
  const HeaderList good = {{"Authorization", "Bearer " + std::string(kToken)}};
  struct Case {
    std::string method, target, body, contentType;
    HeaderList headers;
    int status;
    std::string inBody;
  };
  const std::vector<Case> cases = {
      {"GET", "/get_status", "", "", {}, 401, ""},
      {"POST", "/get_status", "{}", "application/json", {}, 401, ""},
      {"GET", "/get_status", "", "", {{"Authorization", "Bearer wrong"}}, 403, ""},
      {"GET", "/get_status?access_token=wrong", "", "", {}, 403, ""},
      {"POST", "/get_status", "{}", "text/plain", good, 406, ""},
      {"POST", "/send_group_msg", "{\"group_id\":", "application/json", good, 400, ""},
      {"POST", "/send_group_msg", "[1,2]", "application/json", good, 400, ""},
      {"GET", "/no_such_action", "", "", good, 404, ""},
      {"POST", "/no_such_action", "{}", "application/json", good, 404, ""},
      {"PUT", "/get_status", "{}", "application/json", good, 405, ""},
      {"GET", "/get_status", "", "", good, 200, R"("status":"ok","retcode":0)"},
      {"GET",
       "/get_login_info?access_token=" + std::string(kToken),
       "",
       "",
       {},
       200,
       R"("user_id":10000)"},
      {"GET",
       "/get_login_info",
       "",
       "",
       {{"Authorization", "Token " + std::string(kToken)}},
       200,
       R"("user_id":10000)"},
      {"POST", "/get_login_info", "{}", "application/json; charset=utf-8", good, 200,
       R"("user_id":10000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.contentType);
    HttpAppClient client(ports_[0]);
    ASSERT_TRUE(client.connected());
    const std::optional<HttpAnswer> answer =
        client.request(c.method, c.target, c.body, c.contentType, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(answer->contentType, "application/json");
    EXPECT_NE(answer->body.find(c.inBody), std::string::npos) << answer->body;
  }
  // Nothing refused reached OPQ.
  EXPECT_TRUE(sends().empty());
}

TEST_F(WaysE2eTest, HttpApiTakesQueryJsonAndFormOnOneKeptAliveConnection) {
  ASSERT_NO_FATAL_FAILURE(start("[[http]]\nport = {port0}\n", 1));
  HttpAppClient client(ports_[0]);
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string method, target, body, contentType, content;
  };
  const std::vector<Case> cases = {
      {"GET", "/send_group_msg?group_id=20002&message=by%20query%20%E4%BD%A0%E5%A5%BD", "", "",
       "by query 你好"},
      {"POST", "/send_group_msg", R"({"group_id":20002,"message":"by json"})", "application/json",
       "by json"},
      {"POST", "/send_group_msg", "group_id=20002&message=by+form%21",
       "application/x-www-form-urlencoded", "by form!"},
      // The query's parameters stand beneath the body's.
      {"POST", "/send_group_msg?group_id=20002&message=hidden", R"({"message":"body wins"})",
       "application/json", "body wins"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    const std::optional<HttpAnswer> answer =
        client.request(c.method, c.target, c.body, c.contentType);
    ASSERT_TRUE(answer) << "the connection was not kept";
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find(R"("status":"ok","retcode":0)"), std::string::npos) << answer->body;
    EXPECT_TRUE(answer->keepAlive);
    // The reply comes once OPQ has answered the send.
    const std::vector<RecordedRequest> sent = sends();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].body,
              sendBody(R"("ToUin":20002,"ToType":2,"Content":")" + c.content + R"(")"));
  }

  // _async: answered at once, the send done afterwards.
  const std::optional<HttpAnswer> async =
      client.request("GET", "/send_group_msg_async?group_id=20002&message=later");
  ASSERT_TRUE(async) << "the connection was not kept";
  EXPECT_EQ(async->status, 200);
  EXPECT_EQ(async->body, R"({"status":"async","retcode":1,"data":null})");
  const std::optional<RecordedRequest> later = opq_.peer().waitForHttpRequest(
      [](const RecordedRequest& request) {
        return request.body.find(R"("Content":"later")") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(later);
  EXPECT_TRUE(client.connected());
}

// ---- HTTP POST ------------------------------------------------------------------------------

// The application's answer to each event: a quick operation for the events the test names.
NetResponse quickOperationFor(const NetRequest& request) {
  NetResponse response;
  if (request.body.find(R"("raw_message":"ping")") != std::string::npos) {
    response.body = R"({"reply":"pong","at_sender":true})";
  } else if (request.body.find(R"("raw_message":"recall me")") != std::string::npos) {
    response.body = R"({"delete":true})";
  } else if (request.body.find(R"("request_type":"friend")") != std::string::npos) {
    response.body = R"({"approve":true,"remark":"pal"})";
  } else {
    response.status = 204;
  }
  return response;
}

TEST_F(WaysE2eTest, HttpPostSignsTheExactBodyAndCarriesOutEachKindOfQuickOperation) {
  HttpPostTarget target(quickOperationFor);
  ASSERT_TRUE(target.listen());
  opq_.setReply("QueryUinByUid", std::string(kFriendLookup));
  // The mention names the member as the group's list does.
  opq_.setReply("GetGroupMemberLists",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MemberLists":[)"
                R"({"Uin":30003,"Uid":"u_30003","Nick":"alice","GroupCard":""}],)"
                R"("LastBuffer":""}})");
  ASSERT_NO_FATAL_FAILURE(
      start("[[http_post]]\nurl = \"" + target.url() + "\"\nsecret = \"k3y\"\n"));

  ASSERT_TRUE(opq_.push(groupEvent("签名 über the body")));
  ASSERT_TRUE(target.waitForRequests(1));
  const NetRequest first = target.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/onebot/v11/http");
  EXPECT_EQ(first.header("X-Self-ID"), "10000");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // Compact UTF-8: the text as it is, not \u escapes, since Koishi signs what it re-serializes.
  EXPECT_NE(first.body.find(contentField("签名 über the body")), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("\\u"), std::string::npos) << first.body;

  // A group reply with the sender mentioned.
  ASSERT_TRUE(opq_.push(groupEvent("ping", 2001, 71)));
  const std::optional<RecordedRequest> reply = opq_.waitForRequest("MessageSvc.PbSendMsg");
  ASSERT_TRUE(reply) << bridge_->output();
  EXPECT_EQ(reply->body, sendBody(R"("ToUin":20002,"ToType":2,"Content":"@alice pong",)"
                                  R"("AtUinLists":[{"Uin":30003,"Nick":"alice"}])"));
  // A recall of the message answered.
  ASSERT_TRUE(opq_.push(groupEvent("recall me", 2002, 77)));
  const std::optional<RecordedRequest> recall = opq_.waitForRequest("GroupRevokeMsg");
  ASSERT_TRUE(recall) << bridge_->output();
  EXPECT_EQ(
      recall->body,
      R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":20002,"MsgSeq":2002,"MsgRandom":77}})");
  // A friend request approved.
  ASSERT_TRUE(opq_.push(kFriendRequest));
  const std::optional<RecordedRequest> approval = opq_.waitForRequest("SystemMsgAction.Friend");
  ASSERT_TRUE(approval) << bridge_->output();
  EXPECT_EQ(approval->body,
            R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_friend","OpCode":3}})");

  // Every post is signed over the bytes that arrived; an answer of 204 does nothing.
  const std::vector<NetRequest> posts = target.requests();
  ASSERT_EQ(posts.size(), 4u);
  for (const NetRequest& post : posts) {
    EXPECT_EQ(post.header("X-Signature"), "sha1=" + hmacSha1Hex("k3y", post.body)) << post.body;
  }
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(opq_.requestsFor("GroupRevokeMsg").size(), 1u);
}

// A socket bound to a free port of 127.0.0.1 that does not listen: connections to the port are
// refused, as by a target that is down, and no other program takes the port meanwhile. -1 when
// no port could be had.
int bindWithoutListening(uint16_t* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(unusedPort());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *port = ntohs(address.sin_port);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

TEST_F(WaysE2eTest, HttpPostTargetDownForSecondsThenUpGetsEveryEventOnceInOrder) {
  uint16_t port = 0;
  const int reserved = bindWithoutListening(&port);
  ASSERT_GE(reserved, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
  ASSERT_NO_FATAL_FAILURE(start("[[http_post]]\nurl = \"" + url + "\"\n"));

  // Nothing listens on the target for 3 s, while the bridge tries again and again, pausing
  // longer each time; events come at its start, in its middle and at its end, and wait. The
  // pauses here are the outage's length, which is the case itself: nothing waits on them.
  constexpr int kBatch = 100;
  const auto pushRange = [&](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(opq_.push(groupEvent("down " + std::to_string(i))));
    ASSERT_TRUE(bridge_->waitForLine("[内容=down " + std::to_string(to - 1) + "]"));
  };
  const Clock::time_point downSince = Clock::now();
  ASSERT_TRUE(opq_.push(groupEvent("down 0")));
  ASSERT_TRUE(bridge_->waitForLine("[HTTP POST " + url + "] no answer ("));
  ASSERT_NO_FATAL_FAILURE(pushRange(1, kBatch));
  for (int batch = 1; batch <= 2; ++batch) {
    std::this_thread::sleep_until(downSince + batch * 1500ms);
    ASSERT_NO_FATAL_FAILURE(pushRange(batch * kBatch, (batch + 1) * kBatch));
  }
  const int pushed = 3 * kBatch;
  HttpPostTarget target;
  ::close(reserved);
  ASSERT_TRUE(target.listen(port)) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(target.waitForRequests(static_cast<size_t>(pushed), 60s))
      << target.requests().size() << " of " << pushed;
  ASSERT_TRUE(opq_.push(groupEvent("up")));
  ASSERT_TRUE(target.waitForRequests(static_cast<size_t>(pushed) + 1));
  ASSERT_TRUE(bridge_->waitForLine("[HTTP POST " + url + "] delivering again"));

  // The last one is the newest: nothing before it came twice, nothing after it.
  const std::vector<NetRequest> posts = target.requests();
  ASSERT_EQ(posts.size(), static_cast<size_t>(pushed) + 1);
  for (int i = 0; i <= pushed; ++i) {
    const std::string content = i < pushed ? "down " + std::to_string(i) : "up";
    ASSERT_NE(posts[i].body.find(contentField(content)), std::string::npos)
        << "post " << i << " should be " << content << ": " << posts[i].body;
  }
}

// With the lines going to a log file, the console still shows what goes wrong with every way,
// not only with the first reverse WebSocket; the file has every line.
TEST_F(WaysE2eTest, EveryWaysFailuresStayOnTheConsoleWhenTheLinesGoToAFile) {
  uint16_t port = 0;
  const int reserved = bindWithoutListening(&port);
  ASSERT_GE(reserved, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(port);
  const std::string logPath = configDirectory_.path() + "/bridge.log";
  topLevel_ = "log_file = \"" + logPath + "\"\n\n";
  ASSERT_NO_FATAL_FAILURE(start("[[ws_reverse]]\nurl = \"ws://" + dead + "/first\"\n\n"
                                "[[ws_reverse]]\nurl = \"ws://" + dead + "/second\"\n\n"
                                "[[http_post]]\nurl = \"http://" + dead + "/events\"\n"));
  ASSERT_TRUE(opq_.push(groupEvent("kept")));
  ASSERT_TRUE(bridge_->waitForLine("[HTTP POST http://" + dead + "/events] no answer ("))
      << bridge_->output();
  ASSERT_TRUE(bridge_->waitForLine("[ws_reverse[1]] connection failed at connect"))
      << bridge_->output();
  ASSERT_TRUE(bridge_->waitForLine("[OneBot link] connection failed at connect"))
      << bridge_->output();
  ::close(reserved);
  bridge_->closeStdin();
  EXPECT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  const std::string console = bridge_->output();
  std::ifstream file(logPath);
  const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(console.find("[内容=kept]"), std::string::npos) << console;
  EXPECT_NE(logged.find("[内容=kept]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[HTTP POST http://" + dead + "/events] no answer ("), std::string::npos);
  bridge_.reset();
}

// ---- reverse WebSocket, split -----------------------------------------------------------------

TEST_F(WaysE2eTest, SplitReverseWsCarriesEventsOnEventAndAnswersOnlyOnApi) {
  FakeOneBot apiApp("/api");
  FakeOneBot eventApp("/event");
  ASSERT_NO_FATAL_FAILURE(start("[[ws_reverse]]\napi_url = \"" + apiApp.url() +
                                "\"\nevent_url = \"" + eventApp.url() + "\"\n"));
  ASSERT_TRUE(apiApp.waitForConnection());
  ASSERT_TRUE(eventApp.waitForConnection());
  EXPECT_EQ(apiApp.upgradeRequest().header("X-Client-Role"), "API");
  EXPECT_EQ(eventApp.upgradeRequest().header("X-Client-Role"), "Event");
  EXPECT_EQ(apiApp.upgradeRequest().header("X-Self-ID"), "10000");
  EXPECT_EQ(eventApp.upgradeRequest().header("X-Self-ID"), "10000");

  EXPECT_TRUE(contains(eventApp.nextFrame(), kLifecycle));
  ASSERT_TRUE(opq_.push(groupEvent("split")));
  EXPECT_TRUE(contains(eventApp.nextFrameContaining(kMessageEvent), contentField("split")));

  // As with the forward server's paths: the same group, so a taken Event frame would run first.
  ASSERT_TRUE(eventApp.send(groupSend("from the event client", "event")));
  ASSERT_TRUE(apiApp.send(groupSend("from the api client", "api")));
  const std::optional<std::string> reply = apiApp.nextFrame();
  EXPECT_TRUE(contains(reply, R"("echo":"api")")) << reply.value_or("<none>");
  const std::vector<RecordedRequest> sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, sendBody(R"("ToUin":20002,"ToType":2,"Content":"from the api client")"));
  ASSERT_TRUE(opq_.push(groupEvent("second")));
  const std::optional<std::string> next = nextNonHeartbeat(eventApp);
  EXPECT_TRUE(contains(next, contentField("second"))) << next.value_or("<none>");
  // The API client had its reply and nothing else: no lifecycle, no event, no heartbeat.
  EXPECT_EQ(apiApp.frames().size(), 1u);
}

// ---- several applications at once ------------------------------------------------------------

TEST_F(WaysE2eTest, TwoReverseApplicationsAndAForwardClientEachGetEveryEventOnceInOrder) {
  FakeOneBot firstApp;
  FakeOneBot secondApp("/second");
  ASSERT_NO_FATAL_FAILURE(start("[[ws_reverse]]\nurl = \"" + firstApp.url() +
                                    "\"\n\n[[ws_reverse]]\nurl = \"" + secondApp.url() +
                                    "\"\n\n[[ws]]\nport = {port0}\n",
                                1));
  ASSERT_TRUE(firstApp.waitForConnection());
  ASSERT_TRUE(secondApp.waitForConnection());
  WsAppClient forward;
  ASSERT_EQ(forward.connect(ports_[0], "/"), 101);
  EXPECT_TRUE(contains(firstApp.nextFrame(), kLifecycle));
  EXPECT_TRUE(contains(secondApp.nextFrame(), kLifecycle));
  EXPECT_TRUE(contains(forward.nextFrame(), kLifecycle));

  constexpr int kEvents = 300;
  ASSERT_NO_FATAL_FAILURE(pushEvents("many ", kEvents));
  ASSERT_TRUE(opq_.push(groupEvent("last")));
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> takers = {
      {"first reverse", [&] { return firstApp.nextFrameContaining(kMessageEvent); }},
      {"second reverse", [&] { return secondApp.nextFrameContaining(kMessageEvent); }},
      {"forward", [&] { return forward.nextFrameContaining(kMessageEvent); }}};
  for (const auto& [name, next] : takers) {
    SCOPED_TRACE(name);
    for (int i = 0; i <= kEvents; ++i) {
      const std::string content = i < kEvents ? "many " + std::to_string(i) : "last";
      const std::optional<std::string> event = next();
      ASSERT_TRUE(contains(event, contentField(content)))
          << "expected " << content << ", got " << event.value_or("<none>");
    }
  }

  // The second application's action is answered to it alone.
  ASSERT_TRUE(secondApp.send(R"({"action":"get_status","echo":"second"})"));
  EXPECT_TRUE(contains(nextNonHeartbeat(secondApp), R"("echo":"second")"));
  ASSERT_TRUE(opq_.push(groupEvent("after the reply")));
  const std::optional<std::string> next = nextNonHeartbeat(firstApp);
  EXPECT_TRUE(contains(next, contentField("after the reply"))) << next.value_or("<none>");
  EXPECT_TRUE(contains(forward.nextEvent(), contentField("after the reply")));
}

// Bursts (events pushed back to back, which queue for the intake's delivery thread and leave
// each writer several frames at once) and trickles (one event, then a wait until both
// applications have it, so that the next finds the link idle and goes out inline) in turn:
// across every switch between the two, each application gets each event once, in order.
TEST_F(WaysE2eTest, BurstsAndTricklesReachEveryReverseApplicationOnceInOrder) {
  struct Step {
    int events;
    bool burst;  // false: a trickle, each event waited for before the next
  };
  const struct Pattern {
    const char* name;
    std::vector<Step> steps;
  } patterns[] = {
      {"trickle then burst", {{3, false}, {200, true}}},
      {"burst then trickle", {{200, true}, {3, false}}},
      {"short bursts between single events",
       {{1, false}, {2, true}, {1, false}, {5, true}, {1, false}, {2, true}}},
      {"long burst, trickle, long burst", {{500, true}, {2, false}, {500, true}, {1, false}}},
  };
  FakeOneBot firstApp;
  FakeOneBot secondApp("/second");
  ASSERT_NO_FATAL_FAILURE(start("[[ws_reverse]]\nurl = \"" + firstApp.url() +
                                "\"\n\n[[ws_reverse]]\nurl = \"" + secondApp.url() + "\"\n"));
  ASSERT_TRUE(firstApp.waitForConnection());
  ASSERT_TRUE(secondApp.waitForConnection());
  ASSERT_TRUE(contains(firstApp.nextFrame(), kLifecycle));
  ASSERT_TRUE(contains(secondApp.nextFrame(), kLifecycle));

  FakeOneBot* apps[] = {&firstApp, &secondApp};
  int seq = 5000;  // each event a message of its own for the store
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    std::vector<std::string> expected;
    size_t checked = 0;
    // Reads the events pushed since the last check from each application, in order.
    auto check = [&] {
      for (FakeOneBot* app : apps) {
        for (size_t i = checked; i < expected.size(); ++i) {
          const std::optional<std::string> event = app->nextFrameContaining(kMessageEvent, 30s);
          ASSERT_TRUE(contains(event, contentField(expected[i])))
              << (app == &firstApp ? "first" : "second") << " application: expected "
              << expected[i] << ", got " << event.value_or("<none>");
        }
      }
      checked = expected.size();
    };
    for (size_t s = 0; s < pattern.steps.size(); ++s) {
      const Step& step = pattern.steps[s];
      for (int i = 0; i < step.events; ++i) {
        expected.push_back(std::string(pattern.name) + " " + std::to_string(s) + "." +
                           std::to_string(i));
        ASSERT_TRUE(opq_.push(groupEvent(expected.back(), ++seq)));
        if (!step.burst) ASSERT_NO_FATAL_FAILURE(check());
      }
      if (step.burst) ASSERT_NO_FATAL_FAILURE(check());
    }
  }
  // Nothing came twice: the next event is the next frame of each.
  ASSERT_TRUE(opq_.push(groupEvent("the end", ++seq)));
  for (FakeOneBot* app : apps) {
    const std::optional<std::string> event = app->nextFrameContaining(kMessageEvent);
    EXPECT_TRUE(contains(event, contentField("the end"))) << event.value_or("<none>");
  }
}

// ---- start-ups that must not happen -----------------------------------------------------------

TEST_F(WaysE2eTest, APortInUseEndsTheStartNamingIt) {
  // Something else listens there already.
  HttpPostTarget occupant;
  ASSERT_TRUE(occupant.listen());
  const std::string taken = std::to_string(occupant.port());
  struct Case {
    std::string ways, line;
  };
  const std::vector<Case> cases = {
      {"[[ws]]\nport = " + taken + "\n", "ws[0] cannot listen on 127.0.0.1:" + taken + ": "},
      {"[[http]]\nport = " + taken + "\n", "http[0] cannot listen on 127.0.0.1:" + taken + ": "},
      {"[[ws]]\nport = " + std::to_string(unusedPort()) + "\n\n[[ws]]\nport = " + taken + "\n",
       "ws[1] cannot listen on 127.0.0.1:" + taken + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ways);
    writeConfig(c.ways);
    BridgeProcess bridge({BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
    EXPECT_EQ(bridge.waitExit(), 2);
    EXPECT_EQ(bridge.countLines(c.line), 1) << bridge.output();
  }
  // The servers listen before anything connects.
  EXPECT_EQ(opq_.connectionCount(), 0);
}

TEST_F(WaysE2eTest, AServerOffLoopbackNeedsAToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[ws]]\nhost = \"0.0.0.0\"\nport = 6700\n",
       R"(: "ws[0]" listens on "0.0.0.0", which is not loopback, without an access_token)"},
      {"[[http]]\nhost = \"192.0.2.10\"\n",
       R"(: "http[0]" listens on "192.0.2.10", which is not loopback, without an access_token)"},
  };
  for (const auto& [ways, line] : cases) {
    SCOPED_TRACE(ways);
    writeConfig(ways);
    BridgeProcess bridge({BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
    EXPECT_EQ(bridge.waitExit(), 2);
    EXPECT_EQ(bridge.countLines(configPath() + ":"), 1) << bridge.output();
    EXPECT_EQ(bridge.countLines(line), 1) << bridge.output();
  }
  EXPECT_EQ(opq_.connectionCount(), 0);

  // With a token it starts, and asks for the token.
  ASSERT_NO_FATAL_FAILURE(start("[[http]]\nhost = \"0.0.0.0\"\nport = {port0}\naccess_token = \"" +
                                    std::string(kToken) + "\"\n",
                                1));
  const std::optional<HttpAnswer> refused = HttpAppClient(ports_[0]).request("GET", "/get_status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const std::optional<HttpAnswer> answered =
      HttpAppClient(ports_[0]).request("GET", "/get_status?access_token=" + std::string(kToken));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
}

}  // namespace
}  // namespace bridge::fakes

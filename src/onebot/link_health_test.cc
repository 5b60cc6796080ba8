#include "onebot/link_health.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bridge {
namespace {

const WsFailure kRefused{WsPhase::kConnect, "Connection refused", 0};
const WsFailure kForbidden{WsPhase::kUpgrade, "HTTP 403 Forbidden", 403};
const WsFailure kClosed{WsPhase::kRead, "closed by the peer (code 1000)", 0};
const WsFailure kEndedAtOnce{WsPhase::kRead, "end of stream", 0};
const WsFailure kResetAtOnce{WsPhase::kRead, "Connection reset by peer", 0};
const WsFailure kRefusedAtOnce{WsPhase::kRead, "closed by the peer (code 1008: invalid x-self-id)",
                               0};

struct Step {
  enum Kind { kFailedAttempt, kLost, kConnected } kind;
  WsFailure failure;
};

std::vector<std::string> linesOf(LinkHealth& health, const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  for (const Step& step : steps) {
    const std::string line = step.kind == Step::kConnected
                                 ? health.connected()
                                 : health.failed(step.failure, step.kind == Step::kLost);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(LinkHealthTest, OneLinePerChangeOfState) {
  const std::string retrying = "; retrying (the same failure is not logged again)";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a peer that is not there: one line however often it is tried",
       {{Step::kFailedAttempt, kRefused},
        {Step::kFailedAttempt, kRefused},
        {Step::kFailedAttempt, kRefused}},
       {"[OPQ link] connection failed at connect: Connection refused" + retrying}},
      {"a new cause is a new line, and the connection ends the run",
       {{Step::kFailedAttempt, kRefused},
        {Step::kFailedAttempt, kForbidden},
        {Step::kFailedAttempt, kForbidden},
        {Step::kConnected, {}},
        {Step::kFailedAttempt, kForbidden}},
       {"[OPQ link] connection failed at connect: Connection refused" + retrying,
        "[OPQ link] connection failed at upgrade: HTTP 403 Forbidden" + retrying,
        "[OPQ link] connected after 3 failed attempts",
        "[OPQ link] connection failed at upgrade: HTTP 403 Forbidden" + retrying}},
      {"every lost connection is logged",
       {{Step::kConnected, {}},
        {Step::kLost, kClosed},
        {Step::kConnected, {}},
        {Step::kLost, kClosed},
        {Step::kFailedAttempt, kRefused},
        {Step::kConnected, {}}},
       {"[OPQ link] connection lost at read: closed by the peer (code 1000); reconnecting",
        "[OPQ link] connection lost at read: closed by the peer (code 1000); reconnecting",
        "[OPQ link] connection failed at connect: Connection refused" + retrying,
        "[OPQ link] connected after 1 failed attempt"}},
      {"a peer that ends every connection right after the handshake: one line",
       {{Step::kFailedAttempt, kEndedAtOnce},
        {Step::kFailedAttempt, kEndedAtOnce},
        {Step::kFailedAttempt, kEndedAtOnce},
        {Step::kConnected, {}}},
       {"[OPQ link] connection ended right after the handshake, at read: end of stream" + retrying,
        "[OPQ link] connected after 3 failed attempts"}},
      {"a refusal that races the bridge's first frames: one line, and its reason once",
       {{Step::kFailedAttempt, kEndedAtOnce},
        {Step::kFailedAttempt, kResetAtOnce},
        {Step::kFailedAttempt, kRefusedAtOnce},
        {Step::kFailedAttempt, kResetAtOnce},
        {Step::kFailedAttempt, kRefusedAtOnce},
        {Step::kFailedAttempt, kEndedAtOnce}},
       {"[OPQ link] connection ended right after the handshake, at read: end of stream" + retrying,
        "[OPQ link] connection ended right after the handshake, at read: closed by the peer "
        "(code 1008: invalid x-self-id)" +
            retrying}},
      {"a lost connection, then attempts that end after the handshake: two lines",
       {{Step::kConnected, {}}, {Step::kLost, kEndedAtOnce}, {Step::kFailedAttempt, kEndedAtOnce}},
       {"[OPQ link] connection lost at read: end of stream; reconnecting",
        "[OPQ link] connection ended right after the handshake, at read: end of stream" +
            retrying}},
      {"the bridge's own end of a connection is no failure",
       {{Step::kLost, WsFailure{}}, {Step::kConnected, {}}},
       {}},
  };
  for (const Case& c : cases) {
    LinkHealth health("OPQ link", false);
    EXPECT_EQ(linesOf(health, c.steps), c.lines) << c.name;
  }
}

TEST(LinkHealthTest, RefusalsByTheApplicationNameTheirLikelyCausesInOrder) {
  const std::string url = "ws://127.0.0.1:8080/onebot/v11/ws?access_token=s3cret&x=1";
  const std::string shownUrl = "ws://127.0.0.1:8080/onebot/v11/ws?access_token=***&x=1";
  const WsFailure kUnauthorized{WsPhase::kUpgrade, "HTTP 401 Unauthorized", 401};
  const WsFailure kSelfIdRefused{WsPhase::kRead,
                                 "closed by the peer (code 1008: invalid x-self-id)", 0};
  struct Case {
    const char* what;
    WsFailure failure;
    std::vector<std::string> inOrder;  // each after the one before it
  };
  const Case cases[] = {
      {"401: the token",
       kUnauthorized,
       {"[OneBot link] connection failed at upgrade: HTTP 401", shownUrl, "access token",
        "--access-token", "; retrying"}},
      {"403: the path, the token, another bridge",
       kForbidden,
       {"[OneBot link] connection failed at upgrade: HTTP 403 Forbidden", shownUrl, "path",
        "NoneBot2", "access token", "--access-token", "another bridge for the same bot",
        "; retrying"}},
      {"ended right after the handshake: the bot account, the token, another bridge",
       kSelfIdRefused,
       {"[OneBot link] connection ended right after the handshake, at read: closed by the peer "
        "(code 1008: invalid x-self-id)",
        shownUrl, "X-Self-ID", "selfId", "access token", "another bridge for the same bot",
        "; retrying"}},
  };
  for (const Case& c : cases) {
    LinkHealth health("OneBot link", true, url);
    const std::string line = health.failed(c.failure, false);
    size_t at = 0;
    for (const std::string& part : c.inOrder) {
      const size_t found = line.find(part, at);
      ASSERT_NE(found, std::string::npos) << c.what << ": no \"" << part << "\" in order in\n"
                                          << line;
      at = found + part.size();
    }
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    // Refused the same way again: no new line.
    EXPECT_EQ(health.failed(c.failure, false), "") << c.what;
  }

  // Other refusals, and every refusal on a link without the advice, name no cause.
  LinkHealth oneBot("OneBot link", true, url);
  const std::string notFound = oneBot.failed({WsPhase::kUpgrade, "HTTP 404 Not Found", 404}, false);
  EXPECT_EQ(notFound.find("token"), std::string::npos) << notFound;
  for (const WsFailure& failure : {kForbidden, kUnauthorized, kSelfIdRefused}) {
    LinkHealth opq("OPQ link", false);
    const std::string line = opq.failed(failure, false);
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
    EXPECT_EQ(line.find("application at"), std::string::npos) << line;
  }
}

TEST(LinkHealthTest, TokensInTheAddressAreHiddenFromTheLog) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://127.0.0.1:8080/onebot/v11/ws", "ws://127.0.0.1:8080/onebot/v11/ws"},
      {"ws://h/ws?access_token=abc", "ws://h/ws?access_token=***"},
      {"ws://h/ws?a=1&Token=abc&b=2", "ws://h/ws?a=1&Token=***&b=2"},
      {"ws://h/ws?myTOKENx=abc#frag", "ws://h/ws?myTOKENx=***#frag"},
      {"ws://h/ws?token", "ws://h/ws?token"},  // no value to hide
      {"ws://h/ws?x=token", "ws://h/ws?x=token"},
      {"ws://h/ws?", "ws://h/ws?"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(urlForLog(url), shown) << url;
}

}  // namespace
}  // namespace bridge

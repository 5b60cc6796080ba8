#include "links/link_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge {
namespace {

const WsFailure kRefused{WsPhase::kConnect, "Connection refused", 0};
const WsFailure kForbidden{WsPhase::kUpgrade, "HTTP 403 Forbidden", 403};
const WsFailure kClosed{WsPhase::kRead, "closed by the peer (code 1000)", 0};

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
      {"the bridge's own end of a connection is no failure",
       {{Step::kLost, WsFailure{}}, {Step::kConnected, {}}},
       {}},
  };
  for (const Case& c : cases) {
    LinkHealth health("OPQ link", false);
    EXPECT_EQ(linesOf(health, c.steps), c.lines) << c.name;
  }
}

TEST(LinkHealthTest, RefusalsWithAuthStatusesAreNamedAsTokenProblems) {
  for (int status : {401, 403}) {
    LinkHealth health("OneBot link", true);
    const std::string line =
        health.failed({WsPhase::kUpgrade, "HTTP " + std::to_string(status), status}, false);
    EXPECT_NE(line.find("access token"), std::string::npos) << line;
    EXPECT_NE(line.find("--access-token"), std::string::npos) << line;
  }
  LinkHealth opq("OPQ link", false);
  EXPECT_EQ(opq.failed(kForbidden, false).find("token"), std::string::npos);
  LinkHealth oneBot("OneBot link", true);
  EXPECT_EQ(oneBot.failed({WsPhase::kUpgrade, "HTTP 404 Not Found", 404}, false).find("token"),
            std::string::npos);
}

}  // namespace
}  // namespace bridge

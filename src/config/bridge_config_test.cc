#include "config/bridge_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bridge {
namespace {

constexpr const char* kMinimal = R"([opq]
port = 8086
qq = 10000

[[ws_reverse]]
url = "ws://127.0.0.1:8080/onebot/v11/ws"
)";

struct Read {
  bool ok;
  BridgeConfig config;
  std::vector<std::string> problems;
};

Read read(const std::string& text, std::string_view environmentToken = "") {
  Read r;
  r.ok = readConfigText(text, "bridge.toml", environmentToken, &r.config, &r.problems);
  return r;
}

TEST(BridgeConfigTest, TheDocumentedExampleGivesEveryWay) {
  const Read r = read(R"(data_dir = "state"
access_token = "s3cret-token"
action_workers = 8
log_level = "warn"
log_file = "/var/log/opqbridge.log"

[opq]
port = 8086                 # OPQ's /ws and /v1 API on 127.0.0.1
qq = 10000
web_address = "127.0.0.1:52001"
sign_in_group = 123

[event]
message_format = "array"

[[ws_reverse]]
url = "ws://127.0.0.1:8080/onebot/v11/ws"

[[ws_reverse]]
api_url = "ws://127.0.0.1:8081/api"
event_url = "ws://127.0.0.1:8081/event"
message_format = "string"
access_token = "other"

[[ws]]
host = "127.0.0.1"
port = 6700

[[http]]
port = 5701

[[http_post]]
url = "http://127.0.0.1:8080/onebot/v11/http"
secret = "hmac-key"
timeout = 7
)");
  ASSERT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  const BridgeSettings& s = r.config.settings;
  EXPECT_EQ(s.opqPort, "8086");
  EXPECT_EQ(s.botQq, "10000");
  EXPECT_EQ(s.webAddress, "127.0.0.1:52001");
  EXPECT_EQ(s.signInGroup, "123");
  EXPECT_EQ(s.dataDirectory, "state");
  EXPECT_EQ(s.actionWorkers, 8);
  EXPECT_EQ(s.logLevel, LogLevel::kWarn);
  EXPECT_EQ(s.logFile, "/var/log/opqbridge.log");
  EXPECT_EQ(s.messageFormat, MessageFormat::kArray);
  ASSERT_EQ(r.config.ways.size(), 5u);
  const auto& ways = r.config.ways;
  EXPECT_EQ(ways[0].kind, WayKind::kWsReverse);
  EXPECT_EQ(ways[0].url, "ws://127.0.0.1:8080/onebot/v11/ws");
  EXPECT_EQ(ways[0].accessToken, "s3cret-token");  // the top-level default
  EXPECT_EQ(ways[0].messageFormat, MessageFormat::kArray);
  EXPECT_EQ(ways[1].apiUrl, "ws://127.0.0.1:8081/api");
  EXPECT_EQ(ways[1].eventUrl, "ws://127.0.0.1:8081/event");
  EXPECT_EQ(ways[1].accessToken, "other");
  EXPECT_EQ(ways[1].messageFormat, MessageFormat::kString);
  EXPECT_EQ(ways[2].kind, WayKind::kWs);
  EXPECT_EQ(ways[2].port, 6700);
  EXPECT_EQ(ways[3].kind, WayKind::kHttp);
  EXPECT_EQ(ways[3].host, "127.0.0.1");
  EXPECT_EQ(ways[3].port, 5701);
  EXPECT_EQ(ways[4].kind, WayKind::kHttpPost);
  EXPECT_EQ(ways[4].secret, "hmac-key");
  EXPECT_EQ(ways[4].timeoutSeconds, 7);
}

TEST(BridgeConfigTest, ServersDefaultToTheStandardsPortsOnLoopback) {
  const Read r = read("[opq]\nport = 1\nqq = 2\n[[ws]]\n[[http]]\n");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.config.ways.size(), 2u);
  EXPECT_EQ(r.config.ways[0].host, "127.0.0.1");
  EXPECT_EQ(r.config.ways[0].port, 6700);
  EXPECT_EQ(r.config.ways[1].port, 5700);
}

// Each problem names the file, the line and column where it is, and the key.
TEST(BridgeConfigTest, EveryProblemNamesItsPlaceAndKey) {
  struct Case {
    const char* text;
    const char* expected;  // the whole first problem line
  } cases[] = {
      {"[opq]\nport = 8086\nqq = 10000\nbogus = 1\n[[ws]]\n",
       "bridge.toml:4:1: unknown key \"opq.bogus\""},
      {"[opq]\nport = 8086\nqq = 10000\n[[ws]]\nhots = \"x\"\n",
       "bridge.toml:5:1: unknown key \"ws[0].hots\""},
      {"[opq]\nport = \"8086\"\nqq = 10000\n[[ws]]\n",
       "bridge.toml:2:8: \"opq.port\" must be an integer, not a string"},
      {"[opq]\nport = 8086\nqq = 10000\n[[ws]]\nport = 70000\n",
       "bridge.toml:5:8: \"ws[0].port\" must be an integer from 1 to 65535"},
      {"[opq]\nport = 8086\n[[ws]]\n", "bridge.toml:1:1: \"opq.qq\" is required"},
      {"[opq]\nport = 8086\nqq = 1\n[event]\nmessage_format = \"xml\"\n[[ws]]\n",
       "bridge.toml:5:18: \"event.message_format\" must be \"string\" or \"array\""},
      {"[opq]\nport = 8086\nqq = 1\n[[ws_reverse]]\n",
       "bridge.toml:4:1: \"ws_reverse[0]\" needs either url, or both api_url and event_url"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws_reverse]]\napi_url = \"ws://a/api\"\n",
       "bridge.toml:4:1: \"ws_reverse[0]\" needs either url, or both api_url and event_url"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws_reverse]]\nurl = \"http://a/\"\n",
       "bridge.toml:4:1: \"ws_reverse[0]\": \"http://a/\" is not a ws:// or wss:// address"},
      {"[opq]\nport = 8086\nqq = 1\n[[http_post]]\n",
       "bridge.toml:4:1: \"http_post[0]\" needs url"},
      {"no_stdin = 1\n[opq]\nport = 8086\nqq = 1\n[[ws]]\n",
       "bridge.toml:1:12: \"no_stdin\" must be true or false, not an integer"},
      {"log_level = \"verbose\"\n[opq]\nport = 8086\nqq = 1\n[[ws]]\n",
       "bridge.toml:1:13: \"log_level\" must be \"debug\", \"info\" or \"warn\""},
      {"log_level = 1\n[opq]\nport = 8086\nqq = 1\n[[ws]]\n",
       "bridge.toml:1:13: \"log_level\" must be a string, not an integer"},
      {"log_file = true\n[opq]\nport = 8086\nqq = 1\n[[ws]]\n",
       "bridge.toml:1:12: \"log_file\" must be a string, not a boolean"},
      {"[opq]\nport = 8086\nqq = 1\nlog_level = \"warn\"\n[[ws]]\n",
       "bridge.toml:4:1: unknown key \"opq.log_level\" (\"log_level\" is a top-level key: write "
       "it above the first [table])"},
      {"[opq]\nport = 8086\nqq = 1\ndata_dir = \"x\"\n[[ws]]\n",
       "bridge.toml:4:1: unknown key \"opq.data_dir\" (\"data_dir\" is a top-level key: write "
       "it above the first [table])"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\nhost = \"0.0.0.0\"\n",
       "bridge.toml:4:1: \"ws[0]\" listens on \"0.0.0.0\", which is not loopback, without an "
       "access_token: anyone who reaches it could act as the account"},
      {"[opq]\nport = 8086\nqq = 1\n",
       "bridge.toml: no way for a OneBot application to "
       "connect: add a [[ws_reverse]], [[ws]], [[http]] or "
       "[[http_post]] table"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[[ws]]\n",
       "bridge.toml: two servers on 127.0.0.1:6700"},
      {"[opq]\nport = 8086\nqq = = 1\n", "bridge.toml:3:6: "},  // TOML's own words follow
      {"ws = 3\n[opq]\nport = 8086\nqq = 1\n",
       "bridge.toml:1:6: \"ws\" must be an array of tables ([[ws]]), not an integer"},
      // Filters: a key that does not exist, in a way's and in the default.
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\ngroup = [1]\n",
       "bridge.toml:6:1: unknown key \"ws[0].filter.group\""},
      {"[opq]\nport = 8086\nqq = 1\n[filter]\nself = true\n[[ws]]\n",
       "bridge.toml:5:1: unknown key \"filter.self\""},
      {"[opq]\nport = 8086\nqq = 1\n[[http_post]]\nurl = \"http://a/\"\n"
       "filter = { user_id = [1] }\n",
       "bridge.toml:6:12: unknown key \"http_post[0].filter.user_id\""},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\npost_types = [\"message\", "
       "\"messages\"]\n",
       "bridge.toml:6:26: \"ws[0].filter.post_types\" must hold only \"message\", \"notice\", "
       "\"request\" or \"meta_event\", not \"messages\""},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\nmessage_types = [1]\n",
       "bridge.toml:6:18: \"ws[0].filter.message_types\" must hold only \"private\" or \"group\", "
       "not an integer"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\ngroup_ids = [20002, 0]\n",
       "bridge.toml:6:21: \"ws[0].filter.group_ids\" must hold only positive integers, not 0"},
      {"[opq]\nport = 8086\nqq = 1\n[filter]\nexclude_user_ids = [\"30003\"]\n[[ws]]\n",
       "bridge.toml:5:21: \"filter.exclude_user_ids\" must hold only positive integers, not a "
       "string"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\nuser_ids = 30003\n",
       "bridge.toml:6:12: \"ws[0].filter.user_ids\" must be an array, not an integer"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\n[ws.filter]\ninclude_self = \"yes\"\n",
       "bridge.toml:6:16: \"ws[0].filter.include_self\" must be true or false, not a string"},
      {"[opq]\nport = 8086\nqq = 1\n[[ws]]\nfilter = 3\n",
       "bridge.toml:5:10: \"ws[0].filter\" must be a table, not an integer"},
      {"[opq]\nport = 8086\nqq = 1\n[[http]]\n[http.filter]\ngroup_ids = [1]\n",
       "bridge.toml:5:1: \"http[0].filter\": the HTTP API sends no events; a filter belongs to "
       "[[ws_reverse]], [[ws]] or [[http_post]]"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nfrequency = 0\n[[ws]]\n",
       "bridge.toml:5:13: \"rate_limit.frequency\" must be a number from 0.001 to 1000"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nfrequency = nan\n[[ws]]\n",
       "bridge.toml:5:13: \"rate_limit.frequency\" must be a number from 0.001 to 1000"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nfrequency = \"2\"\n[[ws]]\n",
       "bridge.toml:5:13: \"rate_limit.frequency\" must be a number, not a string"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nbucket = 0\n[[ws]]\n",
       "bridge.toml:5:10: \"rate_limit.bucket\" must be an integer from 1 to 1000000"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nqueue = 0\n[[ws]]\n",
       "bridge.toml:5:9: \"rate_limit.queue\" must be an integer from 1 to 100000000"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\nenabled = \"yes\"\n[[ws]]\n",
       "bridge.toml:5:11: \"rate_limit.enabled\" must be true or false, not a string"},
      {"[opq]\nport = 8086\nqq = 1\n[rate_limit]\ninterval = 500\n[[ws]]\n",
       "bridge.toml:5:1: unknown key \"rate_limit.interval\""},
      {"[opq]\nport = 8086\nqq = 1\n[metrics]\nport = 65536\n[[ws]]\n",
       "bridge.toml:5:8: \"metrics.port\" must be an integer from 0 to 65535"},
      {"[opq]\nport = 8086\nqq = 1\n[metrics]\nport = \"9100\"\n[[ws]]\n",
       "bridge.toml:5:8: \"metrics.port\" must be an integer, not a string"},
      {"[opq]\nport = 8086\nqq = 1\n[metrics]\nhost = \"\"\nport = 9100\n[[ws]]\n",
       "bridge.toml:5:8: \"metrics.host\" must be a non-empty string"},
      {"[opq]\nport = 8086\nqq = 1\n[metrics]\npath = \"/m\"\n[[ws]]\n",
       "bridge.toml:5:1: unknown key \"metrics.path\""},
      {"[opq]\nport = 8086\nqq = 1\nmetrics = 9100\n[[ws]]\n",
       "bridge.toml:4:1: unknown key \"opq.metrics\" (\"metrics\" is a top-level key: write it "
       "above the first [table])"},
      {"[opq]\nport = 8086\nqq = 1\n[metrics]\nport = 6700\n[[ws]]\n",
       "bridge.toml: two servers on 127.0.0.1:6700"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    ASSERT_FALSE(r.problems.empty()) << c.text;
    EXPECT_EQ(r.problems[0].substr(0, std::string(c.expected).size()), c.expected) << c.text;
    if (std::string(c.expected).back() != ' ') {
      EXPECT_EQ(r.problems[0], c.expected);
    }
  }
}

// The top-level [filter] is every event-taking way's default; a way's own filter replaces the
// keys it sets and keeps the others.
TEST(BridgeConfigTest, TheFilterDefaultsEveryWayAndAWaysOwnKeysReplaceIts) {
  const Read r = read(R"([opq]
port = 8086
qq = 10000

[filter]
post_types = ["message", "notice"]
exclude_group_ids = [1]

[[ws_reverse]]
url = "ws://127.0.0.1:8080/onebot/v11/ws"
[ws_reverse.filter]
group_ids = [20002, 20003]
include_self = true

[[ws]]
filter = { exclude_group_ids = [], message_types = ["private"], user_ids = [30003] }

[[http]]
port = 5701

[[http_post]]
url = "http://127.0.0.1:8081/"
filter = { exclude_user_ids = [9], post_types = [] }
)");
  ASSERT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  ASSERT_EQ(r.config.ways.size(), 4u);
  const EventFilter& reverse = r.config.ways[0].filter;
  EXPECT_EQ(reverse.postTypes, (std::vector<std::string>{"message", "notice"}));
  EXPECT_EQ(reverse.excludeGroupIds, std::vector<int64_t>{1});
  EXPECT_EQ(reverse.groupIds, (std::vector<int64_t>{20002, 20003}));
  EXPECT_TRUE(reverse.includeSelf);
  const EventFilter& forward = r.config.ways[1].filter;
  EXPECT_EQ(forward.postTypes, (std::vector<std::string>{"message", "notice"}));
  EXPECT_TRUE(forward.excludeGroupIds.empty());
  EXPECT_EQ(forward.messageTypes, std::vector<std::string>{"private"});
  EXPECT_EQ(forward.userIds, std::vector<int64_t>{30003});
  EXPECT_FALSE(forward.includeSelf);
  EXPECT_FALSE(r.config.ways[2].filter.restricts());  // the HTTP API takes none
  const EventFilter& post = r.config.ways[3].filter;
  EXPECT_TRUE(post.postTypes.empty());
  EXPECT_TRUE(post.takesMetaEvents());
  EXPECT_EQ(post.excludeGroupIds, std::vector<int64_t>{1});
  EXPECT_EQ(post.excludeUserIds, std::vector<int64_t>{9});

  // --check writes each way's filter out, and it reads back the same.
  const std::string text = describeConfig(r.config);
  EXPECT_NE(text.find("[ws_reverse.filter]\npost_types = [\"message\", \"notice\"]\n"
                      "message_types = []\ngroup_ids = [20002, 20003]\nexclude_group_ids = [1]\n"
                      "user_ids = []\nexclude_user_ids = []\ninclude_self = true\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[http.filter]"), std::string::npos) << text;
  const Read back = read(text);
  ASSERT_TRUE(back.ok) << back.problems[0];
  ASSERT_EQ(back.config.ways.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const EventFilter& a = r.config.ways[i].filter;
    const EventFilter& b = back.config.ways[i].filter;
    EXPECT_EQ(a.postTypes, b.postTypes) << i;
    EXPECT_EQ(a.messageTypes, b.messageTypes) << i;
    EXPECT_EQ(a.groupIds, b.groupIds) << i;
    EXPECT_EQ(a.excludeGroupIds, b.excludeGroupIds) << i;
    EXPECT_EQ(a.userIds, b.userIds) << i;
    EXPECT_EQ(a.excludeUserIds, b.excludeUserIds) << i;
    EXPECT_EQ(a.includeSelf, b.includeSelf) << i;
  }
}

TEST(BridgeConfigTest, RateLimitTakesItsDefaultsAndFractionalFrequencies) {
  struct Case {
    const char* table;  // the [rate_limit] table's keys
    RateLimitSettings expected;
  } cases[] = {
      {nullptr, {.enabled = false, .frequency = 1, .bucket = 5, .queue = 1000}},
      {"", {.enabled = false, .frequency = 1, .bucket = 5, .queue = 1000}},
      {"enabled = true\n", {.enabled = true, .frequency = 1, .bucket = 5, .queue = 1000}},
      {"frequency = 0.5\n", {.enabled = false, .frequency = 0.5, .bucket = 5, .queue = 1000}},
      {"frequency = 3\n", {.enabled = false, .frequency = 3, .bucket = 5, .queue = 1000}},
      {"enabled = true\nfrequency = 0.001\nbucket = 1\nqueue = 1\n",
       {.enabled = true, .frequency = 0.001, .bucket = 1, .queue = 1}},
      {"frequency = 1000\nbucket = 1000000\nqueue = 100000000\n",
       {.enabled = false, .frequency = 1000, .bucket = 1000000, .queue = 100000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table == nullptr ? "(no table)" : c.table);
    const Read r = read(std::string(kMinimal) + (c.table == nullptr ? "" : "[rate_limit]\n") +
                        (c.table == nullptr ? "" : c.table));
    ASSERT_TRUE(r.ok) << r.problems[0];
    const RateLimitSettings& got = r.config.settings.rateLimit;
    EXPECT_EQ(got.enabled, c.expected.enabled);
    EXPECT_EQ(got.frequency, c.expected.frequency);
    EXPECT_EQ(got.bucket, c.expected.bucket);
    EXPECT_EQ(got.queue, c.expected.queue);
    // --check writes it so that it reads back the same.
    const std::string text = describeConfig(r.config);
    const Read back = read(text);
    ASSERT_TRUE(back.ok) << text;
    EXPECT_EQ(back.config.settings.rateLimit.enabled, got.enabled);
    EXPECT_EQ(back.config.settings.rateLimit.frequency, got.frequency) << text;
    EXPECT_EQ(back.config.settings.rateLimit.bucket, got.bucket);
    EXPECT_EQ(back.config.settings.rateLimit.queue, got.queue);
  }
}

// The metrics are off unless a port is set, on loopback unless a host is; being read-only they
// need no token on any host.
TEST(BridgeConfigTest, TheMetricsAddressIsOffUnlessAPortIsSet) {
  const struct {
    const char* table;
    const char* host;
    int port;
  } cases[] = {
      {"", "127.0.0.1", 0},
      {"[metrics]\n", "127.0.0.1", 0},
      {"[metrics]\nport = 9100\n", "127.0.0.1", 9100},
      {"[metrics]\nhost = \"0.0.0.0\"\nport = 9100\n", "0.0.0.0", 9100},
      {"[metrics]\nport = 0\n", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    const Read r = read(std::string(c.table) + kMinimal);
    ASSERT_TRUE(r.ok) << c.table << (r.problems.empty() ? "" : r.problems[0]);
    EXPECT_EQ(r.config.settings.metricsHost, c.host) << c.table;
    EXPECT_EQ(r.config.settings.metricsPort, c.port) << c.table;
    // --check shows it, and what it shows reads back the same.
    const Read back = read(describeConfig(r.config));
    ASSERT_TRUE(back.ok) << describeConfig(r.config);
    EXPECT_EQ(back.config.settings.metricsHost, c.host);
    EXPECT_EQ(back.config.settings.metricsPort, c.port);
  }
}

TEST(BridgeConfigTest, ATokenThatCannotGoIntoAHeaderIsRefusedWithoutBeingShown) {
  for (const char* token : {"abc\r\nX-Injected: yes", " lead", "日本", "a b"}) {
    const Read r =
        read(std::string(kMinimal) + "access_token = \"" +
             (std::string(token) == "abc\r\nX-Injected: yes" ? "abc\\r\\nX-Injected: yes" : token) +
             "\"\n");
    // A key after [[ws_reverse]] belongs to it: the token is the way's own.
    ASSERT_FALSE(r.ok) << token;
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("\"ws_reverse[0].access_token\" must be a token"),
              std::string::npos)
        << r.problems[0];
    EXPECT_EQ(r.problems[0].find(token), std::string::npos);
  }
  for (const char* token : {"abc", "A-Z.a_z~0+9/", "dG9rZW4=", "x=="}) {
    EXPECT_TRUE(isUsableAccessToken(token)) << token;
  }
  for (const char* token : {"=", "a=b", "a\tb", "ab\x7f"}) {
    EXPECT_FALSE(isUsableAccessToken(token)) << token;
  }
}

TEST(BridgeConfigTest, AnEmptyTokenLeavesAWayWithoutOne) {
  const Read r =
      read(std::string("access_token = \"top\"\n") + kMinimal + "access_token = \"\"\n[[ws]]\n");
  ASSERT_TRUE(r.ok) << r.problems[0];
  EXPECT_EQ(r.config.ways[0].accessToken, "");
  EXPECT_EQ(r.config.ways[1].accessToken, "top");
}

TEST(BridgeConfigTest, TheEnvironmentsTokenIsTheDefaultBelowTheFiles) {
  Read r = read(kMinimal, "from-env");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.ways[0].accessToken, "from-env");
  r = read(std::string("access_token = \"from-file\"\n") + kMinimal, "from-env");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.ways[0].accessToken, "from-file");
  r = read(kMinimal, "bad token");
  EXPECT_FALSE(r.ok);
}

TEST(BridgeConfigTest, ATokenFileGivesTheTokenWithoutItsLineBreak) {
  const std::string path = testing::TempDir() + "bridge_config_token";
  std::ofstream(path) << "file-token\n";
  Read r = read("access_token_file = \"" + path + "\"\n" + kMinimal);
  ASSERT_TRUE(r.ok) << r.problems[0];
  EXPECT_EQ(r.config.ways[0].accessToken, "file-token");
  r = read("access_token_file = \"" + path + ".missing\"\n" + kMinimal);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.problems[0].find("cannot read"), std::string::npos);
  std::remove(path.c_str());
}

TEST(BridgeConfigTest, TheDescriptionHidesSecretsAndReadsBackTheSame) {
  const Read r = read(std::string("access_token = \"zq9tok\"\n") + kMinimal +
                      "[[http_post]]\nurl = \"http://127.0.0.1:1/\"\nsecret = \"key\"\n");
  ASSERT_TRUE(r.ok);
  const std::string text = describeConfig(r.config);
  EXPECT_EQ(text.find("zq9tok"), std::string::npos);
  EXPECT_EQ(text.find("key\""), std::string::npos);
  EXPECT_NE(text.find("secret = \"***\""), std::string::npos);
  // No log file is written as an empty one, which reads back as none.
  EXPECT_NE(text.find("\nlog_level = \"info\"\nlog_file = \"\"\n"), std::string::npos) << text;
  // With the stars replaced by a usable token, the description is a configuration of its own.
  std::string again = text;
  for (size_t at; (at = again.find("***")) != std::string::npos;) again.replace(at, 3, "x");
  const Read back = read(again);
  ASSERT_TRUE(back.ok) << back.problems[0];
  EXPECT_EQ(back.config.ways.size(), 2u);
  EXPECT_EQ(back.config.settings.opqPort, "8086");
  EXPECT_EQ(back.config.settings.logLevel, LogLevel::kInfo);
  EXPECT_EQ(back.config.settings.logFile, "");
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

constexpr const char* kTwoAccounts = R"(access_token = "top-token"
event_buffer = 50

[opq]
port = 8086

[filter]
exclude_user_ids = [7]

[[account]]
qq = 10001
event_buffer = 10
[[account.ws_reverse]]
url = "ws://127.0.0.1:8080/onebot/v11/ws"
[[account.ws]]
port = 6700

[[account]]
qq = 10002
opq_port = 8087
access_token = "own-token"
sign_in_group = 555
[account.event]
message_format = "array"
[account.filter]
group_ids = [20002]
[[account.ws_reverse]]
url = "ws://127.0.0.1:8081/onebot/v11/ws"
[account.ws_reverse.filter]
include_self = true
[[account.ws]]
port = 6700
)";

TEST(AccountConfigTest, EachAccountTakesTheTopLevelKeysAndItsOwn) {
  const Read r = read(kTwoAccounts);
  ASSERT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  ASSERT_EQ(r.config.accounts.size(), 2u);
  const BridgeSettings& first = r.config.accounts[0];
  const BridgeSettings& second = r.config.accounts[1];
  EXPECT_EQ(first.botQq, "10001");
  EXPECT_EQ(first.opqPort, "8086");  // [opq] port is the default
  EXPECT_EQ(first.eventBufferFrames, 10u);
  EXPECT_EQ(first.signInGroup, "");
  ASSERT_EQ(first.ways.size(), 2u);
  EXPECT_EQ(first.ways[0].accessToken, "top-token");
  EXPECT_EQ(first.ways[0].filter.excludeUserIds, std::vector<int64_t>{7});
  EXPECT_EQ(first.ways[1].kind, WayKind::kWs);
  EXPECT_EQ(second.botQq, "10002");
  EXPECT_EQ(second.opqPort, "8087");
  EXPECT_EQ(second.eventBufferFrames, 50u);
  EXPECT_EQ(second.signInGroup, "555");
  ASSERT_EQ(second.ways.size(), 2u);
  EXPECT_EQ(second.ways[0].accessToken, "own-token");
  EXPECT_EQ(second.ways[0].messageFormat, MessageFormat::kArray);
  EXPECT_EQ(second.ways[0].filter.groupIds, std::vector<int64_t>{20002});
  EXPECT_EQ(second.ways[0].filter.excludeUserIds, std::vector<int64_t>{7});
  EXPECT_TRUE(second.ways[0].filter.includeSelf);
  EXPECT_FALSE(second.ways[1].filter.includeSelf);
  EXPECT_TRUE(r.config.ways.empty());
}

TEST(AccountConfigTest, OneAccountTableTakesTheTopLevelWays) {
  const Read r = read(R"([opq]
port = 8086
[[ws_reverse]]
url = "ws://127.0.0.1:8080/onebot/v11/ws"
[[account]]
qq = 10001
[[account.http]]
)");
  ASSERT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  ASSERT_EQ(r.config.accounts.size(), 1u);
  ASSERT_EQ(r.config.accounts[0].ways.size(), 2u);
  EXPECT_EQ(r.config.accounts[0].ways[0].kind, WayKind::kWsReverse);
  EXPECT_EQ(r.config.accounts[0].ways[1].kind, WayKind::kHttp);
}

TEST(AccountConfigTest, TheDescriptionOfSeveralAccountsReadsBackTheSame) {
  const Read r = read(kTwoAccounts);
  ASSERT_TRUE(r.ok);
  const std::string described = describeConfig(r.config);
  EXPECT_EQ(described.find("top-token"), std::string::npos);
  EXPECT_EQ(described.find("own-token"), std::string::npos);
  EXPECT_NE(described.find("\n[[account]]\nqq = 10002\nopq_port = 8087\n"), std::string::npos)
      << described;
  // With the stars replaced by a usable token, the description reads back as itself.
  std::string text = described;
  for (size_t at; (at = text.find("***")) != std::string::npos;) text.replace(at, 3, "x");
  const Read again = read(text);
  ASSERT_TRUE(again.ok) << (again.problems.empty() ? "" : again.problems[0]) << text;
  EXPECT_EQ(describeConfig(again.config), described);
  ASSERT_EQ(again.config.accounts.size(), 2u);
  EXPECT_EQ(again.config.accounts[1].opqPort, "8087");
  EXPECT_EQ(again.config.accounts[1].ways[0].filter.groupIds, std::vector<int64_t>{20002});
}

TEST(AccountConfigTest, AccountProblemsNameTheirPlace) {
  constexpr const char* kWay = "[[account.ws_reverse]]\nurl = \"ws://a/\"\n";
  struct Case {
    std::string text;
    const char* expected;  // the whole first problem line
  } cases[] = {
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\n") + kWay +
           "[[account]]\nqq = 10001\n" + kWay,
       "bridge.toml:8:6: \"account[1].qq\": 10001 is listed twice (also account[0])"},
      {std::string("[opq]\nport = 1\n[[ws]]\n[[account]]\nqq = 10001\n") + kWay +
           "[[account]]\nqq = 10002\n" + kWay,
       "bridge.toml:3:1: \"ws[0]\" is outside any account, and several are configured: write "
       "it as [[account.ws]] below its account"},
      {std::string("[opq]\nport = 1\nqq = 10000\n[[account]]\nqq = 10001\n") + kWay,
       "bridge.toml:3:6: \"opq.qq\" belongs to one account: beside [[account]] tables, write it "
       "in its account's table"},
      {std::string("[[account]]\nqq = 10001\n") + kWay,
       "bridge.toml:1:1: \"account[0]\" needs opq_port, or [opq] port as every account's "
       "default"},
      {std::string("[opq]\nport = 1\n[[account]]\nopq_port = 2\n") + kWay,
       "bridge.toml:3:1: \"account[0].qq\" is required"},
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\nopq_port = 0\n") + kWay,
       "bridge.toml:5:12: \"account[0].opq_port\" must be an integer from 1 to 65535"},
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\nmetrics = 1\n") + kWay,
       "bridge.toml:5:1: unknown key \"account[0].metrics\" (\"metrics\" is a top-level key: "
       "write it above the first [table])"},
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\n[[account.ws]]\nport = 0\n"),
       "bridge.toml:6:8: \"account[0].ws[0].port\" must be an integer from 1 to 65535"},
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\n") + kWay +
           "[[account]]\nqq = 10002\n",
       "bridge.toml: account[1] (QQ 10002) has no way for a OneBot application to connect: add "
       "an [[account.ws_reverse]], [[account.ws]], [[account.http]] or [[account.http_post]] "
       "table below it"},
      // One account may not list one address twice, nor two kinds share one.
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\n[[account.ws]]\n[[account.ws]]\n"),
       "bridge.toml: two servers on 127.0.0.1:6700"},
      {std::string("[opq]\nport = 1\n[[account]]\nqq = 10001\n[[account.ws]]\nport = 5\n") +
           "[[account]]\nqq = 10002\n[[account.http]]\nport = 5\n",
       "bridge.toml: two servers on 127.0.0.1:5"},
      {std::string("[opq]\nport = 1\n[metrics]\nport = 6700\n[[account]]\nqq = 10001\n"
                   "[[account.ws]]\n[[account]]\nqq = 10002\n[[account.ws]]\n"),
       "bridge.toml: two servers on 127.0.0.1:6700"},
      {std::string("[opq]\nport = 1\nqq = 1\naccount = 3\n[[ws]]\n"),
       "bridge.toml:4:1: unknown key \"opq.account\" (\"account\" is a top-level key: write it "
       "above the first [table])"},
      {std::string("account = 3\n[opq]\nport = 1\nqq = 1\n[[ws]]\n"),
       "bridge.toml:1:11: \"account\" must be an array of tables ([[account]]), not an integer"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    ASSERT_FALSE(r.problems.empty()) << c.text;
    EXPECT_EQ(r.problems[0], c.expected) << c.text;
  }
}

TEST(AccountConfigTest, SeveralAccountsMayShareAServerOfOneKind) {
  const Read r = read(R"([opq]
port = 1
[[account]]
qq = 10001
[[account.http]]
port = 5700
[[account]]
qq = 10002
[[account.http]]
port = 5700
[[account]]
qq = 10003
[[account.http]]
port = 5700
)");
  ASSERT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  ASSERT_EQ(r.config.accounts.size(), 3u);
  for (const BridgeSettings& account : r.config.accounts) {
    ASSERT_EQ(account.ways.size(), 1u);
    EXPECT_EQ(account.ways[0].port, 5700);
  }
}

}  // namespace
}  // namespace bridge

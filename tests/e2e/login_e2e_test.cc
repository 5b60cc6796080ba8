// The QR-code login and the supervision loop, seen from outside: the real binary, copied into a
// temporary directory so that the files it writes beside itself land there, against a fake OPQ
// and a fake OneBot application on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "actions/send_message.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "login/qr_image.h"

namespace bridge {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

constexpr char kBotQq[] = "10001";
constexpr char kQrPath[] = "/v1/login/getqrcode";
constexpr char kQrLinePrefix[] = "请使用tim扫码登录bot,使用小号作为机器人,";
constexpr char kClusterInfoPath[] = "/v1/clusterinfo";
constexpr char kWelcome[] =
    "10001的主人，欢迎回来，你已登录，正在连接服务器，请稍等，无需重复登录，为了账号安全，"
    "请不要外传本地址，否则服务器会有遭遇网络攻击的危险！";
const std::regex kHeartbeat(
    R"(\{"interval":5000,"meta_event_type":"heartbeat","post_type":"meta_event","self_id":10001,)"
    R"("status":\{"online":(true|false),"good":(true|false)\},"time":\d+\})");

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Standard output of a shell command.
std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// The text of the QR code in an image file, as zbarimg reads it; empty when it finds none.
std::string qrTextIn(const std::string& path) {
  std::string text = commandOutput("zbarimg -q --raw '" + path + "' 2>/dev/null");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A real QR code as a PNG, made by qrencode.
std::string qrPng(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/served.png";
  EXPECT_EQ(std::system(("qrencode -o '" + path + "' '" + text + "'").c_str()), 0);
  return readFile(path);
}

RgbaImage jpegAt(const std::string& path) {
  RgbaImage image;
  EXPECT_TRUE(decodeImage(readFile(path), &image)) << path;
  return image;
}

class LoginTest : public testing::Test {
 protected:
  LoginTest() : binary_(copyExecutable(BRIDGE_BINARY_PATH, dir_.path())) {}

  std::unique_ptr<BridgeProcess> start(std::vector<std::string> extra = {},
                                       std::string opqPort = {}) {
    std::vector<std::string> args = {opqPort.empty() ? opq_.portText() : opqPort, onebot_.url(),
                                     kBotQq};
    args.insert(args.end(), extra.begin(), extra.end());
    // Run from another directory: the files go beside the executable, not into the cwd.
    return std::make_unique<BridgeProcess>(BridgeLaunch{binary_, args, cwd_.path()});
  }

  void addMarker() {
    fs::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + kBotQq + ".conf") << "x";
  }

  // Takes heartbeats from the fake OneBot application, each checked for its exact shape, until
  // one reports these link states; a few earlier ones may still show the states before.
  void expectHeartbeat(const char* online, const char* good) {
    for (int taken = 0; taken < 4; ++taken) {
      const std::optional<std::string> frame =
          onebot_.nextFrameContaining("\"meta_event_type\":\"heartbeat\"", 15s);
      ASSERT_TRUE(frame.has_value()) << "no heartbeat";
      std::smatch match;
      ASSERT_TRUE(std::regex_match(*frame, match, kHeartbeat)) << *frame;
      if (match[1] == online && match[2] == good) return;
    }
    ADD_FAILURE() << "no heartbeat with online " << online << " and good " << good;
  }

  TempDirectory dir_;
  TempDirectory cwd_;
  std::string binary_;
  FakeOpq opq_;
  FakeOneBot onebot_;
};

TEST_F(LoginTest, NoMarkerFetchesTheQrCodeAndWritesItWhereTheMessageSays) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string image;    // relative to the executable's directory
    std::string message;  // after kQrLinePrefix; "" for the default location message
  };
  const Case cases[] = {
      {"default web address", {}, std::string(kBotQq) + ".jpg", ""},
      {"the default web address given", {"127.0.0.1:52000"}, std::string(kBotQq) + ".jpg", ""},
      {"custom web address",
       {"qr.example.test:8080"},
       std::string("R2OD2/网页/") + kBotQq + ".jpg",
       "为了账号安全,禁止传播本地址(整个网站地址都不允许分享、传播),传播自动失效,"
       "地址:http://qr.example.test:8080/10001.jpg"},
  };
  const std::string served = "https://qr.example.test/login?code=H8-e2e-0042";
  opq_.setReply(kQrPath, R"({"ResponseData":{"BQBase64rpic":")" +
                             base64Encode(qrPng(cwd_.path(), served)) + R"("}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_.path() + "/" + c.image;
    const std::string message =
        kQrLinePrefix + (c.message.empty() ? "二维码位于:" + image : c.message);
    fs::remove(image);
    const size_t before = opq_.requestsFor(kQrPath).size();
    auto bridge = start(c.extra);
    ASSERT_TRUE(bridge->waitForLine(kQrLinePrefix, 20s));
    EXPECT_EQ(bridge->countLines(message), 1) << bridge->output();

    const std::vector<RecordedRequest> requests = opq_.requestsFor(kQrPath);
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& request = requests.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, std::string(kQrPath) + "?qq=10001&json=1");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding",
                                               "Accept-Language", "Cache-Control"}));

    const RgbaImage jpeg = jpegAt(image);
    EXPECT_EQ(jpeg.width, 500);
    EXPECT_EQ(jpeg.height, 1000);
    EXPECT_EQ(qrTextIn(image), served);
    bridge->writeLine("");
    EXPECT_EQ(bridge->waitExit(), 0);
  }
}

TEST_F(LoginTest, OpqNotAnsweringGivesTheBlackImageAndTheMessage) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
  };
  FakeHttpResponse dropped;
  dropped.dropConnection = true;
  FakeHttpResponse errorPage;
  errorPage.status = 500;
  errorPage.contentType = "text/html";
  errorPage.body = "<html><body>internal error</body></html>";
  const Case cases[] = {{"connection dropped", dropped}, {"error page", errorPage}};
  const std::string image = dir_.path() + "/" + kBotQq + ".jpg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(image);
    opq_.setHandler([response = c.response](const RecordedRequest&) { return response; });
    auto bridge = start();
    ASSERT_TRUE(bridge->waitForLine(std::string(kQrLinePrefix) + "二维码位于:" + image, 60s));
    const RgbaImage jpeg = jpegAt(image);
    EXPECT_EQ(jpeg.width, 500);
    EXPECT_EQ(jpeg.height, 1000);
    int brightest = 0;
    for (size_t i = 0; i < jpeg.pixels.size(); i += 4) {
      brightest = std::max(
          {brightest, int{jpeg.pixels[i]}, int{jpeg.pixels[i + 1]}, int{jpeg.pixels[i + 2]}});
    }
    EXPECT_LE(brightest, 2);
    bridge->writeLine("");
    EXPECT_EQ(bridge->waitExit(), 0);
  }
}

// OPQ's cluster info is asked before anything else: an account OPQ has logged in needs no QR
// code, however the saved login files beside the program look.
TEST_F(LoginTest, AnAccountOpqListsGetsNoQrCode) {
  struct Case {
    const char* name;
    std::string clusterInfo;
  };
  const Case cases[] = {
      {"QQ as text", R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{)"
                     R"("QQUsers":[{"QQ":"10001","OnlieTime":"1h"}],"QQUsersCounts":1}})"},
      {"QQ as a number", R"({"ResponseData":{"QQUsers":[{"QQ":10002},{"QQ":10001}]}})"},
  };
  const std::string image = dir_.path() + "/" + kBotQq + ".jpg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opq_.setReply(kClusterInfoPath, c.clusterInfo);
    const size_t before = opq_.requestsFor(kClusterInfoPath).size();
    auto bridge = start();
    ASSERT_TRUE(bridge->waitForLine(kWelcome, 15s)) << bridge->output();
    const std::vector<RecordedRequest> asked = opq_.requestsFor(kClusterInfoPath);
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().method, "GET");
    EXPECT_EQ(asked.back().target, std::string(kClusterInfoPath) + "?isShow=1");
    bridge->writeLine("");
    EXPECT_EQ(bridge->waitExit(), 0);
    EXPECT_TRUE(opq_.requestsFor(kQrPath).empty());
    EXPECT_FALSE(fs::exists(image));
    EXPECT_EQ(bridge->countLines(kQrLinePrefix), 0) << bridge->output();
  }
}

// The simulated OPQ has its account logged in and says so: no saved login file is needed.
TEST(LoginSimulatedOpqTest, TheSimulatedAccountNeedsNoQrCode) {
  FakeOpq opq(sim::SimulatorOptions{.simulateWorld = true});
  FakeOneBot onebot;
  TempDirectory dir;
  const std::string bot = std::to_string(opq.simulator().world().bot.uin);
  BridgeProcess bridge(BridgeLaunch{copyExecutable(BRIDGE_BINARY_PATH, dir.path()),
                                    {opq.portText(), onebot.url(), bot},
                                    dir.path()});
  ASSERT_TRUE(bridge.waitForLine(bot + "的主人，欢迎回来", 20s)) << bridge.output();
  bridge.writeLine("");
  EXPECT_EQ(bridge.waitExit(), 0);
  EXPECT_EQ(opq.requestsFor(kClusterInfoPath).size(), 1u);
  EXPECT_TRUE(opq.requestsFor(kQrPath).empty());
}

// An image that cannot be written is not announced as if it were there: the line names the path,
// why it failed and where OPQ itself shows the code.
TEST_F(LoginTest, AQrImageThatCannotBeWrittenIsNotAnnounced) {
  // A directory of the image's name: writing fails whoever runs the test, root too.
  const std::string image = dir_.path() + "/" + kBotQq + ".jpg";
  fs::create_directories(image);
  auto bridge = start();
  const std::string failure = "The login QR code could not be written to " + image + ": ";
  ASSERT_TRUE(bridge->waitForLine(failure, 20s)) << bridge->output();
  EXPECT_EQ(bridge->countLines("; OPQ shows it at http://127.0.0.1:" + opq_.portText() +
                               "/v1/login/getqrcode?qq=10001"),
            1)
      << bridge->output();
  EXPECT_EQ(opq_.requestsFor(kQrPath).size(), 1u);
  bridge->writeLine("");
  EXPECT_EQ(bridge->waitExit(), 0);
  EXPECT_EQ(bridge->countLines(kQrLinePrefix), 0) << bridge->output();
  EXPECT_TRUE(fs::is_directory(image));
}

// The fake OPQ's default answer to the cluster info holds no account list, as an old OPQ's
// would not: the saved login file decides.
TEST_F(LoginTest, MarkerPresentSkipsTheRequestAndTheLoopSendsHeartbeats) {
  addMarker();
  auto bridge = start();
  ASSERT_TRUE(bridge->waitForLine(kWelcome, 15s));
  EXPECT_EQ(bridge->countLines("服务器连接成功,qq:10001"), 1);
  // Heartbeats every five seconds: two in a row, both links up.
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> frame =
        onebot_.nextFrameContaining("\"meta_event_type\":\"heartbeat\"", 15s);
    ASSERT_TRUE(frame.has_value()) << "heartbeat " << i + 1;
    EXPECT_TRUE(std::regex_match(*frame, kHeartbeat)) << *frame;
    EXPECT_NE(frame->find("\"status\":{\"online\":true,\"good\":true}"), std::string::npos);
  }
  EXPECT_TRUE(opq_.requestsFor(kQrPath).empty());
  EXPECT_FALSE(fs::exists(dir_.path() + "/" + kBotQq + ".jpg"));
  EXPECT_EQ(bridge->countLines("[自动签到]"), 0);  // no sign-in group, no schedule
  bridge->writeLine("");
  EXPECT_EQ(bridge->waitExit(), 0);
}

TEST_F(LoginTest, OneLoopAcrossReconnectionsThatItMakes) {
  auto bridge = start({"--sign-in-group=777"});
  ASSERT_TRUE(opq_.waitForConnection());
  ASSERT_TRUE(onebot_.waitForConnection());
  ASSERT_TRUE(bridge->waitForLine("[自动签到]将在", 15s));

  // Both peers hang up; the loop brings both links back, OneBot first.
  opq_.closeClient();
  onebot_.closeClient();
  ASSERT_TRUE(opq_.waitForConnections(2, 30s));
  ASSERT_TRUE(onebot_.waitForConnections(2, 30s));
  ASSERT_TRUE(bridge->waitForLine("服务器连接成功,qq:10001", 15s, 2));
  // Without a saved login every connection fetches and writes a new QR image.
  ASSERT_TRUE(bridge->waitForLine(kQrLinePrefix, 15s, 2));
  EXPECT_EQ(opq_.requestsFor(kQrPath).size(), 2u);
  const std::vector<RecordedRequest> upgrades = onebot_.upgradeRequests();
  ASSERT_EQ(upgrades.size(), 2u);
  std::vector<std::pair<std::string, std::string>> handshake;
  for (const auto& [name, value] : upgrades[1].headers) {
    if (name == "User-Agent" || name == "X-Client-Role" || name == "X-Self-ID") {
      handshake.emplace_back(name, value);
    }
  }
  EXPECT_EQ(handshake,
            (std::vector<std::pair<std::string, std::string>>{
                {"User-Agent", "OPQ1.0"}, {"X-Client-Role", "Universal"}, {"X-Self-ID", kBotQq}}));
  expectHeartbeat("true", "true");
  // The second connected event left the running loop alone: one schedule line in all.
  EXPECT_EQ(bridge->countLines("[自动签到]将在"), 1) << bridge->output();
  bridge->writeLine("");
  EXPECT_EQ(bridge->waitExit(), 0);
}

TEST_F(LoginTest, BridgeStartedBeforeOpqConnectsOnceOpqComesUp) {
  addMarker();
  const uint16_t port = unusedPort();
  auto bridge = start({"--sign-in-group=777"}, std::to_string(port));
  ASSERT_TRUE(onebot_.waitForConnection());
  // The failed first connection started the loop, which announces its schedule; while OPQ is
  // down every tick retries it instead of sending a heartbeat.
  ASSERT_TRUE(bridge->waitForLine("[自动签到]将在", 15s));
  EXPECT_EQ(bridge->countLines("服务器连接成功"), 0);

  FakeOpq lateOpq(port);
  EXPECT_TRUE(lateOpq.waitForConnection(10s));
  EXPECT_TRUE(bridge->waitForLine("服务器连接成功,qq:10001", 10s));
  expectHeartbeat("true", "true");
  bridge->writeLine("");
  EXPECT_EQ(bridge->waitExit(), 0);
}

}  // namespace
}  // namespace bridge

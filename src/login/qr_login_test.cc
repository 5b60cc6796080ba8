#include "login/qr_login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "fakes/bridge_process.h"
#include "opq/testing/fake_opq_client.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

constexpr char kBot[] = "10001";
constexpr char kWelcome[] =
    "10001的主人，欢迎回来，你已登录，正在连接服务器，请稍等，无需重复登录，为了账号安全，"
    "请不要外传本地址，否则服务器会有遭遇网络攻击的危险！";
constexpr char kLocationPrefix[] = "请使用tim扫码登录bot,使用小号作为机器人,二维码位于:";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The login against the in-memory OPQ client in a run directory of its own; lines are kept as
// UTF-8.
class QrLoginTest : public testing::Test {
 protected:
  bool login(const std::string& webAddress = "127.0.0.1:52000") {
    lines_.clear();
    warnings_.clear();
    return runQrLogin(
        opq_,
        {.runDirectory = dir_.path(), .webAddress = webAddress, .botQq = kBot, .opqPort = "8086"},
        [this](LogLevel level, std::string_view line) {
          lines_.push_back(localToUtf8(line));
          if (level == LogLevel::kWarn) warnings_.push_back(lines_.back());
        });
  }

  void addMarker() {
    fs::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + kBot + ".conf") << "x";
  }

  std::string output() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  fakes::TempDirectory dir_;
  FakeOpqClient opq_;
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;  // those of lines_ the operator must see at --log-level=warn
};

// OPQ's list decides when OPQ gives one; the saved login file only when it does not.
TEST_F(QrLoginTest, OpqIsAskedFirstAndTheSavedLoginFileDecidesOnlyWithoutItsList) {
  struct Case {
    const char* name;
    FakeOpqReply clusterInfo;
    bool marker;
    bool loggedIn;
    std::string line;  // a line that says how it was decided ("" for none beyond the welcome)
  };
  const Case cases[] = {
      {"listed as text, no saved login",
       FakeOpqReply::data(R"({"QQUsers":[{"QQ":"10002"},{"QQ":"10001"}]})"), false, true, ""},
      {"listed as a number, no saved login", FakeOpqReply::data(R"({"QQUsers":[{"QQ":10001}]})"),
       false, true, ""},
      {"others listed, a saved login", FakeOpqReply::data(R"({"QQUsers":[{"QQ":"10002"}]})"), true,
       false, "OPQ has not logged in 10001 (logged in: 10002); a login QR code is fetched"},
      {"none listed", FakeOpqReply::data(R"({"QQUsers":null})"), false, false,
       "OPQ has not logged in 10001 (logged in: none); a login QR code is fetched"},
      {"an old OPQ, a saved login", FakeOpqReply::httpStatus(404, "404 page not found"), true, true,
       "OPQ did not say which accounts it has logged in (HTTP status 404); the saved login " +
           dir_.path() + "/UsersConf/10001.conf is taken"},
      {"an old OPQ, no saved login", FakeOpqReply::httpStatus(404), false, false,
       "OPQ did not say which accounts it has logged in (HTTP status 404); no saved login " +
           dir_.path() + "/UsersConf/10001.conf, so a login QR code is fetched"},
      {"a reply without the list, a saved login", FakeOpqReply::data("{}"), true, true,
       "OPQ did not say which accounts it has logged in (its cluster info lists no accounts); "
       "the saved login " +
           dir_.path() + "/UsersConf/10001.conf is taken"},
      {"OPQ not answering, no saved login", FakeOpqReply::failure(OpqFailure::kTimeout), false,
       false, "(time-out); no saved login"},
  };
  const std::string image = dir_.path() + "/10001.jpg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/UsersConf");
    fs::remove(image);
    if (c.marker) addMarker();
    opq_.clearCalls();
    opq_.setReply(kClusterInfoKey, c.clusterInfo);

    EXPECT_EQ(login(), c.loggedIn) << output();
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.front(), "服务器连接成功,qq:10001");
    if (!c.line.empty()) EXPECT_TRUE(anyLineHas(lines_, c.line)) << output();
    EXPECT_EQ(opq_.calls(kClusterInfoKey).size(), 1u);
    EXPECT_EQ(opq_.calls(kLoginQrKey).size(), c.loggedIn ? 0u : 1u);
    EXPECT_EQ(anyLineHas(lines_, kWelcome), c.loggedIn) << output();
    EXPECT_EQ(anyLineHas(lines_, std::string(kLocationPrefix) + image), !c.loggedIn) << output();
    // The code to scan is a warning; the connection and the welcome back are news.
    EXPECT_EQ(anyLineHas(warnings_, std::string(kLocationPrefix) + image), !c.loggedIn);
    EXPECT_FALSE(anyLineHas(warnings_, kWelcome));
    EXPECT_FALSE(anyLineHas(warnings_, "服务器连接成功"));
    EXPECT_EQ(fs::exists(image), !c.loggedIn);
  }
}

// The location is printed only for a file that is there; otherwise the path, the reason and
// OPQ's own page.
TEST_F(QrLoginTest, AnImageThatCannotBeWrittenIsNamedWithTheReasonAndOpqsPage) {
  opq_.setReply(kClusterInfoKey, FakeOpqReply::data(R"({"QQUsers":[]})"));
  struct Case {
    const char* name;
    std::string webAddress;
    std::string blocker;  // made a directory (ending in '/') or a file before the login
    std::string image;
  };
  const Case cases[] = {
      {"a directory where the image goes", "127.0.0.1:52000", "10001.jpg/", "10001.jpg"},
      {"a file where the web folder goes", "qr.example.test:8080", "R2OD2", "R2OD2/网页/10001.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blocker = dir_.path() + "/" + c.blocker;
    if (blocker.back() == '/') {
      fs::create_directories(blocker);
    } else {
      std::ofstream(blocker) << "x";
    }
    EXPECT_FALSE(login(c.webAddress));
    const std::string failure =
        "The login QR code could not be written to " + dir_.path() + "/" + c.image + ": ";
    ASSERT_TRUE(anyLineHas(lines_, failure)) << output();
    EXPECT_TRUE(
        anyLineHas(lines_, "; OPQ shows it at http://127.0.0.1:8086/v1/login/getqrcode?qq=10001"))
        << output();
    EXPECT_FALSE(anyLineHas(lines_, "请使用tim扫码登录bot")) << output();
    EXPECT_FALSE(fs::is_regular_file(dir_.path() + "/" + c.image));
    fs::remove_all(blocker);
  }
}

TEST(WriteWholeFile, WritesOrSaysWhyNot) {
  fakes::TempDirectory dir;
  const std::string bytes(300000, '\xA5');

  const std::string fresh = dir.path() + "/new/folder/a.jpg";
  EXPECT_EQ(writeWholeFile(fresh, bytes), "");
  EXPECT_EQ(readFile(fresh), bytes);
  // A later image replaces it, and nothing of the writing stays beside it.
  EXPECT_EQ(writeWholeFile(fresh, "second"), "");
  EXPECT_EQ(readFile(fresh), "second");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.path() + "/new/folder"), fs::directory_iterator()),
      1);

  fs::create_directories(dir.path() + "/taken.jpg");
  std::ofstream(dir.path() + "/plain") << "x";
  struct Bad {
    const char* name;
    std::string path;
    std::string reason;  // a part of the reason
  };
  const Bad bad[] = {
      {"a directory in the way", dir.path() + "/taken.jpg", "directory"},
      {"a file as its folder", dir.path() + "/plain/a.jpg", "its folder cannot be made"},
      // No one may create files there, root included.
      {"a folder no one may write", "/proc/1/a.jpg", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string reason = writeWholeFile(b.path, "x");
    EXPECT_NE(reason, "");
    EXPECT_NE(reason.find(b.reason), std::string::npos) << reason;
    EXPECT_FALSE(fs::is_regular_file(b.path));
    EXPECT_FALSE(fs::exists(b.path + ".part"));
  }
}

}  // namespace
}  // namespace bridge

#include "interop/interop_support.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bridge::interop {
namespace {

std::string firstLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

AppEnvironment appEnvironment(const std::string& directory, const std::string& appName) {
  AppEnvironment environment;
  environment.interpreter = firstLineOf(directory + "/READY");
  if (!environment.interpreter.empty()) return environment;
  const std::string reason = contentOf(directory + ".skipped");
  environment.notReadyReason =
      !reason.empty() ? reason
                      : appName + " is not installed in " + directory +
                            ": run the tests through ctest, whose setup test installs it";
  return environment;
}

std::string BridgeUnderTest::prepareDirectory(const std::vector<int64_t>& accounts) {
  // A saved login beside the executable keeps the QR-code login out of the way.
  std::filesystem::create_directories(directory_.path() + "/UsersConf");
  for (int64_t account : accounts) {
    std::ofstream(directory_.path() + "/UsersConf/" + std::to_string(account) + ".conf") << "";
  }
  return fakes::copyExecutable(BRIDGE_BINARY_PATH, directory_.path());
}

BridgeUnderTest::BridgeUnderTest(const Config& config) {
  const std::string binary = prepareDirectory(config.accounts);
  const std::string file = directory_.path() + "/bridge.toml";
  std::ofstream(file) << config.text;
  process_ = std::make_unique<fakes::BridgeProcess>(
      fakes::BridgeLaunch{binary, {"--config", file}, directory_.path()});
}

BridgeUnderTest::BridgeUnderTest(const fakes::FakeOpq& opq, const std::string& oneBotUrl,
                                 std::vector<std::string> options) {
  const std::string bot = std::to_string(kBotQq);
  const std::string binary = prepareDirectory();
  std::vector<std::string> args{opq.portText(), oneBotUrl, bot};
  args.insert(args.end(), options.begin(), options.end());
  process_ = std::make_unique<fakes::BridgeProcess>(
      fakes::BridgeLaunch{binary, std::move(args), directory_.path()});
}

BridgeUnderTest::BridgeUnderTest(const fakes::FakeOpq& opq, const Ways& ways) {
  const std::string binary = prepareDirectory();
  const std::string file = directory_.path() + "/bridge.toml";
  std::ofstream(file) << "[opq]\nport = " << opq.portText() << "\nqq = " << kBotQq << "\n\n"
                      << ways.wayTables;
  process_ = std::make_unique<fakes::BridgeProcess>(
      fakes::BridgeLaunch{binary, {"--config", file}, directory_.path()});
}

std::string OpqMessage::eventFrame() {
  if (msgTime == 0) msgTime = static_cast<int64_t>(std::time(nullptr));
  Json head = {
      {"FromUin", inGroup ? group : kSender},
      {"ToUin", account},
      {"FromType", inGroup ? 2 : 1},
      {"SenderUin", kSender},
      {"SenderNick", "alice"},
      {"MsgType", inGroup ? 82 : 166},
      {"C2cCmd", inGroup ? 0 : 11},
      {"MsgSeq", msgSeq},
      {"MsgTime", msgTime},
      {"MsgRandom", msgRandom},
      {"MsgUid", msgUid},
      {"GroupInfo", nullptr},
      {"C2CTempMessageHead", nullptr},
  };
  if (inGroup) {
    head["GroupInfo"] = {{"GroupCard", "alice-card"}, {"GroupCode", group}, {"GroupInfoSeq", 7},
                         {"GroupLevel", 1},           {"GroupRank", 0},     {"GroupType", 0},
                         {"GroupName", "测试群"}};
  }
  const Json body = {{"SubMsgType", 0},   {"Content", content}, {"AtUinLists", nullptr},
                     {"Images", nullptr}, {"Voice", nullptr},   {"Video", nullptr}};
  const Json event = {
      {"CurrentQQ", account},
      {"CurrentPacket",
       {{"EventName", inGroup ? "ON_EVENT_GROUP_NEW_MSG" : "ON_EVENT_FRIEND_NEW_MSG"},
        {"EventData", {{"MsgHead", head}, {"MsgBody", body}}}}},
  };
  return event.dump();
}

Json OpqMessage::replyTo() const {
  return {{"MsgSeq", msgSeq}, {"MsgTime", msgTime}, {"MsgUid", msgUid}};
}

std::optional<Json> waitForSendTo(fakes::FakeOpq& opq, int64_t toUin, fakes::Milliseconds timeout) {
  return waitForSendTo(opq, toUin, nullptr, timeout);
}

std::optional<Json> waitForSendTo(fakes::FakeOpq& opq, int64_t toUin, std::string* account,
                                  fakes::Milliseconds timeout) {
  std::optional<Json> cgiRequest;
  opq.peer().waitForHttpRequest(
      [&](const fakes::RecordedRequest& request) {
        if (fakes::FakeOpq::cgiCmdOf(request) != "MessageSvc.PbSendMsg") return false;
        Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object() || !body["CgiRequest"].is_object()) return false;
        const Json& target = body["CgiRequest"]["ToUin"];
        if (!target.is_number_integer() || target.get<int64_t>() != toUin) return false;
        cgiRequest = body["CgiRequest"];
        if (account != nullptr) *account = request.queryValue("qq");
        return true;
      },
      timeout);
  return cgiRequest;
}

std::string contentOf(const Json& cgiRequest) {
  const auto content = cgiRequest.find("Content");
  if (content == cgiRequest.end() || !content->is_string()) return "<no Content>";
  return content->get<std::string>();
}

std::vector<int64_t> mentionedUins(const Json& cgiRequest) {
  std::vector<int64_t> uins;
  const auto mentions = cgiRequest.find("AtUinLists");
  if (mentions == cgiRequest.end() || !mentions->is_array()) return uins;
  for (const Json& entry : *mentions) {
    if (entry.is_object() && entry.contains("Uin") && entry["Uin"].is_number_integer()) {
      uins.push_back(entry["Uin"].get<int64_t>());
    }
  }
  return uins;
}

void printTranscript(bool failed, const std::string& appName, const AppProcess* app,
                     BridgeUnderTest* bridge, const fakes::FakeOpq& opq) {
  if (!failed && std::getenv("INTEROP_TRANSCRIPT") == nullptr) return;
  if (app != nullptr) std::cout << "---- " << appName << " output\n" << app->output();
  if (bridge != nullptr) std::cout << "---- bridge output\n" << bridge->process().output();
  std::cout << "---- OPQ requests\n";
  for (const fakes::RecordedRequest& request : opq.requests()) {
    std::cout << fakes::FakeOpq::keyOf(request) << " " << request.body << "\n";
  }
  std::cout.flush();
}

}  // namespace bridge::interop

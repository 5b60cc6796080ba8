// store_burst: the real bridge process's memory through a burst of messages it stores, between
// the minimal peers of bridge_peers.h on 127.0.0.1 (a plain program: it reads a whole process).
//
//   store_burst [BRIDGE_BINARY] [--messages=N] [--rounds=R]
//
// Each round starts the bridge on a fresh data folder. Once both links are up and a first message
// has crossed, its RSS is read (idle); then N group messages of the current time, each new to the
// message store, are pushed as fast as the link takes them. Printed per round: the RSS idle, the
// peak through the burst (VmHWM), the RSS once it has settled after the last message arrived
// (three readings half a second apart within 0.1 MiB, at most 30 s), and the messages per
// second.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_peers.h"

namespace {

using namespace bench;

// A line of /proc/PID/status ("VmRSS", "VmHWM") in MiB; -1 when it cannot be read.
double statusMiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// The event of groupMessageEvent with the current MsgTime, so that the store keeps it (an older
// one is pruned by age at once), in one of five groups.
std::string storedMessageEvent(int64_t seq, int64_t unixTime, int64_t pushNanoseconds) {
  const std::string group = std::to_string(20002 + seq % 5);
  std::string event =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
      R"("MsgHead":{"FromUin":)" +
      group +
      R"(,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
      std::to_string(seq) + R"(,"MsgTime":)" + std::to_string(unixTime) +
      R"(,"MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"alice-card",)"
      R"("GroupCode":)" +
      group +
      R"(,"GroupInfoSeq":1,"GroupLevel":0,"GroupRank":0,"GroupType":0,)"
      R"("GroupName":"测试群"}},"MsgBody":{"SubMsgType":0,"Content":"你好 hello world )"
      R"(这是一条测试消息 )";
  event.append(kStampMarker).append(std::to_string(pushNanoseconds));
  event.append(R"(","AtUinLists":null,"Images":null}}}})");
  return event;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  double idle = 0, peak = 0, after = 0, perSecond = 0;
  bool ok = false;
};

Figures burst(const std::string& bridge, size_t messages) {
  Figures figures;
  std::string folder = (std::filesystem::temp_directory_path() / "store_burst.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return figures;
  {
    FakeOpqSide opq;
    FakeOneBotSide oneBot(messages + 1);
    Child child({bridge, "--data-dir=" + folder, std::to_string(opq.port()), oneBot.url(),
                 std::string(kBotQq)});
    if (!child.started() || !oneBot.waitConnected(std::chrono::seconds(10)) ||
        !opq.waitConnected(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bridge did not connect both links\n");
      return figures;
    }
    const auto timeout = std::chrono::seconds(300);
    int64_t seq = 1000000;
    opq.push(storedMessageEvent(++seq, unixNow(), nowNanoseconds()));
    oneBot.expect(1);
    if (!oneBot.waitFrames(1, timeout)) return figures;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.idle = statusMiB(child.pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5";

    oneBot.expect(messages + 1);
    const int64_t start = nowNanoseconds();
    for (size_t i = 0; i < messages; ++i) {
      opq.push(storedMessageEvent(++seq, unixNow(), nowNanoseconds()));
    }
    if (!oneBot.waitFrames(messages + 1, timeout)) return figures;
    figures.perSecond = messages * 1e9 / static_cast<double>(nowNanoseconds() - start);
    double last = statusMiB(child.pid(), "VmRSS");
    for (int steady = 0, round = 0; steady < 3 && round < 60; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = statusMiB(child.pid(), "VmRSS");
      steady = std::abs(now - last) < 0.1 ? steady + 1 : 0;
      last = now;
    }
    figures.peak = statusMiB(child.pid(), "VmHWM");
    figures.after = last;
    figures.ok = true;
  }  // the bridge ends with its standard input
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string bridge = BRIDGE_BINARY_PATH;
  size_t messages = 1000000;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--messages=")) {
      messages = std::strtoul(argv[i] + 11, nullptr, 10);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      bridge = argv[i];
    }
  }
  std::printf("%zu stored messages per burst\n", messages);
  for (int round = 1; round <= rounds; ++round) {
    const Figures f = burst(bridge, messages);
    if (!f.ok) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    std::printf(
        "  round %d: RSS idle %.1f MiB, peak %.1f MiB, settled after %.1f MiB (%+.1f MiB); "
        "%.0f messages/s\n",
        round, f.idle, f.peak, f.after, f.after - f.idle, f.perSecond);
    std::fflush(stdout);
  }
  return 0;
}

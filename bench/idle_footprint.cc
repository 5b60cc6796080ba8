// idle_footprint: what the real bridge process holds at rest with both links up (the default
// set-up: one reverse WebSocket and OPQ's link), between the minimal peers of bridge_peers.h on
// 127.0.0.1 (a plain program: it reads a whole process).
//
//   idle_footprint [BRIDGE_BINARY] [--rounds=R] [--mappings=N] [--servers]
//
// Each round starts the bridge on a fresh data folder, waits for both links, passes one group
// message through (so the event path has run once, as on any bridge in use), then waits until
// the number of threads has stayed the same for 12 s (threads started on demand end after 10 s
// without work; at most 60 s) and reads /proc/PID: the threads (task/, with their names), the
// resident set (VmRSS) and the anonymous memory (Anonymous: of smaps_rollup). --mappings=N also
// prints the N mappings with the most resident memory (from smaps), to see where it goes.
// --servers runs the bridge from a configuration file that adds a [[ws]] and an [[http]] way and
// [metrics] (three servers, no client of theirs) to the same two links.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_peers.h"

namespace {

using namespace bench;

std::string procPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The value in kB of `key` in a file of "Key:   123 kB" lines; -1 when absent.
long kilobytes(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The names of the process's threads, in the order the system lists them.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(procPath(pid, "task"), error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

struct Mapping {
  std::string name;
  long rss = 0, anonymous = 0;
};

// Resident and anonymous kB per mapped file (anonymous mappings and stacks by their label),
// summed over the file's mappings, most resident first.
std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream in(procPath(pid, "smaps"));
  std::map<std::string, Mapping> byName;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      // Anonymous mappings apart, by their size: a thread's stack, a malloc arena, a buffer.
      const size_t dash = range.find('-');
      const unsigned long kb = (std::stoul(range.substr(dash + 1), nullptr, 16) -
                                std::stoul(range.substr(0, dash), nullptr, 16)) /
                               1024;
      current = !path.empty() ? path : "[anonymous " + std::to_string(kb) + " kB at " + range + "]";
      byName[current].name = current;
    } else if (line.starts_with("Rss:")) {
      byName[current].rss += std::strtol(line.c_str() + 4, nullptr, 10);
    } else if (line.starts_with("Anonymous:")) {
      byName[current].anonymous += std::strtol(line.c_str() + 10, nullptr, 10);
    }
  }
  std::vector<Mapping> sorted;
  for (auto& [name, mapping] : byName) sorted.push_back(mapping);
  std::sort(sorted.begin(), sorted.end(),
            [](const Mapping& a, const Mapping& b) { return a.rss > b.rss; });
  return sorted;
}

struct Figures {
  std::vector<std::string> threads;
  double rssMiB = 0, anonymousMiB = 0;
  std::vector<Mapping> top;
  bool ok = false;
};

// The configuration of --servers: the command line's link and data folder, and three servers.
std::string serversConfig(const std::string& folder, uint16_t opqPort, const std::string& url) {
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  return "data_dir = " + quoted(folder) + "\n[opq]\nport = " + std::to_string(opqPort) +
         "\nqq = " + std::string(kBotQq) + "\n[[ws_reverse]]\nurl = " + quoted(url) +
         "\n[[ws]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) +
         "\n[[http]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) +
         "\n[metrics]\nhost = \"127.0.0.1\"\nport = " + std::to_string(freePort()) + "\n";
}

Figures atRest(const std::string& bridge, size_t topMappings, bool servers) {
  Figures figures;
  std::string folder = (std::filesystem::temp_directory_path() / "idle_footprint.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return figures;
  {
    FakeOpqSide opq;
    FakeOneBotSide oneBot(16);
    std::vector<std::string> args = {bridge, "--data-dir=" + folder, std::to_string(opq.port()),
                                     oneBot.url(), std::string(kBotQq)};
    if (servers) {
      const std::string config = folder + "/bridge.toml";
      std::ofstream(config) << serversConfig(folder, opq.port(), oneBot.url());
      args = {bridge, "--config", config};
    }
    Child child(args);
    if (!child.started() || !oneBot.waitConnected(std::chrono::seconds(10)) ||
        !opq.waitConnected(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bridge did not connect both links\n");
      return figures;
    }
    oneBot.expect(1);
    opq.push(groupMessageEvent(nowNanoseconds()));
    if (!oneBot.waitFrames(1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the message did not come through\n");
      return figures;
    }
    const auto settle = std::chrono::seconds(12);
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    size_t count = threadNames(child.pid()).size();
    Clock::time_point since = Clock::now();
    while (Clock::now() - since < settle && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const size_t now = threadNames(child.pid()).size();
      if (now != count) {
        count = now;
        since = Clock::now();
      }
    }
    figures.threads = threadNames(child.pid());
    figures.rssMiB = kilobytes(procPath(child.pid(), "status"), "VmRSS") / 1024.0;
    figures.anonymousMiB = kilobytes(procPath(child.pid(), "smaps_rollup"), "Anonymous") / 1024.0;
    if (topMappings > 0) {
      figures.top = mappings(child.pid());
      figures.top.resize(std::min(figures.top.size(), topMappings));
    }
    figures.ok = figures.rssMiB > 0 && figures.anonymousMiB >= 0 && !figures.threads.empty();
  }  // the bridge ends with its standard input
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string bridge = BRIDGE_BINARY_PATH;
  int rounds = 1;
  size_t topMappings = 0;
  bool servers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else if (arg == "--servers") {
      servers = true;
    } else if (arg.starts_with("--mappings=")) {
      topMappings = std::strtoul(argv[i] + 11, nullptr, 10);
    } else {
      bridge = argv[i];
    }
  }
  std::printf("at rest with both links up (one reverse WebSocket and OPQ)%s\n",
              servers ? ", with a [[ws]], an [[http]] and the [metrics] server" : "");
  for (int round = 1; round <= rounds; ++round) {
    const Figures f = atRest(bridge, topMappings, servers);
    if (!f.ok) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    std::string names;
    for (const std::string& name : f.threads) names += (names.empty() ? "" : ", ") + name;
    std::printf("  round %d: %zu threads, RSS %.1f MiB, anonymous %.1f MiB\n    threads: %s\n",
                round, f.threads.size(), f.rssMiB, f.anonymousMiB, names.c_str());
    for (const Mapping& m : f.top) {
      std::printf("    %7ld kB resident %7ld kB anonymous  %s\n", m.rss, m.anonymous,
                  m.name.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}

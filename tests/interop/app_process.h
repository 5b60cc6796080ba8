// AppProcess: a OneBot application under test (a NoneBot2 or a Koishi app) run as a child
// process in a process group of its own, its standard output and standard error merged on one
// pipe and split into lines at "\n" (a "\r" before it is dropped).
//
//   AppProcess app({{python, "app.py", port}, {"ONEBOT_ACCESS_TOKEN=t"}, directory});
//   ASSERT_TRUE(app.waitForLine("INTEROP connected"));
//
// The destructor sends SIGTERM to the group, SIGKILL two seconds later if it still runs, and
// reaps the child. Every operation may be called from any thread.
#ifndef BRIDGE_TESTS_INTEROP_APP_PROCESS_H_
#define BRIDGE_TESTS_INTEROP_APP_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_peer.h"

namespace bridge::interop {

using fakes::Milliseconds;
using namespace std::chrono_literals;

struct AppLaunch {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::vector<std::string> environment;  // "NAME=value" entries added to the test's own
  std::string workingDirectory;          // empty: the test's own
};

class AppProcess {
 public:
  explicit AppProcess(AppLaunch launch);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The first line (from the start of output) containing substring, or its occurrence-th such
  // line, waiting for it; nullopt when it does not come in time or output ends first.
  std::optional<std::string> waitForLine(std::string_view substring, Milliseconds timeout = 20s,
                                         int occurrence = 1);
  int countLines(std::string_view substring) const;
  std::vector<std::string> lines() const;
  std::string output() const;  // every byte written so far

 private:
  void readOutput();

  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::string output_;
  std::vector<std::string> lines_;
  size_t lineStart_ = 0;  // where the unfinished line begins in output_
  bool outputEnded_ = false;
};

}  // namespace bridge::interop

#endif  // BRIDGE_TESTS_INTEROP_APP_PROCESS_H_

// BridgeProcess: the real bridge binary run as a child process, its standard input and output
// on pipes. Standard error is inherited, so sanitizer reports show in the test's output.
//
//   BridgeProcess bridge({BRIDGE_BINARY_PATH, {opq.portText(), onebot.url(), "10000"}});
//   ASSERT_TRUE(bridge.waitForLine("some log text"));
//   bridge.writeLine("");                // the one line the bridge waits for
//   EXPECT_EQ(bridge.waitExit(), 0);
//
// A reader thread collects standard output: output() holds the bytes exactly, lines() the same
// split at "\r\n" (an unterminated tail counts as a line once output ends). The child is killed
// when the object is destroyed while it still runs. Every operation may be called from any
// thread.
//
// Without a working directory of the test's choice, each bridge runs in a fresh temporary one,
// so bridges started at once for the same bot account keep their data (and their instance
// locks) apart.
#ifndef BRIDGE_TESTS_FAKES_BRIDGE_PROCESS_H_
#define BRIDGE_TESTS_FAKES_BRIDGE_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_peer.h"

namespace bridge::fakes {

// A fresh directory under the test's temporary directory, removed with its content on
// destruction. For a bridge that must find or write files beside its executable, copy the
// binary in with copyExecutable() and run the copy.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }  // no trailing '/'; empty on failure

 private:
  std::string path_;
};

// Puts the executable `from` into directory `dir` as `name` (its own file name when empty): a
// hard link when both are on one file system, else a copy keeping its permissions. The new
// path, or empty on failure. The process run from there sees that path as its executable.
std::string copyExecutable(const std::string& from, const std::string& dir,
                           const std::string& name = {});

struct BridgeLaunch {
  std::string binary;             // usually BRIDGE_BINARY_PATH
  std::vector<std::string> args;  // after the program name, one word each
  std::string workingDirectory;   // empty: a fresh directory that goes with the process object
};

class BridgeProcess {
 public:
  static constexpr int kStillRunning = -1;

  explicit BridgeProcess(BridgeLaunch launch);
  ~BridgeProcess();  // closes standard input, kills the child if it still runs, reaps it
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& workingDirectory() const { return workingDirectory_; }

  // The first line (from the start of output) containing substring, waiting for it; with
  // occurrence n, the n-th such line. nullopt when it does not come in time or output ends.
  std::optional<std::string> waitForLine(std::string_view substring, Milliseconds timeout = 10s,
                                         int occurrence = 1);
  std::vector<std::string> lines() const;
  int countLines(std::string_view substring) const;
  std::string output() const;  // every byte written to standard output so far
  // The output from the start up to and including the first occurrence of substring, waiting
  // for it (for programs whose lines do not end in CR LF); nullopt when it does not come in time.
  std::optional<std::string> waitForOutput(std::string_view substring, Milliseconds timeout = 10s);
  // True once standard output has ended (the child closed it or exited).
  bool waitForOutputEnd(Milliseconds timeout = 10s);

  // Stops taking the child's output, so its pipe fills and its writes block, until
  // resumeReading().
  void pauseReading();
  void resumeReading();

  // Writes text + "\n" to the child's standard input; false when that fails.
  bool writeLine(std::string_view text);
  void closeStdin();

  // The exit code once the child has ended (128 + signal number when a signal ended it);
  // kStillRunning when it has not ended in time. Waits for its output to end too.
  int waitExit(Milliseconds timeout = 10s);
  void kill();  // SIGKILL

 private:
  void readOutput();
  bool reap(bool block);

  std::unique_ptr<TempDirectory> ownDirectory_;  // when the launch named no directory
  std::string workingDirectory_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::string output_;
  std::vector<std::string> lines_;
  size_t lineStart_ = 0;  // where the unfinished line begins in output_
  bool outputEnded_ = false;
  bool readingPaused_ = false;
  std::optional<int> exitCode_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_BRIDGE_PROCESS_H_

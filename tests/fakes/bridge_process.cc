#include "fakes/bridge_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace bridge::fakes {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TempDirectory::TempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bridge_test_XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string copyExecutable(const std::string& from, const std::string& dir,
                           const std::string& name) {
  const std::filesystem::path target =
      std::filesystem::path(dir) /
      (name.empty() ? std::filesystem::path(from).filename() : std::filesystem::path(name));
  std::error_code ec;
  // A hard link costs nothing and the process still sees its own path; a copy where the two
  // directories are on different file systems.
  std::filesystem::create_hard_link(from, target, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) return {};
  return target.string();
}

BridgeProcess::BridgeProcess(BridgeLaunch launch) {
  // A write to the stdin of a child that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // Each bridge gets a working directory of its own, so bridges of tests that run at once never
  // share the files they keep there (the message store, the account lock).
  if (launch.workingDirectory.empty()) {
    ownDirectory_ = std::make_unique<TempDirectory>();
    launch.workingDirectory = ownDirectory_->path();
  }
  workingDirectory_ = launch.workingDirectory;
  std::vector<std::string> words;
  words.push_back(launch.binary);
  for (std::string& arg : launch.args) words.push_back(std::move(arg));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Only standard input, output and error go to the bridge: the test's sockets (the fakes'
    // listeners among them) are opened without close-on-exec, and a bridge holding a fake's
    // listener would keep its port answering after the fake is gone.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) {
        ::close(fd);
      }
    }
    if (!launch.workingDirectory.empty() && ::chdir(launch.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  reader_ = std::thread([this] { readOutput(); });
}

BridgeProcess::~BridgeProcess() {
  resumeReading();
  closeStdin();
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(stdoutFd_);
}

void BridgeProcess::readOutput() {
  char chunk[4096];
  while (true) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !readingPaused_; });
    }
    const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (lineStart_ < output_.size()) lines_.push_back(output_.substr(lineStart_));
      lineStart_ = output_.size();
      outputEnded_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = output_.find("\r\n", lineStart_)) != std::string::npos;
         lineStart_ = end + 2) {
      lines_.push_back(output_.substr(lineStart_, end - lineStart_));
    }
    changed_.notify_all();
  }
}

std::optional<std::string> BridgeProcess::waitForLine(std::string_view substring,
                                                      Milliseconds timeout, int occurrence) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake looks only at the lines that came since the last: a bridge that writes hundreds of
  // thousands of lines must not make the wait quadratic.
  size_t scanned = 0;
  int seen = 0;
  changed_.wait_for(lock, timeout, [&] {
    for (; scanned < lines_.size(); ++scanned) {
      if (lines_[scanned].find(substring) != std::string::npos && ++seen == occurrence) {
        found = lines_[scanned];
        return true;
      }
    }
    return outputEnded_;
  });
  return found;
}

std::vector<std::string> BridgeProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int BridgeProcess::countLines(std::string_view substring) const {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const std::string& line : lines_) count += line.find(substring) != std::string::npos;
  return count;
}

std::string BridgeProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::optional<std::string> BridgeProcess::waitForOutput(std::string_view substring,
                                                        Milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t at = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    at = output_.find(substring);
    return at != std::string::npos || outputEnded_;
  });
  if (at == std::string::npos) return std::nullopt;
  return output_.substr(0, at + substring.size());
}

bool BridgeProcess::waitForOutputEnd(Milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return outputEnded_; });
}

bool BridgeProcess::writeLine(std::string_view text) {
  if (stdinFd_ < 0) return false;
  std::string bytes(text);
  bytes.push_back('\n');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void BridgeProcess::closeStdin() { closeFd(stdinFd_); }

void BridgeProcess::pauseReading() {
  std::lock_guard lock(mu_);
  readingPaused_ = true;
}

void BridgeProcess::resumeReading() {
  std::lock_guard lock(mu_);
  readingPaused_ = false;
  changed_.notify_all();
}

bool BridgeProcess::reap(bool block) {
  {
    std::lock_guard lock(mu_);
    if (exitCode_) return true;
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  std::lock_guard lock(mu_);
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
  return true;
}

int BridgeProcess::waitExit(Milliseconds timeout) {
  if (pid_ <= 0) return kStillRunning;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return kStillRunning;
    std::this_thread::sleep_for(10ms);
  }
  // The exit has closed the child's end of the pipe; let the reader take the last bytes. A
  // grandchild holding the pipe would keep it open, so this wait is bounded too.
  waitForOutputEnd(std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(
                                                 deadline - std::chrono::steady_clock::now())) +
                   1s);
  std::lock_guard lock(mu_);
  return *exitCode_;
}

void BridgeProcess::kill() {
  if (pid_ > 0 && !reap(false)) ::kill(pid_, SIGKILL);
}

}  // namespace bridge::fakes

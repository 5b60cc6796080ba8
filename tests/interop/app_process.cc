#include "interop/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace bridge::interop {
namespace {

// The test's environment with the launch's entries added; an added entry replaces one of the
// same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& added) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& entryAdded : added) {
      replaced = replaced || std::string_view(entryAdded).substr(0, entryAdded.find('=')) == name;
    }
    if (!replaced) result.emplace_back(current);
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

AppProcess::AppProcess(AppLaunch launch) {
  if (launch.argv.empty()) return;
  std::vector<std::string> environment = childEnvironment(launch.environment);
  std::vector<char*> argv = pointersTo(launch.argv);
  std::vector<char*> envp = pointersTo(environment);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A group of its own, so that whatever the
    // application starts goes with it.
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (!launch.workingDirectory.empty() && ::chdir(launch.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  // Also from the parent, so that a kill of the group right after fork finds it.
  ::setpgid(pid, pid);
  pid_ = pid;
  outputFd_ = out[0];
  reader_ = std::thread([this] { readOutput(); });
}

AppProcess::~AppProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Polls the child's exit: waitpid has no time-out of its own.
    while (!(reaped = ::waitpid(pid_, &status, WNOHANG) == pid_) &&
           std::chrono::steady_clock::now() < deadline) {
      ::usleep(20'000);
    }
    ::kill(-pid_, SIGKILL);  // whatever of the group is left
    if (!reaped) ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (outputFd_ >= 0) ::close(outputFd_);
}

void AppProcess::readOutput() {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(outputFd_, chunk, sizeof chunk);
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
    for (size_t end; (end = output_.find('\n', lineStart_)) != std::string::npos;
         lineStart_ = end + 1) {
      size_t lineEnd = end;
      if (lineEnd > lineStart_ && output_[lineEnd - 1] == '\r') --lineEnd;
      lines_.push_back(output_.substr(lineStart_, lineEnd - lineStart_));
    }
    changed_.notify_all();
  }
}

std::optional<std::string> AppProcess::waitForLine(std::string_view substring, Milliseconds timeout,
                                                   int occurrence) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const std::string& line : lines_) {
      if (line.find(substring) != std::string::npos && ++seen == occurrence) {
        found = line;
        return true;
      }
    }
    return outputEnded_;
  });
  return found;
}

int AppProcess::countLines(std::string_view substring) const {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const std::string& line : lines_) count += line.find(substring) != std::string::npos;
  return count;
}

std::vector<std::string> AppProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string AppProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace bridge::interop

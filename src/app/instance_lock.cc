#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace bridge {
namespace {

namespace fs = std::filesystem;

std::string errorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// What a lock file holds: the owner's process id, then its working directory, a line each.
std::string ownerText() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return std::to_string(::getpid()) + "\n" + (ec ? std::string() : here.string()) + "\n";
}

void readOwner(int fd, InstanceLock& lock) {
  char text[4096];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  const std::string content(text, n > 0 ? static_cast<size_t>(n) : 0);
  const size_t firstEnd = content.find('\n');
  const std::string first = content.substr(0, firstEnd);
  lock.owner = first.substr(0, first.find_first_not_of("0123456789"));
  if (firstEnd == std::string::npos) return;
  const size_t secondEnd = content.find('\n', firstEnd + 1);
  // A line cut by the read's bound is no directory.
  if (secondEnd != std::string::npos) {
    lock.ownerDirectory = content.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  }
}

InstanceLock lockFile(std::string path) {
  InstanceLock lock;
  lock.path = std::move(path);
  // O_NOFOLLOW: in /tmp another user could have put a link there to a file of ours.
  bool writable = true;
  int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) {
    // Another user's file (a sticky /tmp refuses O_CREAT on it even for writing): a lock taken
    // for reading is the same lock.
    writable = false;
    fd = ::open(lock.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    lock.detail = errorText(errno);
    return lock;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      lock.outcome = InstanceLock::Outcome::kHeldByOther;
      readOwner(fd, lock);
    } else {
      lock.outcome = InstanceLock::Outcome::kUnavailable;
      lock.detail = errorText(error);
    }
    ::close(fd);
    return lock;
  }
  if (writable && ::ftruncate(fd, 0) == 0) {
    const std::string owner = ownerText();
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, owner.data(), owner.size(), 0);
  }
  // fd stays open: closing it would release the lock.
  lock.outcome = InstanceLock::Outcome::kHeld;
  return lock;
}

std::string ownerDescription(const InstanceLock& lock) {
  std::string text;
  if (!lock.owner.empty()) text = "process " + lock.owner;
  if (!lock.ownerDirectory.empty()) {
    text += (text.empty() ? "" : ", ") + std::string("working directory ") + lock.ownerDirectory;
  }
  return text.empty() ? "" : " (" + text + ")";
}

}  // namespace

std::string dataDirectoryProblem(const std::string& dataDirectory) {
  const std::string start = "Cannot use the data directory " + dataDirectory + ": ";
  const std::string advice =
      ". --data-dir must name a directory the bridge can write in, for its message store and "
      "its lock.";
  std::error_code made;
  fs::create_directories(dataDirectory, made);
  // create_directories may fail on a path that exists; what is there decides.
  std::error_code looked;
  const fs::file_status status = fs::status(dataDirectory, looked);
  if (!fs::exists(status)) {
    const std::error_code& why = made ? made : looked;
    return start + "it cannot be made (" + (why ? why.message() : "it does not exist") + ")" +
           advice;
  }
  if (!fs::is_directory(status)) return start + "it is not a directory" + advice;
  if (::access(dataDirectory.c_str(), W_OK | X_OK) != 0) {
    return start + "it cannot be written in (" + errorText(errno) + ")" + advice;
  }
  return {};
}

InstanceLock lockDataDirectory(const std::string& dataDirectory, const std::string& botQq) {
  return lockFile((fs::path(dataDirectory) / ("bridge-" + botQq + ".lock")).string());
}

std::string accountLockDirectory(const char* xdgRuntimeDir) {
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(xdgRuntimeDir, ec)) return xdgRuntimeDir;
  }
  return "/tmp";
}

InstanceLock lockAccount(const std::string& runtimeDirectory, const std::string& opqPort,
                         const std::string& botQq) {
  return lockFile(
      (fs::path(runtimeDirectory) / ("opqbridge-" + opqPort + "-" + botQq + ".lock")).string());
}

std::string dataDirectoryLockLine(const InstanceLock& lock, const std::string& botQq) {
  switch (lock.outcome) {
    case InstanceLock::Outcome::kHeld:
      return {};
    case InstanceLock::Outcome::kHeldByOther:
      return "Another bridge for QQ " + botQq + " is already running with this data directory" +
             ownerDescription(lock) + ", holding " + lock.path +
             ". Two bridges would deliver every event twice, so this one stops. Stop the other "
             "one first.";
    case InstanceLock::Outcome::kNoFile:
      return "Cannot use the data directory: its lock file " + lock.path + " cannot be made (" +
             lock.detail + ").";
    case InstanceLock::Outcome::kUnavailable:
      return "Cannot lock " + lock.path + " (" + lock.detail +
             "); the account's lock alone guards against a second bridge for QQ " + botQq + ".";
  }
  return {};
}

std::string accountLockLine(const InstanceLock& lock, const std::string& opqPort,
                            const std::string& botQq) {
  switch (lock.outcome) {
    case InstanceLock::Outcome::kHeld:
      return {};
    case InstanceLock::Outcome::kHeldByOther:
      return "Another bridge for QQ " + botQq + " on OPQ port " + opqPort + " is already running" +
             ownerDescription(lock) + ", holding " + lock.path +
             ". Two bridges would deliver every event twice, so this one stops. Stop the other "
             "one first.";
    case InstanceLock::Outcome::kNoFile:
    case InstanceLock::Outcome::kUnavailable:
      return "Cannot lock " + lock.path + " (" + lock.detail +
             "); going on without the guard against a second bridge for QQ " + botQq +
             " on OPQ port " + opqPort + " started from another directory.";
  }
  return {};
}

}  // namespace bridge

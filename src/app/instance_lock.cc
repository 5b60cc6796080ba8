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

std::string errorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The first line of the file, at most a few bytes: the owner's process id.
std::string ownerOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string owner(text, n > 0 ? static_cast<size_t>(n) : 0);
  return owner.substr(0, owner.find_first_not_of("0123456789"));
}

}  // namespace

InstanceLock lockInstance(const std::string& dataDirectory, const std::string& botQq) {
  InstanceLock lock;
  lock.path = (std::filesystem::path(dataDirectory) / ("bridge-" + botQq + ".lock")).string();
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory, ec);
  if (ec) {
    lock.detail = ec.message();
    return lock;
  }
  const int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
      lock.detail = ownerOf(fd);
    } else {
      lock.detail = errorText(error);
    }
    ::close(fd);
    return lock;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  // fd stays open: closing it would release the lock.
  lock.outcome = InstanceLock::Outcome::kHeld;
  return lock;
}

std::string instanceLockLine(const InstanceLock& lock, const std::string& botQq) {
  switch (lock.outcome) {
    case InstanceLock::Outcome::kHeld:
      return {};
    case InstanceLock::Outcome::kHeldByOther:
      return "Another bridge for QQ " + botQq + " is already running with this data directory" +
             (lock.detail.empty() ? "" : " (process " + lock.detail + ")") + ", holding " +
             lock.path +
             ". Two bridges would deliver every event twice, so this one stops. Stop the other "
             "one first, or give this one another --data-dir.";
    case InstanceLock::Outcome::kUnavailable:
      return "Cannot lock " + lock.path + " (" + lock.detail +
             "); going on without the guard against a second bridge for QQ " + botQq + ".";
  }
  return {};
}

}  // namespace bridge

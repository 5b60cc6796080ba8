// One bridge per account: a lock on a file in the bridge's data directory, held for the life of
// the process.
//
// Two bridges for the same bot account would both connect and every event would reach the
// application twice. The lock is an flock(2) on "<dataDirectory>/bridge-<botQq>.lock": the kernel
// releases it when the process ends in any way (a crash, SIGKILL), so a stale file never blocks a
// new start. The file holds the owner's process id, for the message of the bridge refused.
//
// Threads: call once, on the main thread, before the links connect.
#ifndef BRIDGE_APP_INSTANCE_LOCK_H_
#define BRIDGE_APP_INSTANCE_LOCK_H_

#include <string>

namespace bridge {

struct InstanceLock {
  enum class Outcome {
    kHeld,         // this process holds the lock until it ends
    kHeldByOther,  // another live process holds it: this bridge must not start
    kUnavailable,  // the directory or the file cannot be made or locked
  };
  Outcome outcome = Outcome::kUnavailable;
  std::string path;    // the lock file
  std::string detail;  // kHeldByOther: the owner's process id as it wrote it (may be empty);
                       // kUnavailable: the system's error text
};

// Makes the directory (and its parents) when missing, opens the lock file and tries to lock it
// without waiting. The descriptor of a held lock stays open, on purpose, until the process ends
// (it is not inherited by programs the bridge starts).
InstanceLock lockInstance(const std::string& dataDirectory, const std::string& botQq);

// The console line for an outcome other than kHeld (local text).
std::string instanceLockLine(const InstanceLock& lock, const std::string& botQq);

}  // namespace bridge

#endif  // BRIDGE_APP_INSTANCE_LOCK_H_

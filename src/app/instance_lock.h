// One bridge per account: locks on files, held for the life of the process.
//
// Two bridges for the same bot account would both connect and every event would reach the
// application twice, with two different message ids. Two locks guard against it:
// - the data directory's, "<dataDirectory>/bridge-<botQq>.lock", which also keeps two bridges
//   off one message store;
// - the account's, "<runtime directory>/opqbridge-<opqPort>-<botQq>.lock", in
//   $XDG_RUNTIME_DIR (else /tmp), so bridges started from different working directories (the
//   data directory is relative to it) or with different data directories still meet.
// Each is an flock(2): the kernel releases it when the process ends in any way (a crash,
// SIGKILL), so a stale file never blocks a new start. The file holds the owner's process id
// and working directory, for the message of the bridge refused.
//
// Threads: call on the main thread, before the links connect.
#ifndef BRIDGE_APP_INSTANCE_LOCK_H_
#define BRIDGE_APP_INSTANCE_LOCK_H_

#include <string>

namespace bridge {

struct InstanceLock {
  enum class Outcome {
    kHeld,         // this process holds the lock until it ends
    kHeldByOther,  // another live process holds it: this bridge must not start
    kNoFile,       // the lock file cannot be made or opened
    kUnavailable,  // the file is open but the system does not lock it
  };
  Outcome outcome = Outcome::kNoFile;
  std::string path;            // the lock file
  std::string owner;           // kHeldByOther: the owner's process id as it wrote it (may be empty)
  std::string ownerDirectory;  // kHeldByOther: the owner's working directory (may be empty)
  std::string detail;          // kNoFile, kUnavailable: the system's error text
};

// Makes the data directory (and its parents) when missing and checks that the bridge can
// write in it. Empty when it can; else one line naming the directory and the reason.
std::string dataDirectoryProblem(const std::string& dataDirectory);

// Opens "<dataDirectory>/bridge-<botQq>.lock" and tries to lock it without waiting; the
// directory must exist (dataDirectoryProblem). The descriptor of a held lock stays open, on
// purpose, until the process ends (it is not inherited by programs the bridge starts).
InstanceLock lockDataDirectory(const std::string& dataDirectory, const std::string& botQq);

// Where the account's lock lives: `xdgRuntimeDir` ($XDG_RUNTIME_DIR, may be null) when it is
// an absolute path to a directory, as the XDG base directory rules ask, else "/tmp".
std::string accountLockDirectory(const char* xdgRuntimeDir);

// As lockDataDirectory, on "<runtimeDirectory>/opqbridge-<opqPort>-<botQq>.lock". A file that
// another user made can still be locked for reading, so the guard holds across users too.
InstanceLock lockAccount(const std::string& runtimeDirectory, const std::string& opqPort,
                         const std::string& botQq);

// The console lines for an outcome other than kHeld (UTF-8); empty for kHeld.
std::string dataDirectoryLockLine(const InstanceLock& lock, const std::string& botQq);
std::string accountLockLine(const InstanceLock& lock, const std::string& opqPort,
                            const std::string& botQq);

}  // namespace bridge

#endif  // BRIDGE_APP_INSTANCE_LOCK_H_

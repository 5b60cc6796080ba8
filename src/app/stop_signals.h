// How the bridge is told to stop, and the bound on how long stopping may take.
//
// The bridge stops on a line (or the end) of standard input, as it always has, and on SIGTERM,
// SIGINT and SIGHUP, the way service managers, terminals and container runtimes ask a program
// to end. With --no-stdin only the signals count, so it runs with standard input at /dev/null.
// SIGUSR1 does not stop it: it asks for the log file to be opened again, after a rotation
// renamed it (SIGHUP, which some daemons take for that, already means stop here).
// Whatever part of the stop hangs (a peer that never answers its close, an OPQ call that never
// ends), the process is gone, with exit code 0, a fixed time after the request.
//
// Threads: blockStopSignals() runs first in main, before any other thread exists: threads
// inherit the blocked set, so the signals wait for waitForStop() instead of ending the process
// at some random point (SIGUSR1 would end it too, by default). waitForStop() runs on the main
// thread; the deadline's watchdog runs on a thread of its own ("stop watchdog").
#ifndef BRIDGE_APP_STOP_SIGNALS_H_
#define BRIDGE_APP_STOP_SIGNALS_H_

#include <chrono>
#include <functional>
#include <string>

namespace bridge {

// How long a stop may take, from the request to the end of the process.
inline constexpr std::chrono::milliseconds kStopDeadline{2600};

// Blocks SIGTERM, SIGINT, SIGHUP and SIGUSR1 for the calling thread and every thread it starts.
void blockStopSignals();

struct StopRequest {
  enum class Cause { kInputLine, kInputEnded, kSignal };
  Cause cause = Cause::kInputEnded;
  int signal = 0;  // kSignal: its number
};

// Waits for a stop: a line or the end of standard input (when `watchInput`), or one of the
// stop signals. Each SIGUSR1 meanwhile calls `onReopenSignal` (when set) on the calling thread,
// and the wait goes on. Blocks the calling thread.
StopRequest waitForStop(bool watchInput, const std::function<void()>& onReopenSignal = {});

// "SIGTERM" and the like; "signal N" for others.
std::string signalName(int signal);

// The console line saying why the bridge stops: "[bridge] stopping on SIGTERM", "... on a line
// of input", "... on end of input" (with a hint at --no-stdin, since a service manager's
// /dev/null ends input at once).
std::string stopRequestLine(const StopRequest& request);

// From now on the process has `limit` to end by itself; past it, a watchdog flushes the console
// briefly and ends the process with exit code 0 (no destructors run). Call once.
void armStopDeadline(std::chrono::milliseconds limit);

}  // namespace bridge

#endif  // BRIDGE_APP_STOP_SIGNALS_H_

#include "app/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/console_log.h"
#include "core/threads.h"

namespace bridge {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
  }
  return "signal " + std::to_string(signal);
}

std::string stopRequestLine(const StopRequest& request) {
  switch (request.cause) {
    case StopRequest::Cause::kInputLine:
      return "[bridge] stopping on a line of input";
    case StopRequest::Cause::kInputEnded:
      return "[bridge] stopping on end of input (--no-stdin keeps the bridge running without "
             "standard input)";
    case StopRequest::Cause::kSignal:
      return "[bridge] stopping on " + signalName(request.signal);
  }
  return {};
}

StopRequest waitForStop(bool watchInput, const std::function<void()>& onReopenSignal) {
  const sigset_t set = stopSignals();
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  pollfd watched[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t count = watchInput ? 2 : 1;
  StopRequest request;
  for (;;) {
    if (signals < 0 && !watchInput) {
      // Without a signalfd there is nothing to wait on but the signals themselves.
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (signal != SIGUSR1) return {StopRequest::Cause::kSignal, signal};
      if (onReopenSignal) onReopenSignal();
      continue;
    }
    if (signals < 0) watched[0].fd = -1;  // poll skips it
    const int ready = ::poll(watched, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      request.cause = StopRequest::Cause::kInputEnded;
      break;
    }
    if (signals >= 0 && (watched[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (static_cast<int>(info.ssi_signo) == SIGUSR1) {
          if (onReopenSignal) onReopenSignal();
          continue;
        }
        request = {StopRequest::Cause::kSignal, static_cast<int>(info.ssi_signo)};
        break;
      }
    }
    if (watchInput && watched[1].revents != 0) {
      char chunk[256];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        request.cause = StopRequest::Cause::kInputEnded;
        break;
      }
      bool line = false;
      for (ssize_t i = 0; i < n; ++i) line = line || chunk[i] == '\n';
      if (line) {
        request.cause = StopRequest::Cause::kInputLine;
        break;
      }
    }
  }
  if (signals >= 0) ::close(signals);
  return request;
}

void armStopDeadline(std::chrono::milliseconds limit) {
  std::thread([limit] {
    threads::nameThisThread(threads::kStopDeadline);
    std::this_thread::sleep_for(limit);
    consoleLog(LogLevel::kWarn, "[bridge] the stop took longer than " +
                                    std::to_string(limit.count()) +
                                    " ms; ending now without waiting for the rest");
    flushConsoleLog(std::chrono::milliseconds(200));
    ::_exit(0);
  }).detach();
}

}  // namespace bridge

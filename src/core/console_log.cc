#include "core/console_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/encoding.h"

namespace bridge {

// Terminals and log collectors on this platform read UTF-8, so the line leaves the process in
// UTF-8 rather than as code page 936 bytes.
void consoleLog(std::string_view text) {
  std::string line = localToUtf8(text);
  line.append("\r\n");
  // One write(2) per line is atomic on a pipe only up to PIPE_BUF bytes; the mutex keeps longer
  // lines, and the rest of a short write, from interleaving with other threads' lines.
  static std::mutex writeMutex;
  std::lock_guard lock(writeMutex);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace bridge

// consoleLog: the bridge's console log. Every log line of the system is one call.
//
// Lines go through a bounded queue to a writer thread of their own, so standard output that is
// slow or stuck (a full pipe nobody reads) never holds up the caller: the bridge forwards
// events and answers actions whatever happens to its log. When the queue is full, new lines are
// dropped and counted; once the output has drained, a line says how many were lost.
//
// Threads: consoleLog and flushConsoleLog may be called from any thread at once; lines never
// interleave and keep the order of the calls; the line about dropped lines stands where they
// would have been. The writer thread ("console writer") is started
// on first use and never stopped: at exit it may still sit in a write to a pipe nobody reads,
// so the process does not wait for it beyond flushConsoleLog's limit.
#ifndef BRIDGE_CORE_CONSOLE_LOG_H_
#define BRIDGE_CORE_CONSOLE_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace bridge {

// Queues one line for standard output: the local text (code page 936, \uXXXX escapes allowed)
// converted to UTF-8 with localToUtf8, its control characters made visible
// (escapeConsoleControls), then CR LF. Nothing is put in front of the text. Never waits for the
// output; a line that finds the queue full is dropped (and counted). Lines often carry what a
// peer sent (a Uid, a nickname, a frame): a raw line break or terminal escape in it can
// neither start a line of its own nor drive the terminal.
void consoleLog(std::string_view text);

// As consoleLog, for the bridge's own texts of several lines (the usage, the help): their line
// breaks (CR, LF) are written as they are; other control characters are still made visible.
// Never for text that holds peer data.
void consoleLogBlock(std::string_view text);

// `utf8` with each C0 control character, DEL and C1 control character written visibly: "\t",
// "\n", "\r", "\xNN" for the other C0 ones and DEL, "\u00NN" for C1 (U+0080..U+009F, which
// some terminals obey as escapes). With `keepLineBreaks`, CR and LF stay as they are. Every
// other byte is copied; text without control characters comes back unchanged.
std::string escapeConsoleControls(std::string_view utf8, bool keepLineBreaks);

// Waits until every line queued before the call is written (or dropped), at most `limit`.
// True when they are.
bool flushConsoleLog(std::chrono::milliseconds limit);

// The queue and writer thread behind consoleLog, on any file descriptor.
class ConsoleQueue {
 public:
  static constexpr size_t kDefaultQueuedBytes = size_t{4} << 20;

  // Writes to `fd` (not owned). `maxQueuedBytes` bounds the text waiting or being written; a
  // line is taken whatever its size when nothing waits, so one long line is never lost to the
  // bound alone.
  ConsoleQueue(int fd, size_t maxQueuedBytes);
  // Writes what is queued, then joins the writer; blocks while the output does.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // A line for consoleLog (`keepLineBreaks` false) or consoleLogBlock (true).
  void push(std::string_view localText, bool keepLineBreaks = false);
  bool flush(std::chrono::milliseconds limit);

 private:
  struct Line {
    std::string text;      // local text
    uint64_t dropsBefore;  // lines dropped before this one was queued, since the start
    bool keepLineBreaks;   // a block of the bridge's own
  };

  void runWriter();
  void writeAll(std::string_view bytes);

  const int fd_;
  const size_t maxQueuedBytes_;

  std::mutex mutex_;                 // guards the fields below
  std::condition_variable wake_;     // the writer waits on it for lines or the stop
  std::condition_variable written_;  // flush waits on it
  std::deque<Line> lines_;           // oldest first
  size_t queuedBytes_ = 0;           // of lines_ and of the batch being written
  uint64_t pushed_ = 0;              // lines offered, dropped ones included
  uint64_t done_ = 0;                // lines written or dropped
  uint64_t dropped_ = 0;             // lines dropped since the start
  bool stopping_ = false;

  std::thread writer_;  // last: starts when everything above exists
};

}  // namespace bridge

#endif  // BRIDGE_CORE_CONSOLE_LOG_H_

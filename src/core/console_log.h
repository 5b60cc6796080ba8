// consoleLog: the bridge's console log. Every log line of the system is one call.
//
// Lines go through a bounded queue to a writer thread of their own, so an output that is slow
// or stuck (a full pipe nobody reads) never holds up the caller: the bridge forwards events and
// answers actions whatever happens to its log. When the queue is full, new lines are dropped
// and counted; once the output has drained, a line says how many were lost.
//
// Levels (--log-level; a line shows when its level is at least the chosen one, info by
// default):
//   - info: the lines of each event and each action (what OPQ sent and what the application
//     got, each call and its reply), and the bridge's own news (a link up, the account found
//     logged in, a way listening, the stop);
//   - warn: failures and warnings: a link that failed or dropped, an OPQ call that failed, an
//     event that could not be forwarded or that the bridge does not know, an action or a send
//     not carried out, a start-up refused, lines lost by the log itself; and what the operator
//     must act on (the login QR code);
//   - debug: what info shows and more of the same (each OPQ frame as it came).
// A line of no stated level is info. The bridge's own blocks (the usage, --help, --check) are
// output, not log: always shown, always on standard output.
//
// Where lines go: to standard output; with a log file (--log-file), to the file instead, and
// the warnings to standard output too, so a console or a journal still shows what goes wrong.
// The file is opened for appending; reopenConsoleLogFile() opens its path again, for a
// rotation that renamed it (the bridge does so on SIGUSR1).
//
// Batches: a line never wakes the writer by itself while the writer is busy or waiting for its
// tick (kTick); the lines that come meanwhile go out together at the tick, or at once when a
// batch is full. Only a line that finds the writer at rest (nothing written for a whole tick)
// wakes it, so a flood costs one wake-up per tick, not one per line, and an idle bridge's writer
// sleeps. A flush, a stop and the end of the process (flushConsoleLog in its exit paths) write
// everything queued at once.
//
// Composition: a caller on a busy path (the event intake) hands over what a line is made of,
// such as the event's JSON text it shares with the OneBot sessions (ConsoleLine with a tail) or
// the pieces of a summary (a LineComposer); the text is made on the writer thread, and not at
// all when its level is not shown.
//
// Threads: every function may be called from any thread at once; lines never interleave and
// keep the order of the calls; the line about dropped lines stands where they would have been.
// The writer thread (threads::kConsoleWriter) is started on first use and never stopped: at exit it
// may still sit in a write to a pipe nobody reads, so the process does not wait for it beyond
// flushConsoleLog's limit.
#ifndef BRIDGE_CORE_CONSOLE_LOG_H_
#define BRIDGE_CORE_CONSOLE_LOG_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/enums.h"

namespace bridge {

// "debug", "info", "warn" (as --log-level and log_level write them).
std::string_view logLevelName(LogLevel level);
// The level of that name, exactly as written; nullopt for any other text.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// The text of a line made on the writer thread. compose() runs once, on whichever thread reads
// the line (the console writer, or a test's recorder), after the caller has moved on: it may
// read only what the object owns.
class LineComposer {
 public:
  virtual ~LineComposer() = default;
  // Appends the line's local text to `out`.
  virtual void compose(std::string& out) const = 0;
  // About how many bytes compose() appends; counts against the queue's bound.
  virtual size_t sizeHint() const = 0;
};

// One console line and its level, as a caller hands it over: a text, a text and a tail shared
// with someone else (not copied), or a composer.
class ConsoleLine {
 public:
  ConsoleLine(LogLevel level, std::string text) : level_(level), head_(std::move(text)) {}
  // `head` then `*tail`; a null tail is none.
  ConsoleLine(LogLevel level, std::string head, std::shared_ptr<const std::string> tail)
      : level_(level), head_(std::move(head)), tail_(std::move(tail)) {}
  ConsoleLine(LogLevel level, std::unique_ptr<const LineComposer> composer)
      : level_(level), composer_(std::move(composer)) {}

  LogLevel level() const { return level_; }
  // Puts `text` (local text) in front of the line, before any given earlier: an account's
  // name on the lines about it.
  void prefix(std::string_view text) { prefix_.insert(0, text); }
  // Appends the line's local text to `out`.
  void appendTo(std::string& out) const;
  std::string text() const;
  // Its size in bytes, or the composer's hint.
  size_t size() const;

 private:
  LogLevel level_;
  std::string prefix_;
  std::string head_;
  std::shared_ptr<const std::string> tail_;
  std::unique_ptr<const LineComposer> composer_;
};

// Queues one line for the log: the local text (code page 936, \uXXXX escapes allowed) converted
// to UTF-8 with localToUtf8, its control characters made visible (escapeConsoleControls), then
// CR LF. Nothing is put in front of the text. Never waits for the output; a line below the
// log's level is not queued, and one that finds the queue full is dropped (and counted). Lines
// often carry what a peer sent (a Uid, a nickname, a frame): a raw line break or terminal
// escape in it can neither start a line of its own nor drive the terminal.
void consoleLog(ConsoleLine line);
void consoleLog(LogLevel level, std::string_view text);
// An info line.
void consoleLog(std::string_view text);

// True when lines of `level` are shown; a caller may skip making a line that is not.
bool consoleShows(LogLevel level);

// The bridge's own output of several lines (the usage, the help, --check's settings), always on
// standard output whatever the level and the log file: its line breaks (CR, LF) are written as
// they are; other control characters are still made visible. Never for text that holds peer
// data.
void consoleLogBlock(std::string_view text);

// Sets the level and, when `logFile` is not empty, opens it for appending (created with mode
// 0640 when missing; a relative path is taken from the working directory now, and reopened
// there). False with `*error` set to a line naming the file and the reason when it cannot be
// opened; the log then stays as it was. Called once, at start-up.
bool configureConsoleLog(LogLevel level, const std::string& logFile, std::string* error);

// Has the writer open the log file's path again before its next batch (after a rotation renamed
// the file): later lines go to the new file. When it cannot be opened, a warning says so and
// the lines go on to the file that was open. Nothing happens without a log file.
void reopenConsoleLogFile();

// `utf8` with each C0 control character, DEL and C1 control character written visibly: "\t",
// "\n", "\r", "\xNN" for the other C0 ones and DEL, "\u00NN" for C1 (U+0080..U+009F, which
// some terminals obey as escapes). With `keepLineBreaks`, CR and LF stay as they are. Every
// other byte is copied; text without control characters comes back unchanged.
std::string escapeConsoleControls(std::string_view utf8, bool keepLineBreaks);
// The same, appended to `out`.
void appendConsoleEscaped(std::string& out, std::string_view utf8, bool keepLineBreaks);

// Writes every line queued before the call (or drops it) without waiting for the tick, waiting
// at most `limit`. True when they are written.
bool flushConsoleLog(std::chrono::milliseconds limit);

// The queue and writer thread behind consoleLog, on any file descriptors.
class ConsoleQueue {
 public:
  static constexpr size_t kDefaultQueuedBytes = size_t{4} << 20;
  // How long lines wait for the writer while it is busy or has just written.
  static constexpr std::chrono::milliseconds kTick{15};
  // A batch this full wakes the writer before its tick.
  static constexpr size_t kBatchLines = 1024;
  static constexpr size_t kBatchBytes = size_t{256} << 10;

  // Writes to `consoleFd` (not owned). `maxQueuedBytes` bounds the text waiting or being
  // written; a line is taken whatever its size when nothing waits, so one long line is never
  // lost to the bound alone. Shows info and above until setLevel. `tick`: how long lines wait
  // for the writer while it is busy or has just written.
  ConsoleQueue(int consoleFd, size_t maxQueuedBytes, std::chrono::milliseconds tick = kTick);
  // Writes what is queued, then joins the writer; blocks while the output does.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // A line for consoleLog; `localText` alone is an info line.
  void push(ConsoleLine line);
  void push(std::string_view localText) {
    push(ConsoleLine(LogLevel::kInfo, std::string(localText)));
  }
  // A block for consoleLogBlock.
  void pushBlock(std::string_view localText);
  bool flush(std::chrono::milliseconds limit);

  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  bool shows(LogLevel level) const { return level >= level_.load(std::memory_order_relaxed); }

  // As configureConsoleLog's file: from the next batch on, lines go to `path`.
  bool openFile(const std::string& path, std::string* error);
  // As reopenConsoleLogFile.
  void reopenFile();

  // How many batches the writer has written (each one wake-up of the writer at most).
  uint64_t batchesWritten() const;

 private:
  struct Line {
    ConsoleLine line;
    uint64_t dropsBefore;  // lines dropped before this one was queued, since the start
    bool block;            // the bridge's own output
  };

  void queue(ConsoleLine line, bool block);
  // True when the writer must not wait for its tick. mutex_ held.
  bool urgent() const;
  void runWriter();
  // Opens the file asked for, if any, before a batch; a failure becomes a warning in `notes`.
  void takeFileChanges(std::unique_lock<std::mutex>& lock, std::string& notes);
  // 0, or the errno of the write that failed.
  static int writeAll(int fd, std::string_view bytes);

  const int consoleFd_;
  const size_t maxQueuedBytes_;
  const std::chrono::milliseconds tick_;
  std::atomic<LogLevel> level_{LogLevel::kInfo};

  mutable std::mutex mutex_;         // guards the fields below
  std::condition_variable wake_;     // the writer waits on it for lines or the stop
  std::condition_variable written_;  // flush waits on it
  // Vectors, not deques: a batch costs a few allocations, not one per handful of lines.
  std::vector<Line> lines_;          // oldest first
  std::vector<Line> spent_;          // written, for the next caller to free
  size_t queuedBytes_ = 0;           // of lines_ and of the batch being written
  size_t batchBytes_ = 0;            // of lines_ alone
  uint64_t pushed_ = 0;              // lines offered, dropped ones included
  uint64_t done_ = 0;                // lines written or dropped
  uint64_t dropped_ = 0;             // lines dropped since the start
  uint64_t flushUpTo_ = 0;           // a flush waits until done_ reaches this
  uint64_t batches_ = 0;             // batches written
  bool resting_ = false;             // the writer waits for a line, not for a tick
  bool fullTold_ = false;            // the writer was woken for a full batch
  bool stopping_ = false;
  std::string filePath_;  // the log file; empty: none
  int newFileFd_ = -1;    // opened by openFile, for the writer to take
  bool reopenWanted_ = false;

  int fileFd_ = -1;     // the writer's alone (and the destructor's once it has joined)
  std::thread writer_;  // last: starts when everything above exists
};

}  // namespace bridge

#endif  // BRIDGE_CORE_CONSOLE_LOG_H_

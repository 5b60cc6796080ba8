#include "core/console_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/encoding.h"
#include "core/threads.h"

namespace bridge {
namespace {

// Each queued line costs its text and a little bookkeeping.
constexpr size_t kLineOverhead = 32;
// Room a batch starts with, so a steady trickle of lines never grows the vector.
constexpr size_t kFirstBatchLines = 64;
// Written lines each queued line frees.
constexpr size_t kFreedPerLine = 4;

std::string droppedLine(uint64_t dropped, bool toFile) {
  return "[console] " + std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
         " dropped: " + (toFile ? "the log" : "standard output") + " did not keep up\r\n";
}

// The process's queue. Never destroyed: its writer may be blocked in write(2) when the process
// ends, and must not find its queue gone.
ConsoleQueue& processQueue() {
  static ConsoleQueue* const queue =
      new ConsoleQueue(STDOUT_FILENO, ConsoleQueue::kDefaultQueuedBytes);
  return *queue;
}

// Log files hold what users wrote in private chats: not for every local user.
int openForAppending(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0 && error != nullptr) *error = std::strerror(errno);
  return fd;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
  }
  return "info";
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn}) {
    if (name == logLevelName(level)) return level;
  }
  return std::nullopt;
}

void ConsoleLine::appendTo(std::string& out) const {
  out += prefix_;
  if (composer_) {
    composer_->compose(out);
    return;
  }
  out += head_;
  if (tail_) out += *tail_;
}

std::string ConsoleLine::text() const {
  std::string out;
  appendTo(out);
  return out;
}

size_t ConsoleLine::size() const {
  if (composer_) return prefix_.size() + composer_->sizeHint();
  return prefix_.size() + head_.size() + (tail_ ? tail_->size() : 0);
}

void consoleLog(ConsoleLine line) { processQueue().push(std::move(line)); }

void consoleLog(LogLevel level, std::string_view text) {
  ConsoleQueue& queue = processQueue();
  if (queue.shows(level)) queue.push(ConsoleLine(level, std::string(text)));
}

void consoleLog(std::string_view text) { consoleLog(LogLevel::kInfo, text); }

bool consoleShows(LogLevel level) { return processQueue().shows(level); }

void consoleLogBlock(std::string_view text) { processQueue().pushBlock(text); }

bool configureConsoleLog(LogLevel level, const std::string& logFile, std::string* error) {
  ConsoleQueue& queue = processQueue();
  if (!logFile.empty() && !queue.openFile(logFile, error)) return false;
  queue.setLevel(level);
  return true;
}

void reopenConsoleLogFile() { processQueue().reopenFile(); }

namespace {

// Whether any of the eight bytes of `word` is a C0 control, DEL or 0xC2 (the lead byte of every
// C1 control in UTF-8): the bytes the escaping must look at.
bool mayNeedEscape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // A byte below 0x20: (b - 0x20) borrows into its high bit where b had it clear.
  const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  return (below | hasZeroByte(word ^ (kOnes * 0x7F)) | hasZeroByte(word ^ (kOnes * 0xC2))) != 0;
}

}  // namespace

std::string escapeConsoleControls(std::string_view utf8, bool keepLineBreaks) {
  std::string out;
  appendConsoleEscaped(out, utf8, keepLineBreaks);
  return out;
}

void appendConsoleEscaped(std::string& out, std::string_view utf8, bool keepLineBreaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  // A C1 control is C2 80..C2 9F in UTF-8; C2 is always a lead byte there.
  auto isC1At = [&](size_t i) {
    return static_cast<unsigned char>(utf8[i]) == 0xC2 && i + 1 < utf8.size() &&
           static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
  };
  // Most lines hold nothing to escape: they are scanned eight bytes at a time and copied whole.
  size_t first = 0;
  for (uint64_t word; first + 8 <= utf8.size(); first += 8) {
    std::memcpy(&word, utf8.data() + first, 8);
    if (mayNeedEscape(word)) break;
  }
  while (first < utf8.size() && !isControl(static_cast<unsigned char>(utf8[first])) &&
         !isC1At(first)) {
    ++first;
  }
  out.append(utf8.substr(0, first));
  if (first == utf8.size()) return;
  out.reserve(out.size() + utf8.size() - first + 16);
  for (size_t i = first; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (isC1At(i)) {
      const auto code = static_cast<unsigned char>(utf8[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else if (!isControl(c) || (keepLineBreaks && (c == '\r' || c == '\n'))) {
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

bool flushConsoleLog(std::chrono::milliseconds limit) { return processQueue().flush(limit); }

ConsoleQueue::ConsoleQueue(int consoleFd, size_t maxQueuedBytes, std::chrono::milliseconds tick)
    : consoleFd_(consoleFd),
      maxQueuedBytes_(maxQueuedBytes),
      tick_(tick),
      writer_([this] { runWriter(); }) {}

ConsoleQueue::~ConsoleQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (fileFd_ >= 0) ::close(fileFd_);
  if (newFileFd_ >= 0) ::close(newFileFd_);
}

void ConsoleQueue::push(ConsoleLine line) {
  if (!shows(line.level())) return;
  queue(std::move(line), false);
}

void ConsoleQueue::pushBlock(std::string_view localText) {
  // A block is output whatever the level; its line's level is never read.
  queue(ConsoleLine(LogLevel::kWarn, std::string(localText)), true);
}

void ConsoleQueue::queue(ConsoleLine line, bool block) {
  const size_t cost = line.size() + kLineOverhead;
  bool wakeWriter = false;
  // Written lines come back to be freed here, outside the lock, by the thread that made most
  // of them: freed on the writer, their memory would go back to the callers' malloc arena under
  // its lock, which the callers then wait for. A few at a time, so that no one line pays for a
  // whole batch: more are freed than queued, so the spent lines are gone well before the next.
  std::optional<Line> spent[kFreedPerLine];
  {
    std::lock_guard lock(mutex_);
    for (std::optional<Line>& slot : spent) {
      if (spent_.empty()) break;
      slot.emplace(std::move(spent_.back()));
      spent_.pop_back();
    }
    ++pushed_;
    if (queuedBytes_ > 0 && queuedBytes_ + cost > maxQueuedBytes_) {
      // The writer is busy with what fills the queue and sees the drop when it comes back.
      ++dropped_;
      ++done_;
      return;
    }
    queuedBytes_ += cost;
    batchBytes_ += cost;
    if (lines_.capacity() == 0) lines_.reserve(kFirstBatchLines);
    lines_.push_back({std::move(line), dropped_, block});
    if (resting_) {
      resting_ = false;
      wakeWriter = true;
    } else if (!fullTold_ && (lines_.size() >= kBatchLines || batchBytes_ >= kBatchBytes)) {
      fullTold_ = true;
      wakeWriter = true;
    }
  }
  if (wakeWriter) wake_.notify_one();
}

bool ConsoleQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = pushed_;
  if (done_ >= target) return true;
  if (flushUpTo_ < target) {
    flushUpTo_ = target;
    wake_.notify_one();
  }
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

bool ConsoleQueue::openFile(const std::string& path, std::string* error) {
  // The path stays where it is now, whatever the working directory becomes.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string where = ec ? path : absolute.string();
  std::string reason;
  const int fd = openForAppending(where, &reason);
  if (fd < 0) {
    if (error != nullptr) {
      *error = "the log file \"" + path + "\" cannot be opened for appending: " + reason;
    }
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (newFileFd_ >= 0) ::close(newFileFd_);
    newFileFd_ = fd;
    filePath_ = where;
    reopenWanted_ = false;
  }
  wake_.notify_one();
  return true;
}

void ConsoleQueue::reopenFile() {
  {
    std::lock_guard lock(mutex_);
    if (filePath_.empty()) return;
    reopenWanted_ = true;
  }
  wake_.notify_one();
}

uint64_t ConsoleQueue::batchesWritten() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

bool ConsoleQueue::urgent() const {
  return stopping_ || done_ < flushUpTo_ || fullTold_ || newFileFd_ >= 0 || reopenWanted_;
}

void ConsoleQueue::takeFileChanges(std::unique_lock<std::mutex>& lock, std::string& notes) {
  if (newFileFd_ >= 0) {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = newFileFd_;
    newFileFd_ = -1;
  }
  if (!reopenWanted_) return;
  reopenWanted_ = false;
  const std::string path = filePath_;
  // Opening may wait on the file system; callers must not.
  lock.unlock();
  std::string reason;
  const int fd = openForAppending(path, &reason);
  lock.lock();
  if (fd < 0) {
    notes += "[console] the log file " + path + " cannot be opened again (" + reason +
             "): the log goes on in the file that was open\r\n";
    return;
  }
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = fd;
}

int ConsoleQueue::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A closed or broken output, a full disk: the lines are gone.
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void ConsoleQueue::runWriter() {
  threads::nameThisThread(threads::kConsoleWriter);
  std::vector<Line> batch;
  std::string toConsole, toFile, local, text, notes;
  uint64_t told = 0;        // dropped lines the output has been told of
  bool ticking = false;     // the last pass wrote: lines wait for the tick before the next
  bool fileFailed = false;  // the last write to the file failed (said once, on the console)
  for (;;) {
    uint64_t dropped = 0;
    size_t batchBytes = 0;
    bool toFileNow = false;
    notes.clear();
    {
      std::unique_lock lock(mutex_);
      if (!urgent()) {
        if (ticking) {
          // Lines that come now wait for the tick (or a full batch): one wake-up per tick,
          // however many lines.
          wake_.wait_for(lock, tick_, [&] { return urgent(); });
        } else {
          resting_ = true;
          wake_.wait(lock, [&] { return urgent() || !lines_.empty() || dropped_ > told; });
          resting_ = false;
        }
      }
      takeFileChanges(lock, notes);
      if (lines_.empty() && dropped_ == told && notes.empty()) {
        if (stopping_) return;
        // A whole tick without a line: the writer rests until one comes.
        ticking = false;
        continue;
      }
      batch.swap(lines_);
      batchBytes = batchBytes_;
      batchBytes_ = 0;
      fullTold_ = false;
      dropped = dropped_;
      toFileNow = fileFd_ >= 0;
    }
    toConsole.clear();
    toFile.clear();
    // Warnings of the log itself go to both.
    toConsole += notes;
    if (toFileNow) toFile += notes;
    for (const Line& line : batch) {
      // The count of lost lines goes where they were lost.
      if (line.dropsBefore > told) {
        const std::string note = droppedLine(line.dropsBefore - told, toFileNow);
        toConsole += note;
        if (toFileNow) toFile += note;
        told = line.dropsBefore;
      }
      local.clear();
      line.line.appendTo(local);
      text.clear();
      appendConsoleEscaped(text, localToUtf8(local), line.block);
      text += "\r\n";
      const bool onConsole = line.block || !toFileNow || line.line.level() >= LogLevel::kWarn;
      if (toFileNow && !line.block) toFile += text;
      if (onConsole) toConsole += text;
    }
    // Lines lost after the last one queued are told of once the output has drained: when the
    // writer comes back for the drops alone.
    if (batch.empty() && dropped > told) {
      const std::string note = droppedLine(dropped - told, toFileNow);
      toConsole += note;
      if (toFileNow) toFile += note;
      told = dropped;
    }
    if (!toFile.empty()) {
      const int error = writeAll(fileFd_, toFile);
      if (error != 0 && !fileFailed) {
        toConsole += "[console] the log file cannot be written (" +
                     std::string(std::strerror(error)) + "): its lines are lost until it can\r\n";
      }
      fileFailed = error != 0;
    }
    if (!toConsole.empty()) writeAll(consoleFd_, toConsole);
    for (std::string* bytes : {&toConsole, &toFile, &local, &text}) {
      if (bytes->capacity() > (size_t{1} << 20)) std::string().swap(*bytes);
    }
    {
      std::lock_guard lock(mutex_);
      queuedBytes_ -= batchBytes;
      done_ += batch.size();
      ++batches_;
      if (spent_.empty()) spent_.swap(batch);
    }
    batch.clear();  // when the last batch has not been taken back yet
    written_.notify_all();
    ticking = true;
  }
}

}  // namespace bridge

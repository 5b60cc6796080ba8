#include "core/console_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace bridge {
namespace {

// Each queued line costs its text and a little bookkeeping.
constexpr size_t kLineOverhead = 32;

size_t costOf(const std::string& line) { return line.size() + kLineOverhead; }

std::string droppedLine(uint64_t dropped) {
  return "[console] " + std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
         " dropped: standard output did not keep up\r\n";
}

// The process's queue. Never destroyed: its writer may be blocked in write(2) when the process
// ends, and must not find its queue gone.
ConsoleQueue& processQueue() {
  static ConsoleQueue* const queue =
      new ConsoleQueue(STDOUT_FILENO, ConsoleQueue::kDefaultQueuedBytes);
  return *queue;
}

}  // namespace

void consoleLog(std::string_view text) { processQueue().push(text); }

void consoleLogBlock(std::string_view text) { processQueue().push(text, true); }

std::string escapeConsoleControls(std::string_view utf8, bool keepLineBreaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  // A C1 control is C2 80..C2 9F in UTF-8; C2 is always a lead byte there.
  auto isC1At = [&](size_t i) {
    return static_cast<unsigned char>(utf8[i]) == 0xC2 && i + 1 < utf8.size() &&
           static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
  };
  size_t first = 0;
  while (first < utf8.size() && !isControl(static_cast<unsigned char>(utf8[first])) &&
         !isC1At(first)) {
    ++first;
  }
  if (first == utf8.size()) return std::string(utf8);
  std::string out(utf8.substr(0, first));
  out.reserve(utf8.size() + 16);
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
  return out;
}

bool flushConsoleLog(std::chrono::milliseconds limit) { return processQueue().flush(limit); }

ConsoleQueue::ConsoleQueue(int fd, size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), writer_([this] { runWriter(); }) {}

ConsoleQueue::~ConsoleQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void ConsoleQueue::push(std::string_view localText, bool keepLineBreaks) {
  std::string line(localText);
  bool wakeWriter;
  {
    std::lock_guard lock(mutex_);
    ++pushed_;
    if (queuedBytes_ > 0 && queuedBytes_ + costOf(line) > maxQueuedBytes_) {
      ++dropped_;
      ++done_;
      wakeWriter = lines_.empty();
    } else {
      queuedBytes_ += costOf(line);
      wakeWriter = lines_.empty();
      lines_.push_back({std::move(line), dropped_, keepLineBreaks});
    }
  }
  if (wakeWriter) wake_.notify_one();
}

bool ConsoleQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = pushed_;
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void ConsoleQueue::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken output: the lines are gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ConsoleQueue::runWriter() {
  std::deque<Line> batch;
  std::string bytes;
  uint64_t told = 0;  // dropped lines the output has been told of
  for (;;) {
    uint64_t dropped = 0;
    size_t batchBytes = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > told; });
      if (lines_.empty() && dropped_ == told && stopping_) return;
      batch.swap(lines_);
      for (const Line& line : batch) batchBytes += costOf(line.text);
      dropped = dropped_;
    }
    bytes.clear();
    for (const Line& line : batch) {
      // The count of lost lines goes where they were lost.
      if (line.dropsBefore > told) {
        bytes += droppedLine(line.dropsBefore - told);
        told = line.dropsBefore;
      }
      bytes += escapeConsoleControls(localToUtf8(line.text), line.keepLineBreaks);
      bytes += "\r\n";
    }
    // Lines lost after the last one queued are told of once the output has drained: when the
    // writer wakes for the drops alone.
    if (batch.empty() && dropped > told) {
      bytes += droppedLine(dropped - told);
      told = dropped;
    }
    writeAll(bytes);
    if (bytes.capacity() > (size_t{1} << 20)) std::string().swap(bytes);
    {
      std::lock_guard lock(mutex_);
      queuedBytes_ -= batchBytes;
      done_ += batch.size();
    }
    batch.clear();
    written_.notify_all();
  }
}

}  // namespace bridge

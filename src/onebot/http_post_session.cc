#include "onebot/http_post_session.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/threads.h"
#include "links/http_client.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPauses[] = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(5000)};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at text[at..at+3], or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A code point below 0x20 (or '"', '\\') as JSON.stringify escapes it.
void appendEscaped(std::string* out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (code) {
    case '"':
      *out += "\\\"";
      return;
    case '\\':
      *out += "\\\\";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default:
      *out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(code >> shift) & 15];
  }
}

}  // namespace

std::string withUtf8Characters(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    const char kind = json[++i];
    switch (kind) {
      case '/':
        out += '/';
        break;
      case 'u': {
        const int unit = hex4(json, i + 1);
        if (unit < 0) {  // not JSON; left as it was
          out += "\\u";
          break;
        }
        i += 4;
        uint32_t code = static_cast<uint32_t>(unit);
        if (code >= 0xD800 && code <= 0xDBFF && i + 6 < json.size() + 0 && json[i + 1] == '\\' &&
            json[i + 2] == 'u') {
          const int low = hex4(json, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
          appendEscaped(&out, code);  // a lone surrogate
        } else if (code < 0x20 || code == '"' || code == '\\') {
          appendEscaped(&out, code);
        } else {
          appendUtf8(&out, code);
        }
        break;
      }
      default:
        out += '\\';
        out += kind;
    }
  }
  return out;
}

struct HttpPostSession::Impl {
  HttpPostOptions options;
  AnswerRoutine answer;
  LogRoutine log;
  HttpClient client;  // the sender thread's

  struct Waiting {
    std::string event;
    Clock::time_point queued;
  };
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Waiting> queue;  // guarded by mutex
  size_t queuedBytes = 0;     // guarded by mutex
  size_t dropped = 0;         // guarded by mutex: lost to the bounds since the last line
  bool stopping = false;      // guarded by mutex
  // Written under mutex by the sender thread; read without it by reachable().
  std::atomic<bool> outage{false};
  Clock::time_point drainUntil = Clock::time_point::max();  // guarded by mutex
  std::thread thread;

  // The sender thread's own.
  std::string lastProblem;  // the last line about a failure; "" while delivering
  size_t failures = 0;

  void count(std::atomic<uint64_t> EventCounters::*field, size_t n = 1) {
    if (options.counters && n > 0) {
      ((*options.counters).*field).fetch_add(n, std::memory_order_relaxed);
    }
  }

  void say(LogLevel level, const std::string& line) {
    if (log) log(level, "[HTTP POST " + options.url + "] " + line);
  }

  void run() {
    threads::nameThisThread(threads::kHttpPost);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping && (queue.empty() || Clock::now() >= drainUntil)) return;
      dropOld();
      if (queue.empty()) continue;
      const std::string event = queue.front().event;
      const size_t droppedNow = std::exchange(dropped, 0);
      lock.unlock();
      if (droppedNow > 0) {
        say(LogLevel::kWarn, std::to_string(droppedNow) + " events were dropped while waiting (the queue's bound)");
      }
      const Delivery delivery = deliver(event);
      lock.lock();
      if (delivery != Delivery::kFailed) {
        count(delivery == Delivery::kTaken ? &EventCounters::forwarded : &EventCounters::dropped);
        outage.store(false);
        // Only this thread takes from the front; post() appends, the bound drops the oldest.
        if (!queue.empty() && queue.front().event == event) {
          queuedBytes -= queue.front().event.size();
          queue.pop_front();
        }
        failures = 0;
        continue;
      }
      // The outage begins: what waits now waits for it, and so does what comes until it ends.
      if (!outage.exchange(true)) count(&EventCounters::kept, queue.size());
      const auto pause = kPauses[std::min(failures, std::size(kPauses) - 1)];
      ++failures;
      wake.wait_for(lock, pause, [&] { return stopping; });
      if (stopping && Clock::now() >= drainUntil) return;
    }
  }

  void dropOld() {
    if (options.maxAge.count() == 0) return;
    const auto oldest = Clock::now() - options.maxAge;
    while (!queue.empty() && queue.front().queued < oldest) {
      queuedBytes -= queue.front().event.size();
      queue.pop_front();
      ++dropped;
      count(&EventCounters::dropped);
    }
  }

  enum class Delivery { kTaken, kRefused, kFailed };

  // One attempt: taken, refused for good (either is done with), or failed (it waits).
  Delivery deliver(const std::string& event) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"X-Self-ID", options.selfId}};
    const std::string body = withUtf8Characters(event);
    if (!options.secret.empty()) {
      headers.emplace_back("X-Signature", "sha1=" + hmacSha1Hex(options.secret, body));
    }
    if (!options.accessToken.empty()) {
      headers.emplace_back("Authorization", "Bearer " + options.accessToken);
    }
    const HttpResult result = client.post(options.url, headers, body, options.timeout);
    std::string problem;
    if (result.status == 0) {
      problem = "no answer (" + result.error + "); events wait until it answers";
    } else if (result.status == 401 || result.status == 403) {
      problem = "refused with " + std::to_string(result.status) +
                ": the secret or access token differs between the bridge and the application; "
                "events wait";
    } else if (result.status >= 500) {
      problem = "answered " + std::to_string(result.status) + "; events wait";
    }
    if (!problem.empty()) {
      if (problem != lastProblem) say(LogLevel::kWarn, problem);
      lastProblem = problem;
      return Delivery::kFailed;
    }
    if (!lastProblem.empty()) {
      say(LogLevel::kInfo, "delivering again");
      lastProblem.clear();
    }
    if (result.status >= 300) {
      say(LogLevel::kWarn, "answered " + std::to_string(result.status) + " to an event; that event is dropped");
      return Delivery::kRefused;
    }
    const size_t start = result.body.find_first_not_of(" \t\r\n");
    if (answer && result.status != 204 && start != std::string::npos && result.body[start] == '{') {
      answer(event, result.body);
    }
    return Delivery::kTaken;
  }
};

HttpPostSession::HttpPostSession(HttpPostOptions options, AnswerRoutine answer, LogRoutine log)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->answer = std::move(answer);
  impl_->log = std::move(log);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpPostSession::~HttpPostSession() { stop(std::chrono::milliseconds(0)); }

void HttpPostSession::post(std::string event) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->queuedBytes += event.size();
    impl_->queue.push_back({std::move(event), Clock::now()});
    if (impl_->outage.load()) impl_->count(&EventCounters::kept);
    // The newest stays; the oldest go (but never the one being sent, which is the front and
    // is only taken by the sender).
    while (impl_->queue.size() > 1 && (impl_->queue.size() > impl_->options.maxEvents + 1 ||
                                       impl_->queuedBytes > impl_->options.maxBytes)) {
      auto second = std::next(impl_->queue.begin());
      impl_->queuedBytes -= second->event.size();
      impl_->queue.erase(second);
      ++impl_->dropped;
      impl_->count(&EventCounters::dropped);
    }
  }
  impl_->wake.notify_one();
}

size_t HttpPostSession::waiting() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->queue.size();
}

bool HttpPostSession::reachable() const { return !impl_->outage.load(); }

void HttpPostSession::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->drainUntil = Clock::now() + limit;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

}  // namespace bridge

// HttpPostSession: the HTTP POST way, which POSTs every event to the application's URL in order
// and hands a JSON answer on as a quick operation.
//
// Delivery: an event leaves the queue once the application answered it with 2xx, or with a
// 4xx other than 401/403 (it refused that event: logged and dropped, as an older Koishi adapter
// answers 404 to posts it did take). While the URL is unreachable, times out, answers 5xx or
// refuses with 401/403 (a secret or token wrong on one side), events wait, bounded like the
// kept events of a WebSocket (oldest dropped first), and go out in order once it takes them
// again, after pauses of 0.5, 1, 2, 4, then 5 s. The console hears of each change once.
//
// Counting (HttpPostOptions::counters): an event is forwarded when the application took it
// (2xx), dropped when it refused it or the bounds let it go, and kept when it had to wait
// through an outage: those waiting when a post first fails, and each one posted until one
// goes through again.
//
// Threads: post(), waiting() and reachable() from any thread, never blocking; one thread
// ("http-post") per session sends; the quick-operation and log routines run on it. The destructor
// ends it.
#ifndef BRIDGE_ONEBOT_HTTP_POST_SESSION_H_
#define BRIDGE_ONEBOT_HTTP_POST_SESSION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bridge_stats.h"
#include "core/enums.h"

namespace bridge {

struct HttpPostOptions {
  std::string url;
  std::string selfId;       // X-Self-ID
  std::string secret;       // empty: no X-Signature
  std::string accessToken;  // empty: no Authorization
  std::chrono::milliseconds timeout{5000};
  size_t maxEvents = 10000;  // waiting at most; 0 keeps none while the URL is down
  size_t maxBytes = size_t{64} << 20;
  std::chrono::seconds maxAge{300};  // older waiting events are dropped; 0: any age
  std::shared_ptr<EventCounters> counters;  // null: nothing is counted
};

class HttpPostSession {
 public:
  // `answer` gets the event and the application's JSON answer (a quick operation); `log` one
  // console line (UTF-8) with its level (a failure is a warning). Either may be empty.
  using AnswerRoutine = std::function<void(const std::string& event, const std::string& answer)>;
  using LogRoutine = std::function<void(LogLevel level, std::string_view line)>;

  HttpPostSession(HttpPostOptions options, AnswerRoutine answer, LogRoutine log);
  // Stops at once; what waits is dropped (see stop() to give it a moment first).
  ~HttpPostSession();
  HttpPostSession(const HttpPostSession&) = delete;
  HttpPostSession& operator=(const HttpPostSession&) = delete;

  // Queues one event (UTF-8 JSON, sent as the body byte for byte).
  void post(std::string event);
  // Events not yet taken by the application.
  size_t waiting() const;
  // False from a failed post (no answer, 5xx, 401, 403) until one goes through again.
  bool reachable() const;
  // Lets the queue drain for at most `limit`, then ends the thread.
  void stop(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body a signature is checked over, with every string escape written the way JSON.stringify
// writes it (Koishi checks the signature over its own re-serialization of the body): \uXXXX of a
// character that needs no escape becomes the character in UTF-8 (surrogate pairs joined), "\/"
// becomes "/", control characters take their short form or a lower-case \u00xx; a lone
// surrogate stays escaped. Everything outside strings stays as it is.
std::string withUtf8Characters(std::string_view json);

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_HTTP_POST_SESSION_H_

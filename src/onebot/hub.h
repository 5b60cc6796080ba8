// OneBotHub: the one fan-out of events to every OneBot session that takes them, whatever carries
// it (a reverse WebSocket, a client of the forward WebSocket, the HTTP POST way).
//
// Each event comes in once, in the message format the intake writes; the hub makes the other
// format once when some session wants it, never once per session, and hands every session the
// same text. A session keeps (or drops) what it cannot deliver by its own rules, so one slow or
// absent application never holds up another.
//
// Each session may hold back events by its filter (core/onebot_ways.h, EventFilter); the hub
// judges them from the event's top-level members, read once per event and only when some
// session's filter has a list, never once per session. The bot's own messages come by their own
// call and go only to the sessions that include them. Heartbeats go to every connected session
// whose filter takes meta events; the lifecycle event is the session's own (see onebot/ways.h).
//
// Texts are the links' local JSON text (code page 936, the bridge's escapes already JSON
// escapes); a session that writes UTF-8 takes utf8(), made once per event and format.
//
// Each session owns EventCounters, which its transport counts into as events are handed on, kept
// and dropped; report() reads them, with every session's link state, for the metrics.
//
// A thread that publishes a run of events (the OPQ link's delivery thread, a batch of queued
// events) may hold the sessions' wake-ups for the run: between holdWakeUps() and
// releaseWakeUps() the events it publishes go to deliverHeldEvent, which may leave them queued
// for the session's writer, bounded by the session, until releaseWakeUps() wakes every session
// once. Only that thread's events are held: another thread's go out as ever.
//
// Threads: add(), remove(), report() and the publish operations may be called from any thread at
// once (events of different chats are published from several threads); the session list sits
// under a mutex, replaced whole on a change and shared out before any session is called, so a
// session may remove itself.
#ifndef BRIDGE_ONEBOT_HUB_H_
#define BRIDGE_ONEBOT_HUB_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bridge_stats.h"
#include "core/enums.h"
#include "core/onebot_ways.h"

namespace bridge {

// One event in each form a session may ask for, each made on first use. The given text is not
// copied: it must outlive the forms (a publish call's argument).
class EventForms {
 public:
  EventForms(std::string_view local, MessageFormat format);
  // The event with its message in `format`, local JSON text; valid as long as the forms.
  std::string_view local(MessageFormat format);
  // The same as UTF-8, as the wire carries it.
  const std::string& utf8(MessageFormat format);

 private:
  struct Form {
    std::optional<std::string> local, utf8;
  };
  Form& form(MessageFormat format) { return format == MessageFormat::kArray ? array_ : string_; }
  Form string_, array_;
  const std::string_view given_;
  const MessageFormat givenFormat_;
};

class OneBotSession {
 public:
  // `name` names the session in console lines and metrics ("ws_reverse[0]", "ws[1]", ...).
  explicit OneBotSession(std::string name = {}) : name_(std::move(name)) {}
  virtual ~OneBotSession() = default;
  const std::string& name() const { return name_; }
  // What became of the events delivered to it; the transport shares them (sharedCounters()).
  const EventCounters& eventCounters() const { return *counters_; }
  // Whether events go to this session (a session for actions only says false).
  virtual bool takesEvents() const = 0;
  virtual MessageFormat messageFormat() const = 0;
  // One event; never blocks. What the session cannot write now it keeps or drops by its rules.
  virtual void deliverEvent(EventForms& event) = 0;
  // deliverEvent for an event of a held run (see the top): it may wait, unsent, until
  // wakeHeld() or a bound of the session's own. The default sends it at once.
  virtual void deliverHeldEvent(EventForms& event) { deliverEvent(event); }
  // The end of a held run: what waits goes out now. Any thread.
  virtual void wakeHeld() {}
  // One heartbeat (local JSON text, ASCII); of the moment, never kept.
  virtual void deliverHeartbeat(std::string_view heartbeat) = 0;
  // Whether an application is connected through this session right now.
  virtual bool connected() const = 0;
  // The events it takes; the default holds nothing back but the bot's own messages.
  virtual const EventFilter& eventFilter() const;
  // Whether the application can be reached through it right now, for the metrics: connected(),
  // unless the way has no lasting connection (HTTP POST says whether its posts go through).
  virtual bool linkUp() const { return connected(); }

 protected:
  const std::shared_ptr<EventCounters>& sharedCounters() const { return counters_; }

 private:
  const std::string name_;
  const std::shared_ptr<EventCounters> counters_ = std::make_shared<EventCounters>();
};

class OneBotHub {
 public:
  void add(std::shared_ptr<OneBotSession> session);
  void remove(const OneBotSession* session);

  // Whether some event-taking session wants events in `format`.
  bool wants(MessageFormat format) const;
  // One event in `format` to every session that takes events and whose filter lets it pass,
  // in the order of the calls.
  void publishEvent(std::string_view local, MessageFormat format);
  // One of the bot's own messages as a "message_sent" event, the same way, to the sessions
  // whose filter includes them.
  void publishOwnMessage(std::string_view local, MessageFormat format);
  // From now on the events the calling thread publishes are held for the run (see the top),
  // until it calls releaseWakeUps(), which it must. One thread holds at a time.
  void holdWakeUps();
  // Ends the calling thread's run: every session sends what it held.
  void releaseWakeUps();
  // The heartbeat to every event-taking session that is connected.
  void publishHeartbeat(std::string_view heartbeat);
  // Whether any event-taking session is connected (heartbeats are due).
  bool anyEventTakerConnected() const;
  // Every session in the order they were added, with its counters and link state of now
  // (core/bridge_stats.h).
  std::vector<SessionReport> report() const;
  size_t size() const;

 private:
  using Sessions = std::vector<std::shared_ptr<OneBotSession>>;
  // The sessions of now, shared: an event costs one reference, not a copy of the list.
  std::shared_ptr<const Sessions> snapshot() const;
  void publish(std::string_view local, MessageFormat format, bool own);

  mutable std::mutex mutex_;
  // guarded by mutex_; never null, never changed in place
  std::shared_ptr<const Sessions> sessions_ = std::make_shared<const Sessions>();
  // The thread whose events are held; no thread's id when none.
  std::atomic<std::thread::id> holder_{};
};

// The event in string form, given it in array form: its top-level "message" takes the value of
// its "raw_message" (the CQ-code text of the same message). Events without both members come
// back unchanged.
std::string withStringMessage(std::string_view arrayEvent);

// The top-level members of an event that filters judge it by. Strings without their quotes;
// numbers only when written as JSON integers.
struct EventFacts {
  std::string_view postType;
  std::optional<std::string_view> messageType;
  std::optional<int64_t> groupId;
  // user_id; for a "message_sent" event the other party of its private chat (target_id), and
  // none in a group.
  std::optional<int64_t> userId;
};

// The facts of a JSON object text (local or UTF-8), read in one pass over its members, which
// ends once all are found; the views point into `json`.
EventFacts eventFactsOf(std::string_view json);

// Whether an event with these facts passes `filter` (see EventFilter); a "message_sent" event
// passes only a filter that includes the bot's own messages.
bool filterTakes(const EventFilter& filter, const EventFacts& facts);

// The value text of a top-level member of a JSON object text (local or UTF-8), as written;
// nullopt when it has no such member.
std::optional<std::string_view> topLevelMember(std::string_view json, std::string_view key);

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_HUB_H_

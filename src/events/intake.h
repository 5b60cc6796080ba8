// Intake of the events OPQ pushes on OpqLink. Each text frame is decoded and dispatched by its
// CurrentPacket.EventName through the event table (events/event_table.h): the row's translator
// makes the OneBot event and its console lines, the row's rule decides whether it goes to the
// OneBot application. The first event of each name without a row is logged whole, later ones of
// that name are dropped without a word; none is forwarded. The same holds for each kind of an
// event that its translator does not handle.
//
// Order: the events of one chat (a group, a private peer; events/event_table.h, eventChat)
// reach the application in the order OPQ sent them; events of different chats may pass each
// other. An event whose Uids all have a known QQ number (every chat message) goes out at once,
// on the delivery thread, unless an earlier event of its chat is still held. One that names a
// Uid OPQ must be asked about (QueryUinByUid, events/uin_resolver.h) is held, with the later
// events of its chat behind it, until the answer comes or the look-up fails or runs out of
// time (a few seconds); it then goes out with the numbers that could be found, on the look-up
// thread, and so do the events it held. The delivery thread never waits for OPQ.
//
// Size: an event whose OneBot JSON would be larger than a frame may be
// (IntakeServices::maxFrameBytes, counted in UTF-8 as the application receives it) is not
// sent: one console line names it with its size instead of the usual lines. After a large
// event the memory it took is handed back to the system.
//
// Threads (each intake): the caller's (OpqLink's delivery thread), which calls handle(); the
// UinResolver's "uin-lookup" threads, which deliver the events they held; and the
// SenderDirectory's "member-refresh". The set of names already logged sits under a mutex.
#ifndef BRIDGE_EVENTS_INTAKE_H_
#define BRIDGE_EVENTS_INTAKE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/console_log.h"
#include "core/enums.h"
#include "events/chat_order.h"
#include "events/event_table.h"
#include "events/event_text.h"
#include "events/sender_directory.h"
#include "events/uin_resolver.h"
#include "json/document.h"

namespace bridge {

class AccountState;
struct BridgeStats;
class MemberCache;
class MessageStore;
class OpqClient;

// What the intake reaches outside itself. forward and log must be set.
struct IntakeServices {
  std::string botQq;  // the bot account as typed: its events, its own messages
  MessageFormat messageFormat = MessageFormat::kString;    // of the events written
  size_t maxFrameBytes = size_t{16} << 20;                 // the largest event sent (UTF-8 bytes)
  std::function<void(std::string_view wireJson)> forward;  // one event to the OneBot application
  // The bot's own chat messages, as "message_sent" events; empty: they are stored only (and the
  // event path is as without it).
  std::function<void(std::string_view wireJson)> forwardOwn;
  // One console line (local text, or what it is made of: the event's lines are composed where
  // they are written, core/console_log.h).
  std::function<void(ConsoleLine line)> log;
  // Whether the console shows lines of a level; the intake makes no line it would not show.
  // Empty: info and above, the console's default.
  std::function<bool(LogLevel level)> shows;
  // The message store, asked once per event (the process opens its store after the intake
  // exists); empty, or nullptr from it, means no store: messages still go out, with id 0.
  std::function<MessageStore*()> store;
  // The member cache and OPQ: the roles of group message senders (fetched in the background)
  // and the QQ numbers of Uids; both must outlive the intake. nullptr: every sender is a
  // "member", and an event whose Uids the cache does not know goes out without them.
  MemberCache* members = nullptr;
  OpqClient* opq = nullptr;
  // The account's login state, which OPQ's login events update; nullptr: not kept.
  AccountState* account = nullptr;
  // get_status's counters: every event forwarded is a packet sent, every chat message among
  // them a message received; and every event text handed to the intake counts as taken from
  // OPQ (the metrics'). nullptr: nothing is counted.
  BridgeStats* stats = nullptr;
  // Unix seconds now, for events that carry no time; empty: the system clock.
  std::function<int64_t()> clock;
};

class EventIntake {
 public:
  explicit EventIntake(IntakeServices services);
  // Stops the look-ups (waiting for those under way, at most a few seconds) and the sender
  // directory; events still held are dropped, none goes out from then on.
  ~EventIntake();

  // One event text (code page 936, bridge escapes for what code page 936 cannot hold). A translated
  // event is logged as "转到onebot格式:" and the JSON as the application receives it (info), then
  // the row's lines, then it is forwarded when its row's rule allows: never for an event of another
  // account (CurrentQQ present and not the bot; such events other than chat messages are dropped
  // before anything else), never for a row that only changes state; the bot's own message goes to
  // forwardOwn as "message_sent" when that is set, and nowhere otherwise. At debug every frame is
  // logged first as it came. Called from one thread at a time.
  void handle(std::string_view eventText);
  // One text frame as OPQ sent it (UTF-8 JSON), handled as handle() handles its local text
  // (utf8JsonToLocal): parsed from the UTF-8 itself, the local text made only for a line that
  // shows the event whole; after a large one the memory it took is handed back to the system.
  void handleFrame(std::string_view utf8);
  // As handleFrame(), for a frame already parsed into `event` (JsonDocument::parseUtf8 with
  // kPeerJson; an empty document when it could not be): a link that serves several accounts
  // reads each frame once to find its account.
  void handleParsedFrame(JsonDocument event, std::string_view utf8);

  // True when no event is held (tests wait for this).
  bool idle() const { return order_.pending() == 0; }
  // Waits until no event is held; false when `limit` passes first.
  bool waitUntilIdle(std::chrono::milliseconds limit) const { return order_.waitUntilIdle(limit); }

 private:
  struct HeldEvent;

  // handle() and the frames' routines from the parsed event on.
  void dispatch(JsonDocument event, const EventText& text);
  // Translates, logs and forwards one event whose Uids are resolved as far as they can be.
  void process(const JsonDocument& event, const EventText& text, const EventRow& row,
               const ResolvedUins& uins);
  // True the first time `name` is seen (per intake, i.e. per process for the process's).
  bool firstUnknown(std::string_view name);
  bool shows(LogLevel level) const {
    return services_.shows ? services_.shows(level) : level >= LogLevel::kInfo;
  }

  const IntakeServices services_;
  std::unique_ptr<SenderDirectory> senders_;  // when services_ has the cache and OPQ

  std::mutex mutex_;
  std::set<std::string, std::less<>> unknownNames_;  // guarded by mutex_

  ChatOrder order_;
  std::atomic<bool> stopping_{false};  // the destructor has begun
  // When services_ has the cache and OPQ. Last: its threads deliver held events through
  // order_ and process(), so it stops before the members they use go.
  std::unique_ptr<UinResolver> uins_;
};

// glibc keeps what a burst of large buffers freed (a multi-megabyte event makes several copies
// on its way); after an event of `eventBytes` past a few megabytes this hands it back to the
// system. Whoever reads OPQ's frames calls it once the frame's copies are gone.
void giveBackMemoryAfterEvent(size_t eventBytes);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_INTAKE_H_

// Intake of the events OPQ pushes on OpqLink. Each text frame is decoded and dispatched by its
// CurrentPacket.EventName through the event table (events/event_table.h): the row's translator
// makes the OneBot event and its console lines, the row's rule decides whether it goes to the
// OneBot application. The first event of each name without a row is logged whole, later ones of
// that name are dropped without a word; none is forwarded. The same holds for each kind of an
// event that its translator does not handle.
//
// Order: events reach the application in the order OPQ sent them. An event whose Uids all have
// a known QQ number (and every chat message) is handled on the delivery thread at once; one that
// needs QueryUinByUid is handed to the resolver thread, and so is every event after it until the
// resolver has caught up, so nothing overtakes it and the delivery thread never waits for OPQ.
//
// Threads (each intake): the caller's (OpqLink's delivery thread), which calls handle();
// "event-resolver", which handles the events handed over; and its SenderDirectory's
// "member-refresh". The set of names already logged sits under a mutex.
#ifndef BRIDGE_EVENTS_INTAKE_H_
#define BRIDGE_EVENTS_INTAKE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "events/event_table.h"
#include "events/sender_directory.h"
#include "events/uin_resolver.h"
#include "events/worker_thread.h"

namespace bridge {

class AccountState;
struct BridgeStats;
class MemberCache;
class MessageStore;
class OpqClient;

// What the intake reaches outside itself. forward and log must be set.
struct IntakeServices {
  std::function<void(std::string_view wireJson)> forward;  // one event to the OneBot application
  std::function<void(std::string_view line)> log;          // one console line (local text)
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
  // them a message received; nullptr: nothing is counted.
  BridgeStats* stats = nullptr;
  // Unix seconds now, for events that carry no time; empty: the system clock.
  std::function<int64_t()> clock;
};

class EventIntake {
 public:
  explicit EventIntake(IntakeServices services);
  // Stops the resolver thread (events still handed over are dropped) and the sender directory.
  ~EventIntake();

  // One event text (code page 936, bridge escapes for what code page 936 cannot hold), read with
  // the settings of bridgeSettings(). A translated event is logged as "转到onebot格式:" and the
  // JSON as the application receives it, then the row's lines, then it is forwarded when its
  // row's rule allows: never for an event of another account (CurrentQQ present and not the bot;
  // such events other than chat messages are dropped before anything else), never for the bot's
  // own message, never for a row that only changes state. Called from one thread at a time.
  void handle(std::string_view eventText);

  // True when no event waits for the resolver thread (tests wait for this).
  bool idle() const { return handedOver_.load() == 0; }

 private:
  // Translates, logs and forwards one event whose Uids are resolved as far as they can be.
  void process(const JsonDocument& event, std::string_view eventText, const EventRow& row,
               const ResolvedUins& uins);
  // True the first time `name` is seen (per intake, i.e. per process for the process's).
  bool firstUnknown(std::string_view name);

  const IntakeServices services_;
  std::unique_ptr<SenderDirectory> senders_;  // when services_ has the cache and OPQ
  std::unique_ptr<UinResolver> uins_;         // the same

  std::mutex mutex_;
  std::set<std::string, std::less<>> unknownNames_;  // guarded by mutex_

  // Events handed to the resolver and not yet forwarded. Only the delivery thread adds, after
  // reading it; the resolver takes one off after the event has gone out, so an event that finds
  // it 0 cannot overtake one handed over.
  std::atomic<int> handedOver_{0};
  WorkerThread resolver_{"event-resolver"};  // last: stopped before what its tasks use
};

// The process's intake: it forwards on OneBotLink, logs with consoleLog, stores in messageStore(),
// reads members and Uids through `members` and `opq`, keeps accountState() up to date and counts
// in `stats` (may be null). It
// exists between createEventIntake() and releaseEventIntake() (main thread, before the links
// connect and after they are gone); using it outside that span is a programming error (it aborts).
EventIntake& eventIntake();
void createEventIntake(MemberCache& members, OpqClient& opq, BridgeStats* stats);
void releaseEventIntake();

// The message routine of OpqLink. `messageType` 1 is a text frame; any other kind is ignored
// without a console line. `messageHandle` is valid until the routine returns.
void onOpqMessage(int messageType, int messageHandle);

// eventIntake().handle(eventText).
void handleOpqEvent(std::string_view eventText);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_INTAKE_H_

// Intake of the events OPQ pushes on OpqLink. Each text frame is decoded and dispatched by its
// CurrentPacket.EventName through the event table (events/event_table.h): the row's translator
// makes the OneBot event and its console lines, the row's rule decides whether it goes to the
// OneBot application. The first event of each name without a row is logged whole, later ones of
// that name are dropped without a word; none is forwarded.
//
// Threads: handle() runs on OpqLink's delivery thread, one frame at a time; the set of names
// already logged is the only state and sits under a mutex, so any thread may call it.
#ifndef BRIDGE_EVENTS_INTAKE_H_
#define BRIDGE_EVENTS_INTAKE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "events/event_table.h"
#include "events/sender_directory.h"

namespace bridge {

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
  // The member cache and OPQ, for the roles of group message senders (fetched in the
  // background); both must outlive the intake. nullptr: every sender is a "member".
  MemberCache* members = nullptr;
  OpqClient* opq = nullptr;
  // Unix seconds now, for events that carry no time; empty: the system clock.
  std::function<int64_t()> clock;
};

class EventIntake {
 public:
  explicit EventIntake(IntakeServices services);

  // One event text (code page 936, bridge escapes for what code page 936 cannot hold), read with
  // the settings of bridgeSettings(). A translated event is logged as "转到onebot格式:" and the
  // JSON as the application receives it, then the row's lines, then it is forwarded when its
  // row's rule allows: never for an event of another account (CurrentQQ present and not the bot),
  // never for the bot's own message, never for a row that only changes state.
  void handle(std::string_view eventText);

 private:
  // True the first time `name` is seen (per intake, i.e. per process for the process's).
  bool firstUnknown(std::string_view name);

  const IntakeServices services_;
  std::unique_ptr<SenderDirectory> senders_;  // when services_ has the cache and OPQ

  std::mutex mutex_;
  std::set<std::string, std::less<>> unknownNames_;  // guarded by mutex_
};

// The process's intake: it forwards on OneBotLink, logs with consoleLog, stores in messageStore()
// and reads members through `members` and `opq`. It exists between createEventIntake() and
// releaseEventIntake() (main thread, before the links connect and after they are gone); using
// it outside that span is a programming error (it aborts).
EventIntake& eventIntake();
void createEventIntake(MemberCache& members, OpqClient& opq);
void releaseEventIntake();

// The message routine of OpqLink. `messageType` 1 is a text frame; any other kind is ignored
// without a console line. `messageHandle` is valid until the routine returns.
void onOpqMessage(int messageType, int messageHandle);

// eventIntake().handle(eventText).
void handleOpqEvent(std::string_view eventText);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_INTAKE_H_

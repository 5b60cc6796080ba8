// Link supervision: the one loop that keeps the bridge alive while the process runs.
//
// Every five seconds the loop reads both links' status and sends a OneBot heartbeat when
// OneBotLink is up, whatever the state of OpqLink (its "online" says whether OPQ is connected),
// so an application that watches heartbeats sees no gap. The links reconnect themselves
// (WsClient::keepConnected); the loop no longer does. Every 120 ticks (ten minutes) it advances the
// daily sign-in schedule: when the seam's signInGroup is set it posts "签到" to that group at
// a random time, at most once per local calendar date. Without a sign-in group the schedule is off
// and logs nothing.
//
// Threads: a Supervision is a timer on the process's network loop (links/network_loop.h), in a
// strand of its own, started by start() from the OPQ link's routines (connected or connect
// failed); the schedule counters are touched only there. Everything a round does must not
// block the loop: the heartbeat is a send that never waits, and the sign-in, an OPQ call, is
// handed by the seam to the action workers. stop() ends it and waits for a round that runs; it
// must run before the links the seam reaches are destroyed.
//
// The rounds reach their clock, their random draws, the log and the links through a
// SupervisionSeam, so tests can drive the whole schedule without sockets or real time
// (supervisionLoop runs the same rounds with the seam's own wait).
#ifndef BRIDGE_APP_SUPERVISION_H_
#define BRIDGE_APP_SUPERVISION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bridge {

class NetworkLoop;

// Everything the loop touches outside itself. Every member must be set, but keepRunning and
// wait, which only supervisionLoop uses (a Supervision paces itself on its timer).
struct SupervisionSeam {
  std::string botQq;
  std::string signInGroup;  // empty: no sign-in, no schedule log lines

  std::function<bool()> keepRunning;           // false ends the loop at its next tick
  std::function<std::string()> today;          // the local calendar date, any fixed text form
  std::function<int32_t()> timestamp;          // seconds for the heartbeat's "time"
  std::function<void(int milliseconds)> wait;  // the pause between ticks
  std::function<int32_t(int32_t lo, int32_t hi)> random;  // lo..hi inclusive
  std::function<void(std::string_view line)> log;         // one console line

  std::function<int()> oneBotStatus;  // -1 down, 0 connecting, 1 connected
  std::function<int()> opqStatus;
  // Whether OPQ has the account logged in (the heartbeat's `online` needs it and the OPQ link);
  // may be left empty: the account then counts as logged in.
  std::function<bool()> accountOnline;
  std::function<void(std::string_view text)> sendToOneBot;
  // "签到" to the group; returns at once (a Supervision calls it on the network loop).
  std::function<void(std::string_view groupId)> sendSignIn;
};

// The sign-in schedule; a Supervision keeps one for every loop it ever runs.
struct SupervisionCounters {
  int32_t signInBlocks = 0;    // ten-minute blocks left before the next sign-in attempt
  int32_t signInTicks = 0;     // five-second ticks counted towards the next block
  std::string lastSignInDate;  // seam.today() of the last sign-in; empty before the first
};

// What one tick did (for tests and nothing else).
enum class TickAction { kNothing, kHeartbeat };

// The schedule line "[自动签到]将在" + blocks × 10 + "分钟后在[" + group + "]执行签到" (local
// text).
std::string signInScheduleLine(int32_t blocks, std::string_view group);

// One tick's link work given the two statuses: a heartbeat when OneBot is up, else nothing. The
// heartbeat is online when the OPQ link is up and OPQ has the account logged in, good when it is
// online (the OneBot link being up).
TickAction supervisionTick(const SupervisionSeam& seam, int oneBotStatus, int opqStatus);

// The rounds of the supervision, each a heartbeat, the pause, then the sign-in schedule's
// step. startSchedule draws the first schedule (and logs it) before the first round;
// heartbeatRound reads both links and sends the heartbeat, returning seam.today() as of then;
// advanceSchedule, after the pause, counts the round towards the sign-in with that day.
void startSchedule(const SupervisionSeam& seam, SupervisionCounters& counters);
std::string heartbeatRound(const SupervisionSeam& seam);
void advanceSchedule(const SupervisionSeam& seam, SupervisionCounters& counters,
                     const std::string& day);

// The rounds in a loop on the calling thread, with seam.wait(5000) as the pause, until
// seam.keepRunning() is false. `interval` is accepted and not used (the pause is always 5000).
void supervisionLoop(int32_t interval, const SupervisionSeam& seam, SupervisionCounters& counters);

// lo..hi inclusive (lo <= hi): the processor's hardware random number when CPUID says it has
// one, else a draw from the time-stamp counter.
int32_t randomBetween(int32_t lo, int32_t hi);

// The time-stamp-counter draw of randomBetween for a counter value t.
int32_t randomFromCounter(uint32_t t, int32_t lo, int32_t hi);

// Today's local calendar date as "YYYY-MM-DD".
std::string localDateText();

// One bridge's supervision: the rounds over `seam` on a timer of `loop` (which must outlive it),
// one every `interval` (5 s; shorter in tests).
class Supervision {
 public:
  Supervision(SupervisionSeam seam, NetworkLoop& loop,
              std::chrono::milliseconds interval = std::chrono::milliseconds(5000));
  // stop().
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Starts the rounds, the first at once, unless they run or stop() has been called. Any
  // thread; returns at once.
  void start();
  // Ends the rounds and waits until none runs or will; later start() calls do nothing. Any
  // thread but the loop's.
  void stop();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

}  // namespace bridge

#endif  // BRIDGE_APP_SUPERVISION_H_

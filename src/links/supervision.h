// Link supervision: the one loop that keeps the bridge alive while the process runs.
//
// Every five seconds the loop reads both links' status and sends a OneBot heartbeat when
// OneBotLink is up, whatever the state of OpqLink (its "online" says whether OPQ is connected),
// so an application that watches heartbeats sees no gap. The links reconnect themselves
// (WsClient::keepConnected); the loop no longer does. Every 120 ticks (ten minutes) it advances the
// daily sign-in schedule: when bridgeSettings().signInGroup is set it posts "签到" to that group at
// a random time, at most once per local calendar date. Without a sign-in group the schedule is off
// and logs nothing.
//
// Threads: the loop runs on its own thread, started by startSupervision() from the OPQ link's
// routines (connected or connect failed); at most one loop runs at a time, so the schedule
// counters are touched by one thread only. stopSupervision() ends and joins it; it must run
// before the links are destroyed at process exit.
//
// The loop reaches its clock, its wait, its random draws, the log and the links through a
// SupervisionSeam, so tests can drive the whole schedule without sockets or real time.
#ifndef BRIDGE_LINKS_SUPERVISION_H_
#define BRIDGE_LINKS_SUPERVISION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bridge {

// Everything the loop touches outside itself. Every member must be set.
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
  std::function<void(std::string_view groupId)> sendSignIn;  // "签到" to the group
};

// The sign-in schedule. The process keeps one, shared by every loop it ever runs.
struct SupervisionCounters {
  int32_t signInBlocks = 0;    // ten-minute blocks left before the next sign-in attempt
  int32_t signInTicks = 0;     // five-second ticks counted towards the next block
  std::string lastSignInDate;  // seam.today() of the last sign-in; empty before the first
};

// What one tick did (for tests and nothing else).
enum class TickAction { kNothing, kHeartbeat };

// The OneBot v11 heartbeat meta event, one compact JSON text:
// {"interval":5000,"meta_event_type":"heartbeat","post_type":"meta_event","self_id":<botQq>,
//  "status":{"online":<online>,"good":<good>},"time":<time>}
// botQq goes in as typed, a bare number (a non-numeric botQq makes the text invalid JSON).
std::string heartbeatText(std::string_view botQq, int32_t time, bool online, bool good);

// The schedule line "[自动签到]将在" + blocks × 10 + "分钟后在[" + group + "]执行签到" (local
// text).
std::string signInScheduleLine(int32_t blocks, std::string_view group);

// One tick's link work given the two statuses: a heartbeat when OneBot is up, else nothing. The
// heartbeat is online when the OPQ link is up and OPQ has the account logged in, good when it is
// online (the OneBot link being up).
TickAction supervisionTick(const SupervisionSeam& seam, int oneBotStatus, int opqStatus);

// The loop: runs until seam.keepRunning() is false. `interval` is accepted and not used (the
// starter passes 5000; the pause is always 5000 ms).
void supervisionLoop(int32_t interval, const SupervisionSeam& seam, SupervisionCounters& counters);

// lo..hi inclusive (lo <= hi): the processor's hardware random number when CPUID says it has
// one, else a draw from the time-stamp counter.
int32_t randomBetween(int32_t lo, int32_t hi);

// The time-stamp-counter draw of randomBetween for a counter value t.
int32_t randomFromCounter(uint32_t t, int32_t lo, int32_t hi);

// Waits `milliseconds`; returns early once stopSupervision() has been called.
void waitMilliseconds(int milliseconds);

// Today's local calendar date as "YYYY-MM-DD".
std::string localDateText();

// The routine that posts "签到" to a group for the daily sign-in. The loop sits below the
// actions that send messages, so the process hands it in (before the links connect); without one
// the sign-in does nothing. Any thread.
void setSignInRoutine(std::function<void(std::string_view groupId)> routine);

// Where heartbeats go when the process has more OneBot sessions than its OneBot link: `due` says
// whether any application that takes events is connected, `send` hands one heartbeat to each.
// Without them the loop uses OneBotLink alone. Set before the links connect; any thread.
void setHeartbeatRoutines(std::function<bool()> due, std::function<void(std::string_view)> send);

// The seam of the real process: bridgeSettings(), oneBotLink(), opqLink(), accountState(), the
// sign-in routine,
// consoleLog, the local clock, waitMilliseconds and randomBetween.
SupervisionSeam processSupervisionSeam();

// Starts the process's supervision loop on its own thread unless one is running or
// stopSupervision() has been called. Any thread; returns at once.
void startSupervision();

// Part of OpqLink's connect-failed routine: a bridge started before OPQ gets its heartbeats.
void onOpqConnectFailed();

// Ends the loop and joins its thread; later startSupervision() calls do nothing. Call once at
// process exit, before the links are destroyed. Not from the loop's own thread.
void stopSupervision();

}  // namespace bridge

#endif  // BRIDGE_LINKS_SUPERVISION_H_

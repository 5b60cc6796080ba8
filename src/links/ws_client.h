// The WebSocket client both links of the bridge are made of: OneBotLink (the OneBot application's
// reverse WebSocket) and OpqLink (OPQ's event WebSocket).
//
// Texts crossing this interface are local text (code page 936, with \uXXXX standing for a
// character code page 936 cannot hold); the wire carries UTF-8. Nothing here throws.
//
// A connection counts as made once it has proven itself: it has stayed up for
// WsTimeouts::settle or the peer has sent a message. Only then does the connected routine run,
// and only such a connection's end runs the disconnected routine. A peer that accepts the
// upgrade and ends the connection at once (an application that refuses this bot after the
// handshake, a port that accepts and drops) has failed the attempt: the connect-failed routine
// runs, with a read or write phase, and the next attempt waits as after any failed attempt. The
// status is 1 from the upgrade on, so frames (the greeting first) go out meanwhile.
//
// Threads of one WsClient:
//   - network thread: the thread of the NetworkLoop the client was made on (links/network_loop.h),
//     shared with the other clients and servers of the process, or of a loop of the client's own.
//     Resolve, connect, TLS and WebSocket handshakes, reads, writes, pings and the closing
//     handshake all happen on it, inside the strand of the current connection; the client's
//     reconnect timer in a strand of its own. It runs no routine of the system, except messages
//     under setInlineDelivery, so no client holds up another.
//   - delivery thread: runs the four routines given to Init, the notice and the batch routines,
//     one at a time, in the order the events happened (connected, messages, then disconnected);
//     with setInlineDelivery, a message's routine may run on the network thread instead. It starts
//     with the first event to deliver and ends after 10 s without one (a quiet link holds only
//     its network thread); the next event starts it again. A
//     routine that blocks holds up only later routines of the same client: reads go on into the
//     delivery queue and sends of any thread go straight to the network thread.
//   - any other thread may call every public operation at any time (SendTextTo and
//     GetConnectStatus concurrently), except that the destructor must not run on the client's
//     own delivery thread (that is, inside one of its routines) nor on the network thread.
// The destructor ends the connection with a closing handshake, joins the delivery thread and
// waits until the last of the client's handlers on the loop has run; a loop of its own it joins
// last. A shared loop must outlive the client.
//
// Frames from the peer are taken up to a size limit (WsLimits); a text frame whose UTF-8 is
// broken is repaired (U+FFFD for each bad sequence, with a notice) instead of ending the
// connection. When the routines fall behind by more than 1 MiB of messages, the client stops
// reading until they have caught up, so a fast peer fills its own TCP window, not the bridge's
// memory. Every failed attempt and every end of a connection is described by a WsFailure: the
// phase it happened in and the cause in words.
//
// Frames to the peer wait in a write queue bounded by WsLimits::maxWriteQueueBytes: a peer that
// stops reading has its connection ended (a write failure) once the queue is full. Frames sent
// with sendKeptText survive outages: while no connection takes them, and when the connection
// they were queued on ends before writing them, they wait among the kept frames (bounded, see
// links/kept_frames.h) and go out on the next connection, in order, right after its greeting.
// Those written to a connection that then fails to prove itself count as not written: a peer
// that refuses the bot after the handshake has read them only to throw them away.
#ifndef BRIDGE_LINKS_WS_CLIENT_H_
#define BRIDGE_LINKS_WS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/kept_frames.h"

namespace bridge {

class NetworkLoop;

// Ordered name/value pairs sent as HTTP headers with the upgrade request.
class HeaderMap {
 public:
  // Clears the map, then adds the arguments pairwise as name, value, name, value, ...; a last
  // name without a value is dropped.
  void CreateByDatas(std::initializer_list<std::string_view> namesAndValues);
  // Adds one pair after the others.
  void add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& pairs() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Where a connection attempt failed or a connection broke.
enum class WsPhase {
  kNone,     // no failure: the client itself ended the connection
  kAddress,  // the URL cannot be used
  kResolve,
  kConnect,
  kTls,
  kUpgrade,  // the WebSocket handshake (HTTP upgrade)
  kRead,     // a broken, timed-out or closed connection, a message too large
  kWrite,
};

// The phase as a word for log lines: "address", "resolve", "connect", "TLS", "upgrade", "read",
// "write"; "" for kNone.
const char* phaseName(WsPhase phase);

struct WsFailure {
  WsPhase phase = WsPhase::kNone;
  std::string text;    // the cause in words (the system's, Beast's or the peer's); no header value
  int httpStatus = 0;  // the status of an upgrade the peer refused; 0 otherwise
  bool operator==(const WsFailure&) const = default;
};

// Size limits of a connection.
struct WsLimits {
  // A larger message from the peer ends the connection (a read failure, "message too big").
  size_t maxMessageBytes = size_t{16} << 20;
  // Frames queued and not yet written; one that finds the queue full ends the connection.
  size_t maxWriteQueueBytes = size_t{64} << 20;
};

// How long each phase of a connection may take.
struct WsTimeouts {
  std::chrono::milliseconds connect{10000};    // name resolution, TCP connect, TLS handshake
  std::chrono::milliseconds handshake{10000};  // WebSocket upgrade; closing handshake
  // A ping goes out after half of this without a byte from the peer; after all of it the
  // connection counts as dead and is reported disconnected.
  std::chrono::milliseconds idle{30000};
  // How long a connection must stay up, when the peer sends nothing, before it counts as made
  // (the connected routine); 0 counts it made at the upgrade.
  std::chrono::milliseconds settle{1000};
};

class WsClient {
 public:
  // messageType: 1 text, 2 binary. `payload` is the message's bytes as they came (a text
  // frame's UTF-8 repaired, see above), valid until the routine returns.
  using MessageRoutine = std::function<void(int messageType, std::string_view payload)>;
  using EventRoutine = std::function<void()>;
  // A line about something the link noticed and handled (a repaired frame); English text.
  using NoticeRoutine = std::function<void(std::string_view note)>;

  // A usable, unconnected client (status -1) on a network loop of its own.
  WsClient();
  // The same on `loop`, which must outlive the client.
  explicit WsClient(NetworkLoop& loop);
  // Ends the connection cleanly (closing handshake, bounded by a time-out), drops events not yet
  // delivered, waits for a running routine to return and for the client's work on the loop to
  // end.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sets the routines run on the delivery thread; an empty routine means "nothing to do". Call
  // before Connect; a later call replaces them for events delivered afterwards. The connected
  // routine runs once a connection has proven itself (see the top of this file), before the
  // routine of its first message; the disconnected routine only after a connected one.
  void Init(MessageRoutine onMessage, EventRoutine onConnected, EventRoutine onConnectFailed,
            EventRoutine onDisconnected);

  // Sets the notice routine, run on the delivery thread in order with the other routines.
  void setNoticeRoutine(NoticeRoutine onNotice);

  // With `on`, a message whose routine would find the delivery thread idle with nothing queued
  // runs its routine on the network thread at once, one hand-off less per message on a quiet
  // link; as soon as anything waits, messages queue for the delivery thread as before. The
  // routines still run one at a time, in order. For a message routine that never blocks and
  // never waits for this client's network thread. Call before Connect.
  void setInlineDelivery(bool on);
  // How long the delivery thread waits for an event before it ends (10 s); for tests.
  void setDeliveryIdleExit(std::chrono::milliseconds idle);

  // The pairs of `headers` go, in order, with the upgrade request of every later Connect; each
  // call replaces the headers of the previous one.
  void SetRequestHeaders(const HeaderMap& headers);

  // Starts a connection to a "ws://" or "wss://" URL (host, optional port, path and query) and
  // returns at once: the status becomes 0, then 1 at the upgrade and the connected routine once
  // the connection has proven itself, or -1 with the connect-failed routine. Returns false
  // without touching the live connection when one is connecting or connected, or after
  // stopReading(); returns false with status -1 and the connect-failed routine when the URL
  // cannot be used. `blocking` is accepted and ignored: Connect never waits.
  bool Connect(const std::string& url, bool blocking = false);

  // Connects to `url` now and again after every failed attempt and every end of a connection,
  // until the client is destroyed: at once after a healthy connection, otherwise after the
  // pauses of ReconnectBackoff (links/reconnect_backoff.h). The routines run for each attempt
  // as for Connect. A call while a connection is being made or up only sets the URL of the
  // attempts that follow.
  void keepConnected(const std::string& url);

  // Inside the connect-failed or disconnected routine: why that attempt failed or that
  // connection ended. Elsewhere: the most recent failure (empty before the first).
  WsFailure lastFailure() const;

  // -1 not connected, 0 connecting, 1 connected.
  int GetConnectStatus() const;

  // Converts local text to UTF-8 and queues it as one text frame. Safe from any thread at once;
  // frames never interleave and go out in the order of the calls. Never waits for the network
  // or for a routine. False when no connection is up or its write queue is full (the text is
  // dropped; a full queue ends the connection).
  bool SendTextTo(std::string_view localText);

  // Like SendTextTo, for a frame that must survive outages: when no connection takes it, or the
  // connection ends before writing it, it waits among the kept frames and goes out on the next
  // connection, in order with the other kept frames, after the greeting and before any frame
  // sent later. A frame the peer may have been reading when its connection broke is sent again.
  // False only when the kept frames are off (KeptFrameLimits::maxFrames 0) and no connection
  // took it.
  bool sendKeptText(std::string_view localText);
  // sendKeptText for a text already converted to UTF-8 (a hub's event, converted once for all
  // its sessions).
  bool sendKeptWire(std::string_view utf8);
  // sendKeptWire for a frame of a run that the caller ends with wakeHeldWriter(): a frame that
  // finds the writer idle waits in the queue, unwritten, so that the run's frames go out
  // together, in one write where they fit, for one wake-up of the network thread. The writer
  // wakes anyway once 32 frames or 64 KiB are held, and a frame sent any other way, or the
  // writer already busy, takes the held ones along. Whoever holds must call wakeHeldWriter()
  // at the run's end: nothing else ends the wait (a close still writes them). Order with the
  // other frames is as for sendKeptWire.
  bool sendHeldWire(std::string_view utf8);
  // The writer takes the frames held by sendHeldWire now; nothing when none is held. Any
  // thread.
  void wakeHeldWriter();

  // Sets routines run on the delivery thread around each run of messages it takes from the
  // queue together: `begin` before the run's first message routine, `end` after its last. A run
  // ends at the end of the batch taken, before a routine of any other event, and when a stop
  // drops the rest of the batch: `end` follows every `begin`, once. A message run inline on the
  // network thread (setInlineDelivery) runs without them. So the message routine can hold its
  // sends for the run (sendHeldWire on another client, woken in `end`). Empty: nothing to do.
  void setBatchRoutines(EventRoutine begin, EventRoutine end);

  // The routine that makes the first frame of every connection (local text), run on the network
  // thread the moment the upgrade succeeds; nothing goes out before it. Empty: no greeting.
  void setGreeting(std::function<std::string()> makeLocalText);

  // Replaces the bounds of the kept frames (the defaults of KeptFrameLimits).
  void setKeptFrameLimits(const KeptFrameLimits& limits);
  // Where the frames of sendKeptText and sendKeptWire are counted (handed to a connection,
  // kept, dropped: see EventCounters); the client shares them with their owner. Null: nowhere.
  void setEventCounters(std::shared_ptr<EventCounters> counters);
  // Inside the connected routine: what became of the kept frames since the last connection
  // that was made (for its log line). Elsewhere: the report of the most recent connection.
  KeptFrameReport lastKeptReport() const;
  // Frames kept right now (waiting for a connection or for room in its queue).
  size_t keptFrameCount() const;

  // Stops connecting (keepConnected ends too) and ends the connection with a closing handshake
  // that may take at most `limit`, whatever the peer does; returns at once. The frames queued
  // and the kept frames go out before the close frame as far as the limit allows; frames sent
  // from now on are not written (kept ones stay kept). The routines still run for the end. The
  // destructor does the same with the handshake time-out when this was not called.
  void close(std::chrono::milliseconds limit);

  // The first step of a stop that loses nothing it has taken: from now on no message from the
  // peer is taken (the one being read when this is called is dropped if it completes later) and
  // no connection is made; the connection stays up, and sends go on. Returns at once.
  void stopReading();
  // Waits until every message taken so far has run through the message routine; false when
  // `deadline` comes first. Any thread but the delivery thread.
  bool waitForDelivery(std::chrono::steady_clock::time_point deadline);
  // Messages taken from the peer since the client was made, and how many of them have run
  // through the message routine.
  uint64_t messagesTaken() const;
  uint64_t messagesHandled() const;
  // Waits until no connection is being made or up (after close(), within its limit); false when
  // `deadline` comes first. keptFrameCount() then says what was never written. Any thread but
  // the delivery thread.
  bool waitUntilEnded(std::chrono::steady_clock::time_point deadline);

  // Replaces the time-outs (the defaults of WsTimeouts) for later Connects.
  void setTimeouts(const WsTimeouts& timeouts);
  // Replaces the size limits (the defaults of WsLimits) for later Connects.
  void setLimits(const WsLimits& limits);

  // Adds a PEM certificate (or several) to the certificates trusted for "wss://", beside the
  // system's trust store. Call before Connect. False when `pem` holds no usable certificate.
  bool addTrustedCertificate(std::string_view pem);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_WS_CLIENT_H_

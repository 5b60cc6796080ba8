// KeptFrames: the frames a link keeps while it cannot write them (no connection, or a connection
// that is behind), oldest first, bounded by count, bytes and age.
//
// A client keeps what must not be lost here while its peer is away and hands it to the next
// connection in order, right after the connection's greeting, before any new frame. When the
// buffer is full the oldest frames go; frames older than the age limit when they are taken go
// too. Both losses are counted for the link's log, once per outage.
//
// A plain value: the caller gives the time and holds the lock (WsClient keeps one per client
// under its send mutex). The session's EventCounters, when given, learn of every frame kept,
// handed on (take) and dropped; they are atomics, read without that lock.
#ifndef BRIDGE_LINKS_KEPT_FRAMES_H_
#define BRIDGE_LINKS_KEPT_FRAMES_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "core/bridge_stats.h"

namespace bridge {

struct KeptFrameLimits {
  size_t maxFrames = 10000;  // 0: nothing is kept
  size_t maxBytes = size_t{64} << 20;
  std::chrono::seconds maxAge{300};  // 0: no age limit
};

// What became of the kept frames between two connections.
struct KeptFrameReport {
  size_t waiting = 0;         // frames kept when the connection came, handed to it in order
  size_t droppedForRoom = 0;  // the oldest, dropped because the buffer was full
  size_t droppedForAge = 0;   // older than maxAge when the connection came
};

class KeptFrames {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    std::string bytes;
    Clock::time_point since;  // when the link was first asked to send it
  };

  void setLimits(const KeptFrameLimits& limits);
  // Where kept, taken and dropped frames are counted; nullptr: nowhere. Must outlive this.
  void setCounters(EventCounters* counters) { counters_ = counters; }
  bool enabled() const { return limits_.maxFrames > 0; }
  bool empty() const { return frames_.empty(); }
  size_t size() const { return frames_.size(); }
  size_t bytes() const { return bytes_; }

  // Keeps a frame behind the others, dropping the oldest while over the limits. False when
  // nothing is kept (maxFrames 0); the frame then counts as dropped.
  bool keep(Frame frame);

  // Puts frames a connection had taken but not written back in front, in their order: they are
  // older than every frame kept since. The oldest go when that is over the limits. They were
  // counted kept or forwarded already and are not counted kept again.
  void putBack(std::vector<Frame> frames);

  // Drops the frames older than maxAge at `now` and returns the report since the last call,
  // which starts a new one.
  KeptFrameReport expireAndReport(Clock::time_point now);

  // Takes frames from the front while their bytes stay within `room` (always at least one when
  // any is kept), dropping (and counting) those older than maxAge at `now` on the way.
  std::vector<Frame> take(size_t room, Clock::time_point now);

 private:
  static size_t costOf(const Frame& frame);
  bool expired(const Frame& frame, Clock::time_point now) const;
  void dropOldestWhileOver();
  void count(std::atomic<uint64_t> EventCounters::*field, size_t n = 1) {
    if (counters_ != nullptr && n > 0) (counters_->*field).fetch_add(n, std::memory_order_relaxed);
  }

  KeptFrameLimits limits_;
  std::deque<Frame> frames_;
  size_t bytes_ = 0;  // costOf over frames_
  size_t droppedForRoom_ = 0;
  size_t droppedForAge_ = 0;
  EventCounters* counters_ = nullptr;
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_KEPT_FRAMES_H_

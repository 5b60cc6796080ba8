#include "links/kept_frames.h"

#include <utility>

namespace bridge {
namespace {

// Each kept frame costs its bytes and its bookkeeping.
constexpr size_t kFrameOverhead = 64;

}  // namespace

size_t KeptFrames::costOf(const Frame& frame) { return frame.bytes.size() + kFrameOverhead; }

void KeptFrames::setLimits(const KeptFrameLimits& limits) {
  limits_ = limits;
  dropOldestWhileOver();
}

bool KeptFrames::expired(const Frame& frame, Clock::time_point now) const {
  return limits_.maxAge.count() > 0 && now - frame.since > limits_.maxAge;
}

void KeptFrames::dropOldestWhileOver() {
  while (!frames_.empty() && (frames_.size() > limits_.maxFrames || bytes_ > limits_.maxBytes)) {
    bytes_ -= costOf(frames_.front());
    frames_.pop_front();
    ++droppedForRoom_;
    count(&EventCounters::dropped);
  }
}

bool KeptFrames::keep(Frame frame) {
  if (!enabled()) {
    count(&EventCounters::dropped);
    return false;
  }
  count(&EventCounters::kept);
  bytes_ += costOf(frame);
  frames_.push_back(std::move(frame));
  dropOldestWhileOver();
  return true;
}

void KeptFrames::putBack(std::vector<Frame> frames) {
  if (!enabled()) {
    count(&EventCounters::dropped, frames.size());
    return;
  }
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    bytes_ += costOf(*it);
    frames_.push_front(std::move(*it));
  }
  dropOldestWhileOver();
}

KeptFrameReport KeptFrames::expireAndReport(Clock::time_point now) {
  std::deque<Frame> young;
  for (Frame& frame : frames_) {
    if (expired(frame, now)) {
      bytes_ -= costOf(frame);
      ++droppedForAge_;
      count(&EventCounters::dropped);
    } else {
      young.push_back(std::move(frame));
    }
  }
  frames_.swap(young);
  KeptFrameReport report{frames_.size(), droppedForRoom_, droppedForAge_};
  droppedForRoom_ = 0;
  droppedForAge_ = 0;
  return report;
}

std::vector<KeptFrames::Frame> KeptFrames::take(size_t room, Clock::time_point now) {
  std::vector<Frame> taken;
  size_t takenBytes = 0;
  while (!frames_.empty()) {
    Frame& front = frames_.front();
    const size_t cost = costOf(front);
    if (expired(front, now)) {
      bytes_ -= cost;
      ++droppedForAge_;
      count(&EventCounters::dropped);
      frames_.pop_front();
      continue;
    }
    if (!taken.empty() && takenBytes + cost > room) break;
    takenBytes += cost;
    bytes_ -= cost;
    taken.push_back(std::move(front));
    frames_.pop_front();
  }
  count(&EventCounters::forwarded, taken.size());
  return taken;
}

}  // namespace bridge

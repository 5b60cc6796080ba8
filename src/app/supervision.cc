#include "app/supervision.h"

#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/encoding.h"
#include "core/enums.h"
#include "links/network_loop.h"
#include "onebot/meta_events.h"

namespace bridge {
namespace {

namespace net = boost::asio;

constexpr int kTickMilliseconds = 5000;
constexpr int32_t kTicksPerBlock = 120;  // 120 × 5 s = ten minutes
constexpr int32_t kMaxBlocks = 72;       // up to twelve hours between attempts

// Source literals are UTF-8; the bridge's texts are code page 936.
std::string local(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

std::string signInDoneLine(std::string_view group) {
  return local("[自动签到]在[") + std::string(group) + local("]执行了签到");
}

bool hasHardwareRandom() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 30)) != 0;
}

__attribute__((target("rdrnd"))) bool hardwareRandom(uint32_t* value) {
  unsigned int drawn = 0;
  // The instruction may come back empty-handed under load; a few retries are the usual advice.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (_rdrand32_step(&drawn) != 0) {
      *value = drawn;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string signInScheduleLine(int32_t blocks, std::string_view group) {
  return local("[自动签到]将在") + std::to_string(static_cast<int64_t>(blocks) * 10) +
         local("分钟后在[") + std::string(group) + local("]执行签到");
}

TickAction supervisionTick(const SupervisionSeam& seam, int oneBotStatus, int opqStatus) {
  if (oneBotStatus == kLinkConnected) {
    const bool online =
        opqStatus == kLinkConnected && (!seam.accountOnline || seam.accountOnline());
    seam.sendToOneBot(heartbeatText(seam.botQq, seam.timestamp(), online, online));
    return TickAction::kHeartbeat;
  }
  return TickAction::kNothing;
}

void startSchedule(const SupervisionSeam& seam, SupervisionCounters& counters) {
  if (seam.signInGroup.empty()) return;
  counters.signInBlocks = seam.random(1, kMaxBlocks);
  seam.log(signInScheduleLine(counters.signInBlocks, seam.signInGroup));
}

std::string heartbeatRound(const SupervisionSeam& seam) {
  const int oneBot = seam.oneBotStatus();
  const int opq = seam.opqStatus();
  std::string day = seam.today();
  supervisionTick(seam, oneBot, opq);
  return day;
}

void advanceSchedule(const SupervisionSeam& seam, SupervisionCounters& counters,
                     const std::string& day) {
  if (seam.signInGroup.empty()) return;
  ++counters.signInTicks;
  if (counters.signInTicks % kTicksPerBlock != 0) return;
  if (counters.signInBlocks <= 0) {
    if (counters.lastSignInDate == day) {
      // Already signed in today: only a new schedule, starting somewhere inside a block.
      counters.signInBlocks = seam.random(1, kMaxBlocks);
      counters.signInTicks = seam.random(1, kTicksPerBlock);
    } else {
      seam.sendSignIn(seam.signInGroup);
      counters.signInBlocks = seam.random(1, kMaxBlocks);
      counters.signInTicks = 0;
      seam.log(signInDoneLine(seam.signInGroup));
      counters.lastSignInDate = seam.today();
    }
  }
  --counters.signInBlocks;
  seam.log(signInScheduleLine(counters.signInBlocks, seam.signInGroup));
}

void supervisionLoop(int32_t /*interval*/, const SupervisionSeam& seam,
                     SupervisionCounters& counters) {
  startSchedule(seam, counters);
  while (seam.keepRunning()) {
    const std::string day = heartbeatRound(seam);
    seam.wait(kTickMilliseconds);
    advanceSchedule(seam, counters, day);
  }
}

int32_t randomFromCounter(uint32_t t, int32_t lo, int32_t hi) {
  const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u;
  const uint32_t mixed = ((t * 214013u + 2531011u) >> 16) & 0x7FFFu;
  return static_cast<int32_t>(static_cast<uint32_t>(lo) + (span == 0 ? mixed : mixed % span));
}

int32_t randomBetween(int32_t lo, int32_t hi) {
  static const bool hardware = hasHardwareRandom();
  uint32_t drawn = 0;
  if (hardware && hardwareRandom(&drawn)) {
    const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u;
    return static_cast<int32_t>(static_cast<uint32_t>(lo) + (span == 0 ? drawn : drawn % span));
  }
  return randomFromCounter(static_cast<uint32_t>(__rdtsc()), lo, hi);
}

std::string localDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Everything of the timer lives in its strand, but `life`, whose last share ends with the last
// handler: stop() waits for that.
struct Supervision::Timer {
  Timer(SupervisionSeam seamIn, NetworkLoop& loop, std::chrono::milliseconds every)
      : seam(std::move(seamIn)),
        interval(every),
        strand(net::make_strand(loop.context())),
        timer(strand) {
    life = std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> lock(lifeMutex);
      lifeEnded = true;
      lifeGone.notify_all();
    });
  }

  // On the strand: the heartbeat, then the pause on the timer. `hold` is a share of `life`,
  // handed on from handler to handler.
  void round(std::shared_ptr<void> hold) {
    day = heartbeatRound(seam);
    timer.expires_after(interval);
    timer.async_wait([this, hold = std::move(hold)](boost::system::error_code ec) mutable {
      if (ec || stopped) return;
      advanceSchedule(seam, counters, day);
      round(std::move(hold));
    });
  }

  SupervisionSeam seam;
  const std::chrono::milliseconds interval;
  net::strand<net::io_context::executor_type> strand;
  // The strand only:
  net::steady_timer timer;
  SupervisionCounters counters;
  std::string day;  // seam.today() at the start of the round that waits
  bool started = false;
  bool stopped = false;

  std::mutex mutex;
  std::shared_ptr<void> life;  // guarded by mutex until stop() lets go of it
  bool stopCalled = false;     // guarded by mutex
  std::mutex lifeMutex;
  std::condition_variable lifeGone;
  bool lifeEnded = false;  // guarded by lifeMutex
};

Supervision::Supervision(SupervisionSeam seam, NetworkLoop& loop,
                         std::chrono::milliseconds interval)
    : timer_(std::make_unique<Timer>(std::move(seam), loop, interval)) {}

Supervision::~Supervision() { stop(); }

void Supervision::start() {
  Timer* timer = timer_.get();
  std::lock_guard<std::mutex> lock(timer->mutex);
  if (timer->stopCalled) return;
  net::post(timer->strand, [timer, hold = timer->life]() mutable {
    if (timer->started || timer->stopped) return;
    timer->started = true;
    startSchedule(timer->seam, timer->counters);
    timer->round(std::move(hold));
  });
}

void Supervision::stop() {
  Timer* timer = timer_.get();
  std::shared_ptr<void> life;
  {
    std::lock_guard<std::mutex> lock(timer->mutex);
    if (timer->stopCalled) return;
    timer->stopCalled = true;
    life = std::move(timer->life);
  }
  net::post(timer->strand, [timer, hold = life] {
    timer->stopped = true;
    timer->timer.cancel();
  });
  life.reset();
  std::unique_lock<std::mutex> lock(timer->lifeMutex);
  timer->lifeGone.wait(lock, [timer] { return timer->lifeEnded; });
}

}  // namespace bridge

#include "app/supervision.h"

#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/enums.h"
#include "core/threads.h"
#include "onebot/meta_events.h"

namespace bridge {
namespace {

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

void supervisionLoop(int32_t /*interval*/, const SupervisionSeam& seam,
                     SupervisionCounters& counters) {
  const bool signInOn = !seam.signInGroup.empty();
  if (signInOn) {
    counters.signInBlocks = seam.random(1, kMaxBlocks);
    seam.log(signInScheduleLine(counters.signInBlocks, seam.signInGroup));
  }
  while (seam.keepRunning()) {
    const int oneBot = seam.oneBotStatus();
    const int opq = seam.opqStatus();
    const std::string day = seam.today();
    supervisionTick(seam, oneBot, opq);
    seam.wait(kTickMilliseconds);

    if (!signInOn) continue;
    ++counters.signInTicks;
    if (counters.signInTicks % kTicksPerBlock != 0) continue;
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

Supervision::Supervision(SupervisionSeam seam) : seam_(std::move(seam)) {
  seam_.keepRunning = [this] { return !stopRequested_.load(); };
  seam_.wait = [this](int milliseconds) { wait(milliseconds); };
}

Supervision::~Supervision() { stop(); }

void Supervision::wait(int milliseconds) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  waitWake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                     [this] { return stopRequested_.load(); });
}

void Supervision::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The loop only ends through stop(), so a joinable thread is a running loop.
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([this] {
    threads::nameThisThread(threads::kSupervision);
    supervisionLoop(kTickMilliseconds, seam_, counters_);
  });
}

void Supervision::stop() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    loop = std::move(thread_);
  }
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    stopRequested_ = true;
  }
  waitWake_.notify_all();
  if (loop.joinable()) loop.join();
}

}  // namespace bridge

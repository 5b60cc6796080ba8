#include "links/supervision.h"

#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/bridge_settings.h"
#include "core/console_log.h"
#include "core/encoding.h"
#include "json/text_templates.h"
#include "links/bridge_links.h"
#include "links/onebot_events.h"
#include "links/ws_client.h"
#include "store/account_state.h"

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

// The process's one loop and its schedule.
std::mutex g_loopMutex;
std::thread g_loopThread;   // guarded by g_loopMutex
bool g_loopClosed = false;  // guarded by g_loopMutex: set by stopSupervision, never cleared
std::function<void(std::string_view)> g_signInRoutine;  // guarded by g_loopMutex
std::function<bool()> g_heartbeatDue;                   // guarded by g_loopMutex
std::function<void(std::string_view)> g_heartbeatSend;  // guarded by g_loopMutex
std::atomic<bool> g_stopRequested{false};

std::mutex g_waitMutex;
std::condition_variable g_waitWake;  // notified by stopSupervision

SupervisionCounters& processCounters() {
  static SupervisionCounters counters;
  return counters;
}

}  // namespace

std::string heartbeatText(std::string_view botQq, int32_t time, bool online, bool good) {
  std::string text =
      "{`interval`:5000,`meta_event_type`:`heartbeat`,`post_type`:`meta_event`,`self_id`:";
  text += botQq;
  text += ",`status`:{`online`:";
  text += online ? "true" : "false";
  text += ",`good`:";
  text += good ? "true" : "false";
  text += "},`time`:";
  text += std::to_string(time);
  text += "}";
  return quoteTemplate(text);
}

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

void waitMilliseconds(int milliseconds) {
  std::unique_lock<std::mutex> lock(g_waitMutex);
  g_waitWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [] { return g_stopRequested.load(); });
}

std::string localDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

SupervisionSeam processSupervisionSeam() {
  const BridgeSettings& settings = bridgeSettings();
  SupervisionSeam seam;
  seam.botQq = settings.botQq;
  seam.signInGroup = settings.signInGroup;
  seam.keepRunning = [] { return !g_stopRequested.load(); };
  seam.today = localDateText;
  seam.timestamp = currentTimestamp;
  seam.wait = waitMilliseconds;
  seam.random = randomBetween;
  seam.log = [](std::string_view line) { consoleLog(line); };
  seam.oneBotStatus = [] { return oneBotLink().GetConnectStatus(); };
  seam.opqStatus = [] { return opqLink().GetConnectStatus(); };
  seam.accountOnline = [] { return accountState().online(); };
  seam.sendToOneBot = [](std::string_view text) { oneBotLink().SendTextTo(text); };
  {
    std::lock_guard<std::mutex> lock(g_loopMutex);
    if (g_heartbeatDue && g_heartbeatSend) {
      seam.oneBotStatus = [due = g_heartbeatDue] { return due() ? 1 : -1; };
      seam.sendToOneBot = g_heartbeatSend;
    }
  }
  seam.sendSignIn = [](std::string_view groupId) {
    std::function<void(std::string_view)> routine;
    {
      std::lock_guard<std::mutex> lock(g_loopMutex);
      routine = g_signInRoutine;
    }
    if (routine) routine(groupId);
  };
  return seam;
}

void setHeartbeatRoutines(std::function<bool()> due, std::function<void(std::string_view)> send) {
  std::lock_guard<std::mutex> lock(g_loopMutex);
  g_heartbeatDue = std::move(due);
  g_heartbeatSend = std::move(send);
}

void setSignInRoutine(std::function<void(std::string_view groupId)> routine) {
  std::lock_guard<std::mutex> lock(g_loopMutex);
  g_signInRoutine = std::move(routine);
}

void startSupervision() {
  std::lock_guard<std::mutex> lock(g_loopMutex);
  // The loop only ends through stopSupervision, so a joinable thread is a running loop.
  if (g_loopClosed || g_loopThread.joinable()) return;
  g_loopThread = std::thread([] {
    const SupervisionSeam seam = processSupervisionSeam();
    supervisionLoop(kTickMilliseconds, seam, processCounters());
  });
}

void onOpqConnectFailed() { startSupervision(); }

void stopSupervision() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(g_loopMutex);
    g_loopClosed = true;
    loop = std::move(g_loopThread);
  }
  {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    g_stopRequested = true;
  }
  g_waitWake.notify_all();
  if (loop.joinable()) loop.join();
}

}  // namespace bridge

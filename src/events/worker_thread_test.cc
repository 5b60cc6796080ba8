#include "events/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or 30 s pass (a safety net, not a timing).
template <class Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A pool at rest holds no thread; tasks start workers up to its size, and workers that wait
// past their idle time end; a pool of one runs its tasks one at a time, in order, also across
// a worker that ended and one started after it.
TEST(WorkerPoolTest, StartsWorkersOnDemandAndLetsIdleOnesEnd) {
  WorkerThread one("test-one", 20ms);
  EXPECT_EQ(one.liveWorkers(), 0u);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto task = [&](int i) {
    return [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
    };
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(one.post(task(i)));
  EXPECT_LE(one.liveWorkers(), 1u);
  ASSERT_TRUE(eventually([&] { return one.liveWorkers() == 0; }));
  for (int i = 100; i < 200; ++i) ASSERT_TRUE(one.post(task(i)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 200;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);

  // Tasks that block each take a worker, up to the pool's size.
  WorkerPool pool("test-pool", 3, 20ms);
  std::mutex gateMu;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(gateMu);
      gate.wait(lock, [&] { return open; });
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return pool.liveWorkers() == 3; }));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  ASSERT_TRUE(eventually([&] { return pool.liveWorkers() == 0; }));
  pool.stop();
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
}  // namespace bridge

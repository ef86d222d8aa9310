// The host layer's thread team: every index once, shares that never run
// side by side under one thread number, nested and concurrent callers,
// regions back to back with the workers awake and asleep, idle workers
// that go to sleep, and a process that ends with its workers idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/host/thread_pool.h"

namespace {

// Restores the spin time a test changes.
struct spin_for_test {
  long long was;
  explicit spin_for_test(long long us) : was(brx_pool_spin_us(us)) {}
  ~spin_for_test() { brx_pool_spin_us(was); }
};

// Runs one region over `count` indices, counting the visits of each index
// and noting which system thread ran each thread number.
struct visit_log {
  std::unique_ptr<std::atomic<int>[]> visits;
  std::atomic<int> bad_thread{0};
  std::vector<std::thread::id> owner;
  std::atomic<int> owner_clash{0};
  explicit visit_log(long long count, int threads)
      : visits(new std::atomic<int>[(size_t)(count > 0 ? count : 1)]()),
        owner((size_t)(threads > 0 ? threads : 1)) {}
};

void run_logged(visit_log& log, long long count, int threads) {
  const int most = (int)(count < threads ? count : threads);
  auto body = [&](long long i, int thread) {
    log.visits[(size_t)i].fetch_add(1);
    if (thread < 0 || thread >= (most > 0 ? most : 1)) {
      log.bad_thread.fetch_add(1);
      return;
    }
    // One system thread per thread number within a region; written by
    // that thread only, so a clash means two threads shared a number.
    std::thread::id& o = log.owner[(size_t)thread];
    if (o == std::thread::id()) o = std::this_thread::get_id();
    if (o != std::this_thread::get_id()) log.owner_clash.fetch_add(1);
  };
  brx_pool_for(count, threads, body);
}

}  // namespace

TEST(HostPool, EveryIndexRunsOnceUnderThreadNumbersOfItsOwn) {
  struct row {
    long long count;
    int threads;
  } rows[] = {{0, 8},    {1, 8},     {5, 8},      {7, 7},       {1000, 1},
              {1000, 3}, {10007, 8}, {100000, 16}, {64, 0},      {3, -2}};
  for (const row& r : rows) {
    visit_log log(r.count, r.threads);
    run_logged(log, r.count, r.threads);
    int wrong = 0;
    for (long long i = 0; i < r.count; ++i) wrong += log.visits[(size_t)i].load() != 1;
    EXPECT_EQ(0, wrong) << r.count << " indices on " << r.threads << " threads";
    EXPECT_EQ(0, log.bad_thread.load()) << r.count << " indices on " << r.threads;
    EXPECT_EQ(0, log.owner_clash.load()) << r.count << " indices on " << r.threads;
  }
}

TEST(HostPool, OneThreadOrOneIndexRunsOnTheCaller) {
  const std::thread::id me = std::this_thread::get_id();
  struct row {
    long long count;
    int threads;
  } rows[] = {{100, 1}, {1, 8}};
  for (const row& r : rows) {
    std::atomic<int> elsewhere{0}, runs{0};
    auto body = [&](long long, int thread) {
      runs.fetch_add(1);
      if (std::this_thread::get_id() != me || thread != 0) elsewhere.fetch_add(1);
    };
    brx_pool_for(r.count, r.threads, body);
    EXPECT_EQ(r.count, runs.load());
    EXPECT_EQ(0, elsewhere.load()) << r.count << " indices on " << r.threads << " threads";
  }
}

TEST(HostPool, ARegionInsideAShareRunsWhollyOnThatThread) {
  const int outer = 8, inner = 100;
  std::unique_ptr<std::atomic<int>[]> visits(new std::atomic<int>[outer * inner]());
  std::atomic<int> moved{0}, renumbered{0};
  auto body = [&](long long o, int thread) {
    const std::thread::id here = std::this_thread::get_id();
    auto nested = [&](long long i, int inner_thread) {
      visits[(size_t)(o * inner + i)].fetch_add(1);
      if (std::this_thread::get_id() != here) moved.fetch_add(1);
      if (inner_thread != thread) renumbered.fetch_add(1);
    };
    brx_pool_for(inner, 8, nested);
  };
  brx_pool_for(outer, 8, body);
  int wrong = 0;
  for (int i = 0; i < outer * inner; ++i) wrong += visits[(size_t)i].load() != 1;
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(0, moved.load());
  EXPECT_EQ(0, renumbered.load());
}

TEST(HostPool, CallersOnTwoThreadsAtOnceBothGetEveryIndex) {
  const int regions = 2000, count = 64;
  auto caller = [&](std::atomic<long long>* total) {
    for (int r = 0; r < regions; ++r) {
      auto body = [&](long long i, int) { total->fetch_add(i + 1); };
      brx_pool_for(count, 4, body);
    }
  };
  std::atomic<long long> a{0}, b{0};
  std::thread other(caller, &b);
  caller(&a);
  other.join();
  const long long want = (long long)regions * count * (count + 1) / 2;
  EXPECT_EQ(want, a.load());
  EXPECT_EQ(want, b.load());
}

// Each region reads what the one before it wrote, on other threads: a
// region that returns before all its shares are done, a share run twice or
// skipped, or a missed wake (a hang) shows here. The team does not grow.
TEST(HostPool, RegionsBackToBackWithWorkersSpinningOrAsleep) {
  struct row {
    long long spin_us;
    int regions;
    int pause_us;  // between regions, longer than the spin: the workers sleep
  } rows[] = {{1000, 20000, 0}, {0, 20000, 0}, {50, 200, 300}};
  const int count = 8;
  for (const row& r : rows) {
    spin_for_test spin(r.spin_us);
    std::vector<uint64_t> a(count), b(count), want(count);
    for (int i = 0; i < count; ++i) a[(size_t)i] = (uint64_t)i * 7919u;
    auto none = [](long long, int) {};
    brx_pool_for(count, count, none);
    const int workers = brx_pool_workers();
    int wrong = 0;
    for (int k = 0; k < r.regions; ++k) {
      std::vector<uint64_t>& src = k % 2 ? b : a;
      std::vector<uint64_t>& dst = k % 2 ? a : b;
      auto step = [&](long long i, int) {
        dst[(size_t)i] = src[(size_t)i] * 3u + src[(size_t)((i + 1) % count)] + (uint64_t)k;
      };
      brx_pool_for(count, count, step);
      for (int i = 0; i < count; ++i)
        want[(size_t)i] = src[(size_t)i] * 3u + src[(size_t)((i + 1) % count)] + (uint64_t)k;
      if (want != dst) ++wrong;
      if (r.pause_us) std::this_thread::sleep_for(std::chrono::microseconds(r.pause_us));
    }
    EXPECT_EQ(0, wrong) << "spin " << r.spin_us << " us";
    EXPECT_EQ(workers, brx_pool_workers()) << "spin " << r.spin_us << " us";
  }
}

TEST(HostPool, IdleWorkersStopSpinningAndSleep) {
  spin_for_test spin(2000);
  auto body = [](long long, int) {};
  brx_pool_for(1000, 8, body);
  const int workers = brx_pool_workers();
  ASSERT_GE(workers, 7);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (brx_pool_asleep() < workers && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(workers, brx_pool_asleep());
  // And they wake for the next region.
  std::atomic<int> runs{0};
  auto count_runs = [&](long long, int) { runs.fetch_add(1); };
  brx_pool_for(1000, 8, count_runs);
  EXPECT_EQ(1000, runs.load());
}

// The process ends while its workers wait, spinning or asleep.
TEST(HostPoolDeathTest, TheProcessEndsWithIdleWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row {
    long long spin_us;
    int linger_ms;
  } rows[] = {{100000, 0}, {0, 50}};
  for (const row& r : rows) {
    EXPECT_EXIT(
        {
          brx_pool_spin_us(r.spin_us);
          std::atomic<long long> sum{0};
          auto body = [&](long long i, int) { sum.fetch_add(i); };
          brx_pool_for(1000, 8, body);
          std::this_thread::sleep_for(std::chrono::milliseconds(r.linger_ms));
          std::exit(sum.load() == 999 * 1000 / 2 && brx_pool_workers() >= 7 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "")
        << "spin " << r.spin_us << " us";
  }
}

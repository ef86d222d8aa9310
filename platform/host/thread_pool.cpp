#include "platform/host/thread_pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/os/os.h"

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

long long initial_spin_us() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (policy && (std::strcmp(policy, "passive") == 0 || std::strcmp(policy, "PASSIVE") == 0))
    return 0;
  // Longer than the gaps between the regions of one iteration, short
  // against a checkpoint or a wait for a key.
  return 200;
}

std::atomic<long long> spin_us{initial_spin_us()};

// Past this the spinning thread gives its core away between looks: on a
// crowded machine the thread it waits for may want it.
constexpr long long BRX_POOL_YIELD_AFTER_US = 20;

// Spins until done() or the spin time is up; done()'s last answer.
template <class Done>
bool spin_until(Done done) {
  const long long limit = spin_us.load(std::memory_order_relaxed);
  if (limit <= 0) return done();
  const auto start = std::chrono::steady_clock::now();
  const auto yield_from = start + std::chrono::microseconds(BRX_POOL_YIELD_AFTER_US);
  const auto until = start + std::chrono::microseconds(limit);
  for (;;) {
    for (int i = 0; i < 128; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    if (now >= yield_from) std::this_thread::yield();
  }
}

// Most threads a region runs on; more are asked for rarely, and get this many.
constexpr int BRX_POOL_MAX_THREADS = 256;

// A worker's own wait word, on a cache line of its own: a region moves the
// words of the workers it needs only, so the others spin out and sleep.
struct alignas(64) worker_slot {
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> asleep{0};
};

struct team {
  worker_slot slots[BRX_POOL_MAX_THREADS];  // slot i: worker i; 0 is the caller's
  std::atomic<uint32_t> pending{0};         // workers yet to finish the region
  std::atomic<uint32_t> caller_asleep{0};
  std::atomic<bool> busy{false};  // a region is running
  std::atomic<int> workers{0};
  // The region, written before the workers' words move and read by them
  // until they count themselves off pending.
  brx_pool_share share = nullptr;
  void* ctx = nullptr;
  long long count = 0;
  int threads = 0;
};

// Never destroyed: idle workers sleep on it up to the end of the process.
team& the_team = *new team;

// The calling thread's number in the team: a worker's for good, the
// caller's during its region; -1 elsewhere.
thread_local int team_thread = -1;

void run_share(const team& t, int i) {
  const long long begin = t.count * i / t.threads, end = t.count * (i + 1) / t.threads;
  if (begin < end) t.share(t.ctx, begin, end, i);
}

void worker(int i, uint32_t seen) {
  team& t = the_team;
  worker_slot& slot = t.slots[i];
  team_thread = i;
  for (;;) {
    if (!spin_until([&] { return slot.generation.load(std::memory_order_acquire) != seen; })) {
      // Marked before the last look: the caller moves the word before it
      // reads the mark, so one of the two sees the other.
      slot.asleep.store(1);
      while (slot.generation.load() == seen) os_wait_word(&slot.generation, seen);
      slot.asleep.store(0);
    }
    seen = slot.generation.load(std::memory_order_acquire);
    run_share(t, i);
    // The same handshake with the caller, the other way round.
    if (t.pending.fetch_sub(1) == 1 && t.caller_asleep.load()) os_wake_word_all(&t.pending);
  }
}

// Starts workers up to `want`; fewer when the system refuses threads.
int grow(team& t, int want) {
  int have = t.workers.load();
  for (; have < want; ++have) {
    try {
      // Its word as it stands before the region that needs it moves it.
      std::thread(worker, have + 1, t.slots[have + 1].generation.load()).detach();
    } catch (const std::system_error&) {
      break;
    }
    t.workers.store(have + 1);
  }
  return have;
}

void wait_for_workers(team& t) {
  if (spin_until([&] { return t.pending.load(std::memory_order_acquire) == 0; })) return;
  t.caller_asleep.store(1);
  uint32_t left;
  while ((left = t.pending.load()) != 0) os_wait_word(&t.pending, left);
  t.caller_asleep.store(0);
}

}  // namespace

void brx_pool_run(long long count, int threads, brx_pool_share share, void* ctx) {
  if (count <= 0) return;
  team& t = the_team;
  if (threads > count) threads = (int)count;
  if (threads > BRX_POOL_MAX_THREADS) threads = BRX_POOL_MAX_THREADS;
  if (threads <= 1 || team_thread >= 0 || t.busy.exchange(true)) {
    share(ctx, 0, count, team_thread < 0 ? 0 : team_thread);
    return;
  }
  const int have = grow(t, threads - 1);
  const int helpers = have < threads - 1 ? have : threads - 1;
  t.share = share;
  t.ctx = ctx;
  t.count = count;
  t.threads = helpers + 1;
  t.pending.store((uint32_t)helpers);
  for (int i = 1; i <= helpers; ++i) {
    worker_slot& slot = t.slots[i];
    slot.generation.fetch_add(1);
    if (slot.asleep.load()) os_wake_word_all(&slot.generation);
  }

  team_thread = 0;
  run_share(t, 0);
  team_thread = -1;

  wait_for_workers(t);
  t.busy.store(false, std::memory_order_release);
}

long long brx_pool_spin_us(long long us) { return spin_us.exchange(us < 0 ? 0 : us); }

int brx_pool_workers() { return the_team.workers.load(); }

int brx_pool_asleep() {
  int asleep = 0;
  for (int i = 1; i <= the_team.workers.load(); ++i) asleep += (int)the_team.slots[i].asleep.load();
  return asleep;
}

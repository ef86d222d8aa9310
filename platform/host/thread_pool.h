// The host layer's own team of CPU threads, for the builds whose OpenMP
// runtime wakes its threads slowly (MinGW's sleeps in a semaphore between
// parallel regions; under wine every such wake is a round trip to the wine
// server). Idle workers spin a short while on a generation counter, which
// catches the back-to-back regions of an iteration, and then sleep on it.
#pragma once

// Whether the kernel launches and the FFTs run on this team instead of
// OpenMP's: on Windows only; Linux's OpenMP runtime spins between regions
// already.
#ifdef _WIN32
#define BRX_HOST_OWN_POOL 1
#else
#define BRX_HOST_OWN_POOL 0
#endif

// Runs a share [begin, end) of the indices on the team's thread `thread`.
typedef void (*brx_pool_share)(void* ctx, long long begin, long long end, int thread);

// Splits 0 .. count - 1 into min(threads, count) contiguous shares, the
// first on the caller, and returns when all have run. From inside a share,
// or while another thread runs a region, it runs the whole range on the
// caller, with the caller's thread number. Workers start on first need and
// live for the process.
void brx_pool_run(long long count, int threads, brx_pool_share share, void* ctx);

// Runs body(ctx, i) for i in 0 .. count - 1 on up to `threads` threads.
template <class F>
void brx_pool_for(long long count, int threads, F& body) {
  brx_pool_run(
      count, threads,
      [](void* c, long long begin, long long end, int thread) {
        for (long long i = begin; i < end; ++i) (*static_cast<F*>(c))(i, thread);
      },
      &body);
}

// How long an idle worker spins before it sleeps, in microseconds; the
// previous value. OMP_WAIT_POLICY=passive sets 0 at start, as it does for
// OpenMP's threads.
long long brx_pool_spin_us(long long us);

// Workers started so far, and those of them asleep now.
int brx_pool_workers();
int brx_pool_asleep();

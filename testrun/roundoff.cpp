// Careful round-off test: the first 1000 iterations of a fresh test, every
// one measured, decide whether the FFT length is long enough.
#include <cstdio>
#include <cstdlib>

#include "app/settings.h"
#include "engine/engine.h"
#include "testrun/testrun.h"

namespace {

// The messages and the average below write 1000, 0.35 and 0.25 out as literals, so changing one of
// these limits means changing those too.
constexpr int CAREFUL_ITERATIONS = 1000;
constexpr int CAREFUL_LINE_INTERVAL = 100;
constexpr double CAREFUL_MAX_ERROR = 0.35;
constexpr float CAREFUL_MAX_AVERAGE = 0.25f;

// Shared exit when the length proves too short: selects the next table entry, and the 1 returned
// tells the caller to restart.
int give_up_length(int32_t saved_error_iterations) {
  fft_req++;
  settings.ErrorIterations = saved_error_iterations;
  return 1;
}

}  // namespace

// Returns 0 on success, 1 for a longer FFT, or CAREFUL_DEVICE_FAILURE. *j and *offset are written
// only on success, so the other results leave the caller's starting point intact.
int careful_roundoff_test(int p, int n, int* j, int* offset) {
  const int32_t saved_error_iterations = settings.ErrorIterations;
  int shift = *offset;
  float maxerr = 0.0f;

  std::printf("Running careful round off test for %d iterations.\n", CAREFUL_ITERATIONS);
  std::printf("If average error > 0.25, or maximum error > 0.35,\n");
  std::printf("the test will restart with a longer FFT.\n");
  std::fflush(nullptr);

  // Asks for an error check at every iteration; each return below has to put the saved value back.
  settings.ErrorIterations = 1;
  float sum = 0.0f, block_max = 0.0f, overall_max = 0.0f;
  for (int i = 0; i < CAREFUL_ITERATIONS && *j + i <= p - 2; i++) {
    int flags = i < CAREFUL_ITERATIONS - 1 ? 2 : 1;
    float e = driver_iteration(p, n, *j + i, &shift, &maxerr, flags);
    // A negative value signals failure, not an error size, so it must be caught before it enters
    // the sum and the maxima.
    if (e < 0.0f) {
      settings.ErrorIterations = saved_error_iterations;
      return CAREFUL_DEVICE_FAILURE;
    }
    if (e > maxerr) maxerr = e;
    if (e > block_max) block_max = e;
    if (e > overall_max) overall_max = e;
    sum += e;
    reset_err(&maxerr, 0.0f);
    if (double(e) > CAREFUL_MAX_ERROR) {
      std::printf("Iteration = %d < 1000 && err = %5.5f > 0.35, increasing n from %dK\n", i,
                  double(e), n / 1024);
      return give_up_length(saved_error_iterations);
    }
    // Lines appear at i = 100 to 900. The average runs from the start, hence i + 1, while the
    // maximum covers only the iterations since the last line.
    if (i != 0 && i % CAREFUL_LINE_INTERVAL == 0) {
      std::printf("Iteration  %d, average error = %5.5f, max error = %5.5f\n", i,
                  double(sum / float(i + 1)), double(block_max));
      block_max = 0.0f;
    }
  }

  float average = float(double(sum) / 1000.0);
  if (average > CAREFUL_MAX_AVERAGE) {
    std::printf(
        "Iteration 1000, average error = %5.5f > 0.25 (max error = %5.5f), increasing FFT length "
        "and restarting\n",
        double(average), double(block_max));
    return give_up_length(saved_error_iterations);
  }
  if (average < 0.0f) {
    std::fprintf(stderr, "Something's gone terribly wrong! Avgerr = %5.5f < 0 !\n",
                 double(average));
    std::fflush(stdout);
    std::exit(2);
  }
  std::printf(
      "Iteration 1000, average error = %5.5f <= 0.25 (max error = %5.5f), continuing test.\n",
      double(average), double(overall_max));
  *j += CAREFUL_ITERATIONS;
  *offset = shift;
  settings.ErrorIterations = saved_error_iterations;
  return 0;
}

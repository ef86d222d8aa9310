// Whole tests through run_ll_test on the host device, with the iteration
// wrapped so that round-off errors, device failures, bad residues and stop
// signals arrive exactly where a test wants them. Every residue the driver
// prints or stores is checked against the GMP reference.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform/os/os.h"
#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/portable.h"
#include "support/run_program.h"
#include "testrun/testrun.h"
#include "unit/app_test_util.h"
#include "unit/testrun_driver_reference.h"

namespace {

// What the wrapped iteration saw.
struct seen_iteration {
  int iter, n, flags;
};
std::vector<seen_iteration> seen;
// Called after each real iteration; may change the error it returns.
std::function<void(int iter, int n, int flags, float* e)> after_iteration;

// The shift of the digits the last iteration left.
int seen_offset;

float wrapped_iteration(int p, int n, int iter, int* offset, float* maxerr, int flags) {
  float e = ll_iteration(p, n, iter, offset, maxerr, flags);
  seen_offset = *offset;
  seen.push_back({iter, n, flags});
  if (after_iteration) {
    after_iteration(iter, n, flags, &e);
    if (e > *maxerr) *maxerr = e;
  }
  return e;
}

// The first `times` runs of iteration `iter` report `error` (-1: the
// device failed).
std::function<void(int, int, int, float*)> inject(int iter, int times, float error) {
  auto count = std::make_shared<int>(0);
  return [=](int i, int, int, float* e) {
    if (i == iter && (*count)++ < times) *e = error;
  };
}

// Puts the unshifted residue 0 or 2 into the digits an iteration read back,
// as a device fault would leave them.
void force_read_back_residue(int p, int n, int value) {
  std::vector<int32_t> x(n, 0);
  if (value != 0) {
    int digit, place;
    bit_position(p, n, (seen_offset + 1) % p, &digit, &place);
    x[digit] = 1 << place;
  }
  cudaMemcpy(g_xint, x.data(), sizeof(int32_t) * n, cudaMemcpyHostToDevice);
}

uint32_t header_word(const char* name, int p, int word) {
  std::string bytes = read_file(name);
  size_t at = 4 * (checkpoint_residue_words(p) + word);
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

int times_seen(int iter) {
  int k = 0;
  for (const seen_iteration& s : seen) k += s.iter == iter;
  return k;
}

uint64_t result_residue(const std::string& results_line) {
  std::smatch m;
  static const std::regex composite(R"(^M\( \d+ \)C, 0x([0-9a-f]{16}),)");
  if (std::regex_search(results_line, m, composite)) return std::stoull(m[1], nullptr, 16);
  return 0;
}

class DriverRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::memset(&settings, 0, sizeof settings);
    settings.DeviceNumber = 0;
    init_device(0);
  }

  void SetUp() override {
    // A death test's child works in the directory its parent chose.
    if (const char* forced = std::getenv("BRX_DRIVER_RUN_DIR")) {
      dir_path_ = forced;
    } else {
      dir_ = std::make_unique<temp_dir>();
      dir_path_ = dir_->path();
    }
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_dir_ = here;
    ASSERT_EQ(chdir(dir_path_.c_str()), 0);

    std::memset(&settings, 0, sizeof settings);
    settings.PoliteValue = 1;
    settings.SleepValue = 100;
    settings.CheckpointIterations = 5000;
    settings.ReportIterations = 1000;
    settings.ErrorIterations = 100;
    settings.ErrorLimit = 40;
    settings.ErrorReset = 85;
    std::strcpy(settings.WorkFile, "worktodo.txt");
    std::strcpy(settings.ResultsFile, "results.txt");
    std::strcpy(settings.OutputString, "0");
    std::strcpy(settings.OutputHeader, "0");
    std::strcpy(settings.SaveFolder, "savefiles");
    std::strcpy(settings.ini_file, "Brannoxel.ini");
    settings.residue_test = -1;
    settings.threads_given = -1;
    threads[0] = 256;
    threads[1] = 128;
    fft_req = 0;
    fft_count = 0;
    current_aid[0] = '\0';
    stop_requested = 0;

    seen.clear();
    after_iteration = nullptr;
    saved_iteration_ = driver_iteration;
    driver_iteration = wrapped_iteration;
  }

  void TearDown() override {
    driver_iteration = saved_iteration_;
    after_iteration = nullptr;
    stop_requested = 0;
    // The stop handlers stay installed after a test; leave none behind.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
#ifdef SIGHUP
    std::signal(SIGHUP, SIG_DFL);
#endif
    ASSERT_EQ(chdir(old_dir_.c_str()), 0);
  }

  // run_ll_test(p) with its console output in out_.
  void run(int p) {
    fft_req = 0;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    run_ll_test(p);
    std::fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
  }

  // The next start after a stop, with nothing injected.
  void resume(int p) {
    stop_requested = 0;
    after_iteration = nullptr;
    seen.clear();
    run(p);
  }

  // Every progress line shows the reference residue of its iteration.
  void expect_progress_residues(int p) {
    static const std::regex line(R"(Iteration (\d+) / (\d+), 0x([0-9a-f]{16}),)");
    const std::vector<uint64_t>& ref = reference_residues(p, p - 2);
    int lines = 0;
    for (std::sregex_iterator it(out_.begin(), out_.end(), line), end; it != end; ++it) {
      int j = std::stoi((*it)[1]);
      ASSERT_EQ(std::stoi((*it)[2]), p);
      ASSERT_LT(j, p - 1);
      EXPECT_EQ(std::stoull((*it)[3], nullptr, 16), ref[j]) << "iteration " << j;
      lines++;
    }
    EXPECT_GT(lines, 0);
  }

  // The last result line of the results file.
  std::string last_result() {
    std::string all = read_text("results.txt");
    if (all.empty()) return all;
    size_t start = all.rfind('\n', all.size() - 2);
    return start == std::string::npos ? all : all.substr(start + 1);
  }

  void expect_prime_result(int p, int n_k) {
    std::regex line("M\\( " + std::to_string(p) + " \\)P, offset = \\d+, n = " +
                    std::to_string(n_k) + "K, " + program_name + "\n");
    EXPECT_TRUE(std::regex_match(last_result(), line)) << last_result();
    EXPECT_NE(out_.find("M( " + std::to_string(p) + " )P, n = " + std::to_string(n_k) + "K, " +
                        program_name + ", estimated total time = "),
              std::string::npos)
        << out_;
  }

  // A checkpoint file's header and its residue against the reference.
  void expect_checkpoint(const char* name, int p, int next_iteration) {
    std::string bytes = read_file(name);
    size_t w = checkpoint_residue_words(p);
    ASSERT_EQ(bytes.size(), 4 * checkpoint_words(p)) << name;
    std::vector<uint32_t> image(checkpoint_words(p));
    std::memcpy(image.data(), bytes.data(), bytes.size());
    EXPECT_EQ(image[w + CK_CRC], checkpoint_crc(image.data(), 4 * w + 36));
    EXPECT_EQ(int(image[w + CK_NEXT_ITERATION]), next_iteration) << name;
    uint32_t offset = image[w + CK_OFFSET];
    ASSERT_LT(offset, uint32_t(p));
    std::vector<uint32_t> expected =
        ref_rotate_words(p, ref_ll_words(p, next_iteration - 1), offset);
    std::vector<uint32_t> stored(image.begin(), image.begin() + w);
    EXPECT_EQ(stored, expected) << name << " does not hold s_" << next_iteration - 1;
  }

  // Runs `body` as a death test in this test's directory, console output on
  // the error stream so the pattern sees it.
  void expect_exit(const std::function<void()>& body, int code, const std::string& pattern) {
    threadsafe_death_style style;
    set_env("BRX_DRIVER_RUN_DIR", dir_path_.c_str());
    EXPECT_EXIT(
        {
          dup2(2, 1);
          body();
        },
        testing::ExitedWithCode(code), death_message(pattern));
    unset_env("BRX_DRIVER_RUN_DIR");
  }

  std::unique_ptr<temp_dir> dir_;
  std::string dir_path_, old_dir_, out_;
  float (*saved_iteration_)(int, int, int, int*, float*, int) = nullptr;
};

TEST_F(DriverRun, PrimeKeepsCheckpointsCompositeRemovesThem) {
  run(19937);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
  EXPECT_EQ(test_result_written, 1);
  EXPECT_EQ(fft_count, 0);  // the next exponent builds its table again
  EXPECT_EQ(out_.rfind("\n\n"), out_.size() - 2);
  EXPECT_NE(out_.find("You may experience a small delay on 1st startup to due to Just-in-Time "
                      "Compilation\n\nUsing threads"),
            std::string::npos);
  EXPECT_NE(out_.find("Starting M19937 fft length = 1K\n"), std::string::npos);
  // The last iteration is read back but no progress line.
  EXPECT_EQ(out_.find("Iteration 19935 "), std::string::npos);
  EXPECT_TRUE(file_exists("c19937"));
  EXPECT_TRUE(file_exists("t19937"));
  expect_checkpoint("c19937", 19937, 15001);
  expect_checkpoint("t19937", 19937, 10001);

  std::strcpy(current_aid, "0123456789ABCDEF0123456789ABCDEF");
  seen.clear();
  run(19949);
  expect_progress_residues(19949);
  EXPECT_EQ(result_residue(last_result()), reference_residues(19949, 19947)[19947]);
  EXPECT_NE(last_result().find(std::string(" n = 1K, ") + program_name +
                               ", AID: 0123456789ABCDEF0123456789ABCDEF\n"),
            std::string::npos)
      << last_result();
  EXPECT_FALSE(file_exists("c19949"));
  EXPECT_FALSE(file_exists("t19949"));

  // The reads: error words every 100, digits at reports and at the end.
  for (const seen_iteration& s : seen)
    if (s.iter % 1000 == 0 || s.iter == 19947)
      ASSERT_EQ(s.flags, 1) << s.iter;
    else
      ASSERT_EQ(s.flags, s.iter % 100 == 0 ? 2 : 0) << s.iter;
}

TEST_F(DriverRun, RepeatedErrorThatGoesAway) {
  after_iteration = inject(7300, 1, 0.45f);
  run(19937);
  EXPECT_NE(out_.find("Iteration 7000 / 19937"), std::string::npos);
  // The repeat starts from the last report, not from the last checkpoint file.
  EXPECT_NE(out_.find("Round off error at iteration = 7300, err = 0.45 > 0.35, fft = 1K.\n"
                      "Restarting from last checkpoint to see if the error is repeatable.\n\n"
                      "Using threads: square 256, splice 128.\n"
                      "\nContinuing M19937 @ iteration 7001 with fft length 1K, 35.12% done\n\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Iteration 8000 / 19937"), std::string::npos);
  EXPECT_NE(out_.find("Looks like the error went away, continuing.\n\n"), std::string::npos);
  EXPECT_EQ(times_seen(7300), 2);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
}

TEST_F(DriverRun, PersistentErrorUsesTheLargerFftUntilTheNextReport) {
  after_iteration = inject(7300, 2, 0.45f);
  run(19937);
  EXPECT_NE(out_.find("Restarting from last checkpoint to see if the error is repeatable.\n\n"),
            std::string::npos);
  EXPECT_NE(out_.find("Round off error at iteration = 7300, err = 0.45 > 0.35, fft = 1K.\n"
                      "The error persists.\n"
                      "Trying a larger fft until the next checkpoint.\n\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 7001 with fft length 2K, 35.12% done\n\n"),
            std::string::npos);
  EXPECT_NE(out_.find("Resettng fft.\n\n"), std::string::npos);
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 8001 with fft length 1K, 40.13% done\n\n"),
            std::string::npos);
  EXPECT_EQ(out_.find("Looks like the error went away"), std::string::npos);
  // Iterations 7001..8000 ran on 2K, the rest on 1K.
  int on_2k = 0;
  for (const seen_iteration& s : seen) {
    if (s.n == 2048) {
      on_2k++;
      EXPECT_GT(s.iter, 7000);
      EXPECT_LE(s.iter, 8000);
    }
  }
  EXPECT_EQ(on_2k, 1000);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
}

TEST_F(DriverRun, ErrorOnTheLargerFftGivesUp) {
  // 86243 may use 4K, 8K and 10K: 8K is larger but not the largest.
  const int p = 86243;
  expect_exit(
      [&] {
        after_iteration = inject(2300, 3, 0.45f);
        run_ll_test(p);
      },
      2,
      "Round off error at iteration = 2300, err = 0.45 > 0.35, fft = 4K.\n"
      "Restarting from last checkpoint to see if the error is repeatable.\n\n"
      ".*Round off error at iteration = 2300, err = 0.45 > 0.35, fft = 4K.\n"
      "The error persists.\n"
      "Trying a larger fft until the next checkpoint.\n\n"
      ".*Continuing M86243 @ iteration 2001 with fft length 8K.*"
      "Round off error at iteration = 2300, err = 0.45 > 0.35, fft = 8K.\n"
      "The error won't go away. I give up.\n\n$");
  // The fatal end leaves the last checkpoint files as they were.
  EXPECT_FALSE(file_exists("c86243"));
}

TEST_F(DriverRun, ErrorAtTheLargestLengthQuits) {
  // 11213 has 1K only. The checkpoint of 5000 stays behind.
  expect_exit(
      [&] {
        after_iteration = inject(5300, 1, 0.5f);
        run_ll_test(11213);
      },
      2,
      "Iteration 5000 / 11213.*"
      "Round off error at iteration = 5300, err = 0.5 > 0.35, fft = 1K.\n"
      "Something is wrong! Quitting.\n\n$");
  expect_checkpoint("c11213", 11213, 5001);
}

TEST_F(DriverRun, DeviceFailureRestartsFromTheLastReadBack) {
  after_iteration = inject(6200, 1, -1.0f);
  run(19937);
  EXPECT_NE(out_.find("Resetting device and restarting from last checkpoint.\n\n"
                      "Using threads: square 256, splice 128.\n"
                      "\nContinuing M19937 @ iteration 6001 with fft length 1K, 30.10% done\n\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("Round off error"), std::string::npos);
  EXPECT_EQ(times_seen(6200), 2);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
}

TEST_F(DriverRun, DeviceFailuresInARowAreBounded) {
  // Five in a row are survived, also twice when a good read-back lies between.
  auto first = inject(6200, MAX_DEVICE_RESETS, -1.0f);
  auto second = inject(7200, MAX_DEVICE_RESETS, -1.0f);
  after_iteration = [&](int i, int n, int f, float* e) {
    first(i, n, f, e);
    second(i, n, f, e);
  };
  run(19937);
  EXPECT_EQ(times_seen(6200), MAX_DEVICE_RESETS + 1);
  EXPECT_EQ(times_seen(7200), MAX_DEVICE_RESETS + 1);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);

  // One more ends the test; the checkpoint files stay.
  expect_exit(
      [&] {
        std::remove("c19937");
        std::remove("t19937");
        after_iteration = inject(6200, MAX_DEVICE_RESETS + 1, -1.0f);
        run_ll_test(19937);
      },
      2,
      "Resetting device and restarting from last checkpoint.\n\n.*"
      "The device failed 6 times in a row without a good read-back. Quitting.\n\n$");
  expect_checkpoint("c19937", 19937, 5001);
}

TEST_F(DriverRun, IllegalResiduesEndTheTestWithoutACheckpoint) {
  settings.CheckpointIterations = 1000;
  const int p = 19937, n = 1024;
  struct row {
    int value;  // unshifted residue forced into the digits at iteration 7000
    const char* message;
  };
  for (const row r : {row{0, "Illegal residue: 0x0000000000000000. See "},
                      row{2, "Illegal residue: 0x0000000000000002. See "}}) {
    expect_exit(
        [&] {
          std::remove("c19937");
          std::remove("t19937");
          after_iteration = [&](int iter, int, int flags, float*) {
            if (iter == 7000 && flags == 1) force_read_back_residue(p, n, r.value);
          };
          run_ll_test(p);
        },
        2,
        std::string("Iteration 6000 / 19937.*Iteration 7000 / 19937, 0x000000000000000") +
            char('0' + r.value) + ".*\n" + r.message +
            "https://brannoxel.example/forum for help.\n\n$");
    // The bad state never became the checkpoint.
    expect_checkpoint("c19937", p, 6001);
    expect_checkpoint("t19937", p, 5001);
  }
}

// A residue that collapsed to 0 after the last report is 2 at the end: no
// result, the checkpoints of the sound state stay.
TEST_F(DriverRun, ResidueCollapsedAfterTheLastReportEndsTheTestWithoutAResult) {
  const int p = 7507;
  expect_exit(
      [&] {
        std::remove("c7507");
        std::remove("t7507");
        after_iteration = [](int iter, int n, int flags, float*) {
          if (iter == p - 2 && flags == 1) force_read_back_residue(p, n, 2);
        };
        run_ll_test(p);
      },
      2,
      "Iteration 7000 / 7507, 0x[0-9a-f]{16},[^\n]*\n"
      "Illegal residue: 0x0000000000000002. See https://brannoxel.example/forum for help.\n\n$");
  EXPECT_FALSE(file_exists("results.txt"));
  expect_checkpoint("c7507", p, 5001);
}

TEST_F(DriverRun, StopAtAPlainIterationAndResume) {
  after_iteration = [](int iter, int, int, float*) {
    if (iter == 6150 && !stop_requested) std::raise(SIGINT);
  };
  run(19937);
  EXPECT_EQ(test_result_written, 0);
  EXPECT_FALSE(file_exists("results.txt"));
  // One more iteration to read the digits back, then the checkpoint.
  EXPECT_NE(out_.find("Iteration 6000 / 19937"), std::string::npos);
  std::regex stop_line(
      "\n\tSIGINT caught, writing checkpoint. Estimated time spent so far: \\d+:\\d\\d\n\n$");
  EXPECT_TRUE(std::regex_search(out_, stop_line)) << out_;
  EXPECT_EQ(seen.back().iter, 6151);
  EXPECT_EQ(seen.back().flags, 1);
  expect_checkpoint("c19937", 19937, 6152);
  // The other ways stay armed: a SIGTERM now is a stop request of its own.
  stop_requested = 0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  std::raise(SIGTERM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tSIGTERM caught, writing checkpoint.");
  EXPECT_EQ(stop_requested, 1);
  expect_checkpoint("t19937", 19937, 5001);

  resume(19937);
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 6152 with fft length 1K, 30.86% done\n\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(seen.front().iter, 6152);
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
}

TEST_F(DriverRun, StopWhoseReadBackIterationFailsIsHonouredAfterTheRestart) {
  auto error = inject(6151, 1, 0.45f);
  after_iteration = [&](int iter, int n, int flags, float* e) {
    if (iter == 6150 && !stop_requested) std::raise(SIGINT);
    error(iter, n, flags, e);
  };
  run(19937);
  EXPECT_NE(out_.find("Round off error at iteration = 6151, err = 0.45 > 0.35, fft = 1K.\n"
                      "Restarting from last checkpoint to see if the error is repeatable.\n\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 6001 with fft length 1K"),
            std::string::npos);
  // The first iteration of the new pass, then one that reads back.
  EXPECT_EQ(seen.back().iter, 6002);
  expect_checkpoint("c19937", 19937, 6003);
  EXPECT_FALSE(file_exists("results.txt"));
}

TEST_F(DriverRun, StopAtTheLastIterationResumesWithNoIterationLeft) {
  after_iteration = [](int iter, int, int, float*) {
    if (iter == 19935) std::raise(SIGTERM);
  };
  run(19937);
  EXPECT_NE(out_.find("\tSIGTERM caught, writing checkpoint. Estimated time spent so far: "),
            std::string::npos);
  EXPECT_FALSE(file_exists("results.txt"));
  expect_checkpoint("c19937", 19937, 19936);

  resume(19937);
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 19936 with fft length 1K, 99.99% done\n\n"),
            std::string::npos);
  EXPECT_TRUE(seen.empty());
  expect_prime_result(19937, 1);
}

TEST_F(DriverRun, StopPendingAtTheStartStopsAfterTheFirstIteration) {
  stop_requested = 1;
  run(19937);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].flags, 1);
  expect_checkpoint("c19937", 19937, 3);
  EXPECT_NE(out_.find("Starting M19937 fft length = 1K\n Estimated time spent so far: 0:00\n\n"),
            std::string::npos)
      << out_;
}

// A results file that can grow only a little (a file-size limit, which any
// user may set, stands in for a full disk): the line fails part way, the
// file is cut back, and the next result starts on a line of its own.
TEST_F(DriverRun, ResultLineThatFailsPartWayIsCutOff) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file-size limit (setrlimit), which Windows lacks; a full disk is "
                  "tested end to end";
#else
  const int p = 10007;
  std::string earlier;
  // Longer than a checkpoint image, whose writes must stay within the limit.
  while (earlier.size() < 2000) earlier += "M( 9689 )P, offset = 1, n = 1K, Brannoxel v2.06beta\n";
  write_file("results.txt", earlier);
  const size_t limit = earlier.size() + 20;
  expect_exit(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim;
        lim.rlim_cur = lim.rlim_max = limit;
        setrlimit(RLIMIT_FSIZE, &lim);
        run_ll_test(p);
      },
      1, "\nCannot write results to results.txt: it is cut back to its size before this result.\n\n$");
  EXPECT_EQ(read_file("results.txt"), earlier);
  // The test is kept at its end, so the next run only writes the line.
  expect_checkpoint("c10007", p, 10006);
  expect_checkpoint("t10007", p, 10001);

  run(p);
  std::string after = read_file("results.txt");
  EXPECT_EQ(after.substr(0, earlier.size()), earlier);
  EXPECT_EQ(after.find('\n', earlier.size()), after.size() - 1) << after;
  EXPECT_EQ(result_residue(after.substr(earlier.size())), reference_residues(p, p - 2)[p - 2]);
#endif
}

const std::string corrupt_current =
    "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
const std::string corrupt_backup = "\nThe backup appears to be corrupt. Restarting test.\n";

// A checkpoint whose CRC is right but whose header does not fit the test it
// would resume is treated as a corrupt one: the backup, else a fresh start,
// and the reference residue at the end. The files are crafted by the test
// support, with its own CRC.
TEST_F(DriverRun, CheckpointWhoseFieldsDisagreeIsTreatedAsCorrupt) {
  const uint32_t p = 10007;
  const size_t w = ref_residue_words(p);
  const uint64_t want = reference_residues(p, p - 2)[p - 2];
  const std::string good_backup = ref_seal_checkpoint(ref_checkpoint_image(p, 9000, 99, 1024), p);
  struct field_case {
    const char* what;
    int word;
    uint32_t value;
  };
  const field_case cases[] = {
      {"another exponent", REF_CK_EXPONENT, p + 2},
      {"exponent 0", REF_CK_EXPONENT, 0},
      {"next iteration 0", REF_CK_NEXT_ITERATION, 0},
      {"next iteration p: nothing left to run", REF_CK_NEXT_ITERATION, p},
      {"next iteration far past the end", REF_CK_NEXT_ITERATION, 0x7fffffffu},
      {"next iteration negative", REF_CK_NEXT_ITERATION, 0x80000000u},
      {"fresh mark in the middle of a test", REF_CK_FFT_LENGTH, 0},
      {"length not a multiple of 1024", REF_CK_FFT_LENGTH, 1000},
      {"length beyond any table", REF_CK_FFT_LENGTH, 0x80000000u},
      {"length negative, a multiple of 1024", REF_CK_FFT_LENGTH, 0xfffffc00u},
      {"shift p", REF_CK_OFFSET, p},
      {"shift unchosen with a stored residue", REF_CK_OFFSET, 0xffffffffu},
      {"shift far out", REF_CK_OFFSET, 0x7fffffffu},
      {"baseline time after the total", REF_CK_BASE_TIME, 1},
      {"baseline iteration after the next one", REF_CK_BASE_ITERATION, 6002},
      {"baseline iteration negative", REF_CK_BASE_ITERATION, 0x80000000u},
  };
  std::string err;
  auto run_with = [&](const std::string& current, const std::string& backup) {
    std::remove("c10007");
    std::remove("t10007");
    std::remove("results.txt");
    write_file("c10007", current);
    if (!backup.empty()) write_file("t10007", backup);
    fft_count = 0;
    seen.clear();
    testing::internal::CaptureStderr();
    run(p);
    err = testing::internal::GetCapturedStderr();
  };
  for (const field_case& c : cases) {
    std::vector<uint32_t> img = ref_checkpoint_image(p, 6000, 77, 1024);
    img[w + c.word] = c.value;
    run_with(ref_seal_checkpoint(img, p), good_backup);
    EXPECT_EQ(err, corrupt_current) << c.what;
    EXPECT_NE(out_.find("\nContinuing M10007 @ iteration 9001 with fft length 1K"),
              std::string::npos)
        << c.what << "\n" << out_;
    EXPECT_EQ(result_residue(last_result()), want) << c.what << "\n" << last_result();
  }

  // Both files foreign: a fresh start.
  std::vector<uint32_t> current = ref_checkpoint_image(p, 6000, 77, 1024);
  current[w + REF_CK_OFFSET] = p + 5;
  std::vector<uint32_t> backup = ref_checkpoint_image(p, 9000, 99, 1024);
  backup[w + REF_CK_EXPONENT] = 10009;
  run_with(ref_seal_checkpoint(current, p), ref_seal_checkpoint(backup, p));
  EXPECT_EQ(err, corrupt_current + corrupt_backup);
  EXPECT_NE(out_.find("Starting M10007 fft length = 1K\n"), std::string::npos) << out_;
  EXPECT_EQ(result_residue(last_result()), want) << last_result();
}

// A residue with bits set above its top bit is no state this program
// writes, also when it is the right residue plus 2^p - 1: dropping those
// bits would resume from another number. It is taken as a corrupt file.
TEST_F(DriverRun, CheckpointWithBitsAboveTheResidueIsTreatedAsCorrupt) {
  const uint32_t p = 10007;
  const size_t w = ref_residue_words(p);
  const uint64_t want = reference_residues(p, p - 2)[p - 2];
  auto with_spare_bits = [&](uint64_t done, uint32_t offset, bool add_modulus) {
    std::vector<uint32_t> img = ref_checkpoint_image(p, done, offset, 1024);
    if (add_modulus) {
      std::vector<uint32_t> sum =
          ref_add_modulus_words(p, std::vector<uint32_t>(img.begin(), img.begin() + w));
      EXPECT_EQ(sum.size(), w);
      EXPECT_NE(sum[w - 1] >> (p % 32), 0u);
      std::copy(sum.begin(), sum.end(), img.begin());
    } else {
      img[w - 1] |= 0x80000000u;
    }
    return ref_seal_checkpoint(img, p);
  };
  const std::string good_backup = ref_seal_checkpoint(ref_checkpoint_image(p, 9000, 99, 1024), p);
  struct spare_case {
    const char* what;
    std::string current, backup, err;
    const char* start;
  };
  const spare_case cases[] = {
      {"the residue plus 2^p - 1", with_spare_bits(6000, 77, true), good_backup, corrupt_current,
       "\nContinuing M10007 @ iteration 9001 with fft length 1K"},
      {"the last word's top bit", with_spare_bits(6000, 77, false), good_backup, corrupt_current,
       "\nContinuing M10007 @ iteration 9001 with fft length 1K"},
      {"both files", with_spare_bits(6000, 77, true), with_spare_bits(9000, 99, true),
       corrupt_current + corrupt_backup, "Starting M10007 fft length = 1K\n"},
  };
  for (const spare_case& c : cases) {
    std::remove("results.txt");
    write_file("c10007", c.current);
    write_file("t10007", c.backup);
    fft_count = 0;
    testing::internal::CaptureStderr();
    run(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_NE(out_.find(c.start), std::string::npos) << c.what << "\n" << out_;
    EXPECT_EQ(result_residue(last_result()), want) << c.what << "\n" << last_result();
  }
}

// The edges of what a sound header may hold are resumed without a message.
TEST_F(DriverRun, CheckpointAtTheEdgesOfItsFieldsIsResumed) {
  const uint32_t p = 10007;
  const size_t w = ref_residue_words(p);
  const uint64_t want = reference_residues(p, p - 2)[p - 2];
  struct edge_case {
    const char* what;
    std::vector<uint32_t> image;
    const char* start;
  };
  std::vector<uint32_t> last = ref_checkpoint_image(p, p - 2, p - 1, 1024);
  std::vector<uint32_t> fresh(w + 10, 0xa5a5a5a5u);  // a fresh image's residue means nothing
  for (size_t i = w; i < w + 10; ++i) fresh[i] = 0;
  fresh[w + REF_CK_EXPONENT] = p;
  fresh[w + REF_CK_NEXT_ITERATION] = 1;
  fresh[w + REF_CK_OFFSET] = 0xffffffffu;
  std::vector<uint32_t> fresh_shifted = fresh;
  fresh_shifted[w + REF_CK_OFFSET] = p - 1;
  std::vector<uint32_t> baseline_now = ref_checkpoint_image(p, 6000, 0, 1024);
  baseline_now[w + REF_CK_TOTAL_TIME] = baseline_now[w + REF_CK_BASE_TIME] = 7;
  baseline_now[w + REF_CK_BASE_ITERATION] = 6001;
  const edge_case cases[] = {
      {"every iteration done, the largest shift", last,
       "\nContinuing M10007 @ iteration 10006 with fft length 1K"},
      {"fresh, shift still to be chosen", fresh, "Starting M10007 fft length = 1K\n"},
      {"fresh with its shift chosen", fresh_shifted, "Starting M10007 fft length = 1K\n"},
      {"timing baseline at the next iteration", baseline_now,
       "\nContinuing M10007 @ iteration 6001 with fft length 1K"},
  };
  for (const edge_case& c : cases) {
    std::remove("results.txt");
    write_file("c10007", ref_seal_checkpoint(c.image, p));
    fft_count = 0;
    testing::internal::CaptureStderr();
    run(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_NE(out_.find(c.start), std::string::npos) << c.what << "\n" << out_;
    EXPECT_EQ(result_residue(last_result()), want) << c.what << "\n" << last_result();
  }
}

// Keys typed into a pipe that stands in for the console.
class DriverKeys : public DriverRun {
 protected:
  void SetUp() override {
    DriverRun::SetUp();
    settings.Interactive = 1;
    int fds[2];
    ASSERT_EQ(make_pipe(fds), 0);
    saved_stdin_ = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    keyboard_ = fds[1];
    os_key_reset();
  }
  void TearDown() override {
    close(keyboard_);
    dup2(saved_stdin_, 0);
    close(saved_stdin_);
    std::clearerr(stdin);
    os_key_reset();
    DriverRun::TearDown();
  }
  // Types `keys` once iteration `iter` has run.
  void type_at(int iter, const char* keys) {
    int fd = keyboard_;
    auto typed = std::make_shared<bool>(false);
    auto before = after_iteration;
    after_iteration = [=](int i, int n, int f, float* e) {
      if (before) before(i, n, f, e);
      if (i == iter && !*typed) {
        *typed = true;
        ASSERT_EQ(write(fd, keys, std::strlen(keys)), ssize_t(std::strlen(keys)));
      }
    };
  }
  int saved_stdin_ = -1, keyboard_ = -1;
};

TEST_F(DriverKeys, LongerFftFromAPlainIteration) {
  // Polled at 6016; one more iteration reads the digits back, then the
  // test restarts on 2K from there.
  type_at(6005, "F\n");
  run(19937);
  EXPECT_NE(out_.find(" -- Increasing fft length.\nUsing threads: square 256, splice 128.\n"
                      "\nContinuing M19937 @ iteration 6018 with fft length 2K, 30.19% done\n\n"),
            std::string::npos)
      << out_;
  for (const seen_iteration& s : seen) ASSERT_EQ(s.n, s.iter <= 6017 ? 1024 : 2048) << s.iter;
  expect_progress_residues(19937);
  expect_prime_result(19937, 2);
  // The baseline moved to the restart: the last checkpoint carries it.
  EXPECT_EQ(header_word("c19937", 19937, CK_BASE_ITERATION), 6018u);
}

TEST_F(DriverKeys, TimerResetAtAReportMovesTheBaseline) {
  type_at(7990, "n");
  run(19937);
  EXPECT_NE(out_.find("Iteration 8000 / 19937"), std::string::npos);
  EXPECT_NE(out_.find(" -- resetting timer.\n"), std::string::npos);
  EXPECT_EQ(out_.find("Continuing"), std::string::npos);  // no restart
  expect_progress_residues(19937);
  expect_prime_result(19937, 1);
  EXPECT_EQ(header_word("c19937", 19937, CK_BASE_ITERATION), 8001u);
}

TEST_F(DriverKeys, TimerResetOnTheLargerFftOnlyEndsThatPhase) {
  after_iteration = inject(7300, 2, 0.45f);
  type_at(7500, "n");
  run(19937);
  EXPECT_NE(out_.find("\nContinuing M19937 @ iteration 7001 with fft length 2K"), std::string::npos);
  EXPECT_NE(out_.find(" -- resetting timer.\n"), std::string::npos);
  // No step back at the next report: the rest runs on 2K.
  EXPECT_EQ(out_.find("Resettng fft."), std::string::npos);
  for (const seen_iteration& s : seen)
    if (s.iter > 7300) ASSERT_TRUE(s.n == 2048 || times_seen(s.iter) > 1) << s.iter;
  expect_progress_residues(19937);
  expect_prime_result(19937, 2);
}

TEST_F(DriverRun, CarefulRoundoffTestAtAFreshStart) {
  settings.RoundoffTest = 1;
  // The first try on 1K fails in its tenth iteration; 2K passes.
  after_iteration = inject(10, 1, 0.4f);
  run(19937);
  EXPECT_NE(out_.find("Starting M19937 fft length = 1K\n"
                      "Running careful round off test for 1000 iterations.\n"),
            std::string::npos);
  EXPECT_NE(out_.find("Iteration = 9 < 1000 && err = 0.40000 > 0.35, increasing n from 1K\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Starting M19937 fft length = 2K\n"), std::string::npos);
  EXPECT_NE(out_.find(", continuing test.\n"), std::string::npos);
  // The loop starts at 1001 on the length the careful test approved.
  for (const seen_iteration& s : seen)
    if (s.n == 1024) ASSERT_LE(s.iter, 10);
  expect_progress_residues(19937);
  expect_prime_result(19937, 2);
  EXPECT_EQ(settings.ErrorIterations, 100);
}

TEST_F(DriverRun, CarefulRoundoffTestFailingAtTheLargestLengthQuits) {
  settings.RoundoffTest = 1;
  expect_exit(
      [&] {
        after_iteration = inject(10, 100, 0.4f);
        run_ll_test(11213);
      },
      2,
      "Iteration = 9 < 1000 && err = 0.40000 > 0.35, increasing n from 1K\n"
      "Something is wrong! Quitting.\n\n$");
}

}  // namespace

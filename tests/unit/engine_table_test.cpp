// FFT length table, length choice for an exponent, and the thread widths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "engine_digits_helpers.h"
#include "support/run_program.h"

namespace {

// The built-in lengths in K, written out independently of the engine.
const std::vector<int> builtin_k = {
    1,     2,     4,     8,     10,    14,    16,    18,    20,    32,    36,    42,    48,    50,    56,    60,
    64,    70,    80,    84,    96,    112,   120,   126,   128,   144,   160,   162,   168,   180,   192,   224,
    256,   288,   320,   324,   336,   360,   384,   392,   400,   448,   512,   576,   640,   648,   672,   720,
    768,   784,   800,   864,   896,   900,   1024,  1152,  1176,  1280,  1296,  1344,  1440,  1568,  1600,  1728,
    1792,  2048,  2160,  2304,  2352,  2592,  2688,  2880,  3024,  3136,  3200,  3584,  3600,  4096,  4320,  4608,
    4704,  5120,  5184,  5600,  5760,  6048,  6144,  6272,  6400,  6480,  7168,  7200,  7776,  8064,  8192,  8640,
    9216,  9408,  10240, 10368, 10584, 10800, 11200, 11520, 12096, 12288, 12544, 12960, 13824, 14336, 14400, 16384,
    17496, 18144, 19208, 19600, 20000, 20250, 21952, 23328, 23814, 24300, 24500, 25088, 25600, 26244, 27000, 27216,
    28000, 28672, 31104, 31250, 32000, 32400, 32768, 33614, 34992, 36000, 36288, 38416, 39200, 39366, 40500, 41472,
    42336, 43200, 43904, 47628, 49000, 50000, 50176, 51200, 52488, 54432, 55296, 56000, 57344, 60750, 62500, 64000,
    64800, 65536};

// Checks which FFT lengths the engine offers, which one it picks for an exponent and how it fits
// the thread widths to length and device. A test may first write a per-device table file, then
// build() fills fft_table and fft_count, and choose() works on that table and turns the request
// into an index. The width tests need no table and go straight through set_threads. Device limits
// and the length table are globals shared with the engine, so SetUp resets them before each test.
std::vector<int> table_k() {
  std::vector<int> t;
  for (int i = 0; i < fft_count; ++i) t.push_back(fft_table[i] / 1024);
  return t;
}

std::vector<int> builtins_where(bool (*keep)(int)) {
  std::vector<int> t;
  for (int k : builtin_k)
    if (keep(k)) t.push_back(k);
  return t;
}

// Runs in a fresh directory with a device name of its own, so the
// per-device files are the test's.
class EngineTable : public testing::Test {
 protected:
  // The device name is the prefix of the table file names. The grid limit is the largest int, so
  // it does not restrict any width until a test lowers it, and threads_given = -1 lets the thread
  // file be read.
  void SetUp() override {
    std::strcpy(device_prop.name, "Test Card");
    device_prop.maxThreadsPerBlock = 1024;
    device_prop.maxGridSize[0] = 2147483647;
    settings.threads_given = -1;
    fft_count = 0;
    // Kernels of earlier tests may have left worker threads: a death runs
    // in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  void write(const std::string& name, const std::string& text) { write_file(cwd_.dir.file(name), text); }
  // The builder returns the number of entries, which must be stored because table_k() reads
  // fft_count.
  void build(int request) { fft_count = build_fft_table(request); }

  // Choice with standard output captured.
  int choose(int p, int32_t* req, std::string* out) {
    testing::internal::CaptureStdout();
    int n = choose_fft_length(p, req);
    std::fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    return n;
  }

  digits_ref::scoped_work_dir cwd_;
};

const char fft_file_head[] =
    "        Test Card\n\n  fft size   time\n";

TEST_F(EngineTable, WithoutFileTheRequestJoinsTheBuiltInLengths) {
  build(0);
  // Without a file even a request of 0 becomes an entry, so the built-in lengths start at index 1
  // and the table has 163 entries.
  std::vector<int> want = {0};
  want.insert(want.end(), builtin_k.begin(), builtin_k.end());
  ASSERT_EQ(table_k(), want);
  EXPECT_EQ(fft_table[0], 0);

  int32_t req = 0;
  std::string out;
  EXPECT_EQ(choose(7500, &req, &out), 1024);
  // The request of 0 was replaced by the index of the chosen entry.
  EXPECT_EQ(req, 1);
  EXPECT_EQ(out, "");

  // A length request is inserted in order, a duplicate is not.
  build(3000 * 1024);
  EXPECT_EQ(fft_count, 163);
  // There are 72 built-in lengths up to 2880K, at indexes 0 to 71, and this time no 0 entry stands
  // before them.
  EXPECT_EQ(fft_table[72], 3000 * 1024);  // after 2880K
  build(4096 * 1024);
  EXPECT_EQ(fft_count, 162);
}

TEST_F(EngineTable, FileLengthsReplaceTheirRangeAndTakeARequestBetween) {
  // The header lines do not begin with a length and must be skipped. The range from 2048K to 4096K
  // then belongs to the file, so built-in lengths within it, such as 2160K, disappear.
  write("Test Card fft.txt", std::string(fft_file_head) + " 2048  1.5\n  2304 1.7\n4096 2.9\n");
  std::vector<int> head = builtins_where([](int k) { return k < 2048; });
  std::vector<int> tail = builtins_where([](int k) { return k > 4096; });

  // 3200K is a built-in length too, but it lies inside the file's range, so it is there only
  // because it was requested.
  build(3200 * 1024);
  std::vector<int> want = head;
  for (int k : {2048, 2304, 3200, 4096}) want.push_back(k);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(table_k(), want);

  // Above the file's last length, or equal to an entry: not inserted.
  for (int k : {5000, 2304}) {
    SCOPED_TRACE(k);
    build(k * 1024);
    want = head;
    for (int f : {2048, 2304, 4096}) want.push_back(f);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(table_k(), want);
  }
  // Below the first length the request stands before it.
  build(1500 * 1024);
  // The request now opens the range, so built-in lengths between it and the file, such as 1600K,
  // are dropped. The 4 in the count below is the request plus the three file lengths.
  size_t below = builtins_where([](int k) { return k < 1500; }).size();
  EXPECT_EQ(fft_table[below - 1], 1440 * 1024);
  EXPECT_EQ(fft_table[below], 1500 * 1024);
  EXPECT_EQ(fft_table[below + 1], 2048 * 1024);
  EXPECT_EQ(fft_count, (int)(below + tail.size() + 4));
}

TEST_F(EngineTable, FileWithoutLengthsGivesTheBuiltInsAlone) {
  // Neither line yields a length, and the request of 3000K is not added in this case either.
  write("Test Card fft.txt", std::string(fft_file_head) + "0 zero\n-\n");
  build(3000 * 1024);
  EXPECT_EQ(table_k(), builtin_k);
}

TEST_F(EngineTable, LongFilesAreCutAndTheTableNeverExceeds256) {
  std::string text;
  for (int k = 1; k <= 300; ++k) text += std::to_string(k) + " 1.0\n";
  write("Test Card fft.txt", text);
  // Inserted just before the 254th line: 255 file entries.
  build(253 * 1024 + 512);
  ASSERT_EQ(fft_count, 256);
  EXPECT_EQ(fft_table[252], 253 * 1024);
  EXPECT_EQ(fft_table[253], 253 * 1024 + 512);
  EXPECT_EQ(fft_table[254], 254 * 1024);
  EXPECT_EQ(fft_table[255], 256 * 1024);  // the first built-in above the file

  // With file lengths present a request of 0 adds no entry, so 254 lines fill indexes 0 to 253.
  build(0);
  ASSERT_EQ(fft_count, 256);
  EXPECT_EQ(fft_table[253], 254 * 1024);  // 254 file lines
  EXPECT_EQ(fft_table[254], 256 * 1024);
}

TEST_F(EngineTable, LinesAreReadInPiecesAndOutOfRangeLengthsSkipped) {
  // A 300-character line is two pieces; its second piece starts "77".
  std::string longline = "36 " + std::string(188, ' ') + "77 tail\n";
  // "36 " and 188 spaces are 191 characters, which is where the first piece ends and "77" begins
  // the next. 99999999 is skipped, as that many K would not fit into 32 bits.
  write("Test Card fft.txt", "32\n" + longline + "99999999\n40\n");
  build(0);
  // The entries keep the order of the file and are not sorted. The built-in lengths resume above
  // the last line's 40, not above 77.
  std::vector<int> want = {32, 36, 77, 40};
  std::vector<int> tail = builtins_where([](int k) { return k > 40; });
  want.insert(want.end(), tail.begin(), tail.end());
  std::vector<int> head = builtins_where([](int k) { return k < 32; });
  want.insert(want.begin(), head.begin(), head.end());
  EXPECT_EQ(table_k(), want);
}

TEST_F(EngineTable, UsableRangesOfTheBuiltInTable) {
  build(0);
  struct row {
    int p, lo_k, hi_k;
  };
  const row rows[] = {{7500, 1, 1},
                      {86243, 4, 10},
                      {20996011, 1152, 1600},
                      {57885161, 3136, 4320},
                      {332192831, 19208, 21952}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.p);
    int32_t req = 0;
    std::string out;
    // A request of 0 takes the smallest usable length, the entry at fft_lo. Both fft_lo and fft_hi
    // are indexes of usable entries.
    EXPECT_EQ(choose(r.p, &req, &out), r.lo_k * 1024);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fft_table[fft_lo], r.lo_k * 1024);
    EXPECT_EQ(fft_table[fft_hi], r.hi_k * 1024);
    EXPECT_GT(fft_table[fft_hi + 1], r.hi_k * 1024);
  }
}

TEST_F(EngineTable, RequestsAreRaisedOrLoweredIntoTheExponentsRange) {
  build(0);
  const int p = 57885161;
  struct row {
    int32_t req;
    int n_k;
    const char* message;
  };
  // Small values are indexes and large ones are lengths. With the 0 entry in front, index 78 is
  // 4096K and index 10 is 32K. A length outside the table, such as 70000K, is still named in the
  // message as it was asked for.
  const row rows[] = {
      {0, 3136, ""},
      {2048 * 1024, 3136, "The fft length 2048K is too small for exponent 57885161, increasing to 3136K\n"},
      {8192 * 1024, 4320, "The fft length 8192K is too large for exponent 57885161, decreasing to 4320K\n"},
      {4096 * 1024, 4096, ""},
      {4000 * 1024, 4096, ""},  // the next entry up
      {78, 4096, ""},           // an index within the bounds (0 entry at 0)
      {10, 3136, "The fft length 32K is too small for exponent 57885161, increasing to 3136K\n"},
      {70000 * 1024, 4320, "The fft length 70000K is too large for exponent 57885161, decreasing to 4320K\n"},
      {-3, 3136, "The fft length 0K is too small for exponent 57885161, increasing to 3136K\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.req);
    int32_t req = r.req;
    std::string out;
    int n = choose(p, &req, &out);
    EXPECT_EQ(n, r.n_k * 1024);
    EXPECT_EQ(out, r.message);
    // The request comes back as an index, which is what makes the repeated call below choose the
    // same entry.
    EXPECT_EQ(fft_table[req], n);
    // The stored index chooses the same length again, silently.
    EXPECT_EQ(choose(p, &req, &out), n);
    EXPECT_EQ(out, "");
  }
  // p 0 keeps the bounds of the last exponent.
  int32_t req = 8192 * 1024;
  std::string out;
  EXPECT_EQ(choose(0, &req, &out), 4320 * 1024);
  EXPECT_EQ(out, "The fft length 8192K is too large for exponent 0, decreasing to 4320K\n");
}

TEST_F(EngineTable, ExponentBeyondEveryLengthTakesTheLargest) {
  write("Test Card fft.txt", "# header\n");
  build(0);
  // A file without lengths gives the built-in ones alone, so there is no 0 entry and the last
  // index is 161.
  ASSERT_EQ(fft_count, 162);
  int32_t req = 0;
  std::string out;
  EXPECT_EQ(choose(1154107770, &req, &out), 65536 * 1024);
  // The lower index stands one past the last entry and above the upper one: no length reaches the
  // exponent's lower bound. The largest is still returned, and the message names it twice.
  EXPECT_EQ(fft_lo, 162);
  EXPECT_EQ(fft_hi, 161);
  EXPECT_EQ(out, "The fft length 65536K is too large for exponent 1154107770, decreasing to 65536K\n");
  EXPECT_EQ(req, 161);
  // Below that exponent the largest length is still usable.
  req = 0;
  EXPECT_EQ(choose(1154107000, &req, &out), 65536 * 1024);
  EXPECT_EQ(out, "");
}

// ---- thread widths ----

struct width_result {
  int32_t t0, t1;
  std::string out, err;
};

// Sets the two global widths, runs set_threads and reads them back, since the engine corrects them
// in place. Both streams are captured, so the corrections on stderr can be told from the summary
// on stdout.
width_result widths(int n, int32_t t0, int32_t t1) {
  threads[0] = t0;
  threads[1] = t1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  set_threads(n);
  std::fflush(stdout);
  width_result r{threads[0], threads[1], "", ""};
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST_F(EngineTable, ThreadWidthsAreFittedToLengthAndDevice) {
  struct row {
    int n;
    int32_t t0, t1;
    int32_t want0, want1;
    const char* err;
  };
  // 80 goes to 64, the nearer power of two, while 96 lies halfway between 64 and 128 and goes up.
  // For length 1024 a width of 256 is the largest that passes, as 4 * 256 = 1024 still divides it.
  // Widths below 32, 0 included, are raised to 32.
  const row rows[] = {
      {4096 * 1024, 80, 96, 64, 128,
       "threads[0] = 80 must be a power of two, changing to 64.\n"
       "threads[1] = 96 must be a power of two, changing to 128.\n"},
      {4096 * 1024, 16, 2048, 32, 1024,
       "fft length / (4 * threads[0]) = 65536 must be less than the max block size = 2147483647\n"
       "Increasing threads[0] to 32\n"
       "threads[1] = 2048 must be no more than 1024, changing to 1024.\n"},
      {1024, 1024, 128, 256, 128,
       "fft length 1024 must be divisible by 4 * threads[0] = 4096\n"
       "Decreasing threads[0] to 256\n"},
      {4096 * 1024, 256, 8, 256, 32, "threads[1] = 8 must be at least 32, changing to 32.\n"},
      {4096 * 1024, 256, 0, 256, 32, "threads[1] = 0 must be at least 32, changing to 32.\n"},
      {4096 * 1024, 0, 128, 32, 128,
       "fft length / (4 * threads[0]) = 4194304 must be less than the max block size = 2147483647\n"
       "Increasing threads[0] to 32\n"},
      {4096 * 1024, 256, 128, 256, 128, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.n << " " << r.t0 << " " << r.t1);
    width_result w = widths(r.n, r.t0, r.t1);
    EXPECT_EQ(w.t0, r.want0);
    EXPECT_EQ(w.t1, r.want1);
    EXPECT_EQ(w.err, r.err);
    EXPECT_EQ(w.out, "Using threads: square " + std::to_string(r.want0) + ", splice " + std::to_string(r.want1) +
                         ".\n");
  }
}

TEST_F(EngineTable, ThreadTableFileSetsWidthsUnlessGivenOnTheCommandLine) {
  // A line holds the length in K, the square width and the splice width. 4096 appears twice, and
  // the later line must win.
  write("Test Card threads.txt",
        "4096 512 64\n2048 128 256\n4096 256 128\n4608 64\n8192\n");
  width_result w = widths(4096 * 1024, 128, 32);
  EXPECT_EQ(w.t0, 256);
  EXPECT_EQ(w.t1, 128);
  // A number a line leaves out keeps the previous line's value.
  w = widths(4608 * 1024, 128, 32);
  // The 4608 line gives 64 alone, so the splice width of 128 is carried over from the 4096 line
  // before it.
  EXPECT_EQ(w.t0, 64);
  EXPECT_EQ(w.t1, 128);
  w = widths(8192 * 1024, 32, 32);
  EXPECT_EQ(w.t0, 64);
  EXPECT_EQ(w.t1, 128);
  // No line for the length: unchanged.
  w = widths(1024 * 1024, 64, 64);
  EXPECT_EQ(w.t0, 64);
  EXPECT_EQ(w.t1, 64);

  // With 0 the file is ignored and the widths stay as they were set.
  settings.threads_given = 0;
  w = widths(4096 * 1024, 128, 32);
  EXPECT_EQ(w.t0, 128);
  EXPECT_EQ(w.t1, 32);
  settings.threads_given = -1;
}

// Table files a Windows build wrote end their lines in CR-LF: read the same.
TEST_F(EngineTable, CrLfTableFilesReadAsTheirLfTwins) {
  auto crlf = [](std::string text) {
    // After the insert the newline stands at at + 1, so the search goes on from at + 2. Starting
    // earlier would find the same newline again and never end.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
      text.insert(at, "\r");
    return text;
  };
  const std::string fft = std::string(fft_file_head) + " 2048  1.5\n  2304 1.7\n4096 2.9\n";
  write("Test Card fft.txt", fft);
  build(3200 * 1024);
  // The table read from the LF file serves as the reference for its CR-LF twin.
  std::vector<int> lf = table_k();
  write("Test Card fft.txt", crlf(fft));
  build(3200 * 1024);
  EXPECT_EQ(table_k(), lf);

  write("Test Card threads.txt", crlf("4096 512 64\n2048 128 256\n4608 64\n8192\n"));
  width_result w = widths(4096 * 1024, 128, 32);
  EXPECT_EQ(w.t0, 512);
  EXPECT_EQ(w.t1, 64);
  w = widths(8192 * 1024, 32, 32);
  // The 8192 line has no widths of its own: 64 comes from the 4608 line and 256 from the 2048
  // line, so a trailing carriage return must not count as a number.
  EXPECT_EQ(w.t0, 64);
  EXPECT_EQ(w.t1, 256);
}

// Unlike widths() this leaves the streams alone, because a death test has to see the message on
// the child's stderr.
void set_widths(int n, int32_t t0, int32_t t1) {
  threads[0] = t0;
  threads[1] = t1;
  set_threads(n);
}

TEST_F(EngineTable, SmallGridDeviceRefusesTheLargestLength) {
  device_prop.maxGridSize[0] = 65535;
  EXPECT_EXIT(set_widths(65536 * 1024, 256, 128), testing::ExitedWithCode(2),
              "^The fft 65536K is too big for this device.\n$");
  // 32768 * 1024 / (4 * 128) = 65536 is one above the limit. Width 256 halves that to 32768.
  width_result w = widths(32768 * 1024, 128, 128);
  EXPECT_EQ(w.t0, 256);
  EXPECT_EQ(w.t1, 128);
  EXPECT_EQ(w.err,
            "fft length / (4 * threads[0]) = 65536 must be less than the max block size = 65535\n"
            "Increasing threads[0] to 256\n");
}

TEST_F(EngineTable, LengthsTheDeviceCannotCoverAreRefused) {
  // Fewer than 32 threads per block: no square width fits.
  device_prop.maxThreadsPerBlock = 16;
  EXPECT_EXIT(set_widths(4096 * 1024, 256, 128), testing::ExitedWithCode(2),
              "^The fft 4096K is too big for this device.\n$");
  device_prop.maxThreadsPerBlock = 1024;
  // 1088 = 64 * 17 and 3M + 64 carry only 2^6.
  for (int n : {1088, 3 * 1024 * 1024 + 64})
    EXPECT_EXIT(set_widths(n, 256, 128), testing::ExitedWithCode(2),
                "^An fft of that size must be divisible by 128\n$");
  // 1152 = 128 * 9 passes, with the square width cut to fit.
  width_result w = widths(1152, 256, 128);
  // 4 * 32 = 128 divides 1152, but 4 * 64 = 256 does not, so 32 is the largest width that fits.
  EXPECT_EQ(w.t0, 32);
}

}  // namespace

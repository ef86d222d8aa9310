// Interactive key commands: the 1-2-5 steps, every command's setting, message
// and result, the settings listing, the output-format reload, and how a key
// is taken from standard input.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform/os/os.h"
#include "support/portable.h"
#include "support/run_program.h"
#include "testrun/testrun.h"

namespace {

// Both step functions are checked on the same inputs. Values on the 1-2-5 series move to their
// neighbour there, so 20 goes up to 50 and down to 10. Values off the series double or halve with
// truncation, so 25 gives 50 and 12.
TEST(KeySteps, OneTwoFiveSeries) {
  struct step {
    int32_t from, up, down;
  };
  // The rows also pin the ends of the range. 1 has no lower step and stays 1, while 1500000000
  // cannot double within 32 bits and stays as it is on the way up, yet still halves to 750000000.
  const step cases[] = {
      {1, 2, 1},           {2, 5, 1},           {5, 10, 2},        {10, 20, 5},
      {20, 50, 10},        {50, 100, 20},       {100, 200, 50},    {3, 6, 1},
      {25, 50, 12},        {250, 500, 125},     {500, 1000, 200},  {100000, 200000, 50000},
      {200000, 500000, 100000}, {500000, 1000000, 200000}, {1000000, 2000000, 500000},
      {7, 14, 3},          {120, 240, 60},
      // Values of 0 and below: up goes to 1, down stays.
      {0, 1, 0},           {-5, 1, -5},
      // Up would pass 2^31 - 1: unchanged.
      {2000000000, 2000000000, 1000000000}, {1500000000, 1500000000, 750000000},
      {2147483647, 2147483647, 1073741823}, {1000000000, 2000000000, 500000000},
  };
  for (const step& c : cases) {
    EXPECT_EQ(step_up_125(c.from), c.up) << "up from " << c.from;
    EXPECT_EQ(step_down_125(c.from), c.down) << "down from " << c.from;
  }
}

// The process-wide values the key commands read and change.
struct key_state {
  // The default member initializers copy the globals when an object is constructed, so writing
  // key_state() is what takes the snapshot.
  settings_record s = settings;
  int32_t t0 = threads[0], t1 = threads[1], req = fft_req;
  int32_t count = fft_count, lo = fft_lo, hi = fft_hi;
  // Braces around two pointers select the iterator-range constructor, because pointers do not
  // convert to int32_t elements. The whole array is copied, not just fft_count entries, since
  // SetUp clears all of it.
  std::vector<int32_t> table{fft_table, fft_table + FFT_TABLE_MAX};
  cudaDeviceProp prop = device_prop;
  // Must mirror the members above: a global that a test changes but that is missing here would
  // leak into later tests in the same process.
  void restore() const {
    settings = s;
    threads[0] = t0;
    threads[1] = t1;
    fft_req = req;
    fft_count = count;
    fft_lo = lo;
    fft_hi = hi;
    std::copy(table.begin(), table.end(), fft_table);
    device_prop = prop;
  }
};

// Gives each test the same known globals before it presses keys, and puts the former values back
// afterwards. Derived fixtures must call both SetUp and TearDown of this class.
class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The snapshot has to come before the first assignment below, or TearDown would restore the
    // test values instead of the real ones.
    saved_ = key_state();
    // Zeroing the record turns off the flags that are not set below, such as Polite, Sleep,
    // BigCarry and SaveAllCheckpoints. The settings listing relies on this for its 0 in the
    // checkpoints row.
    std::memset(&settings, 0, sizeof settings);
    settings.CheckpointIterations = 100000;
    settings.ReportIterations = 10000;
    settings.ErrorIterations = 100;
    settings.ErrorLimit = 40;
    settings.ErrorReset = 85;
    settings.PoliteValue = 1;
    settings.SleepValue = 100;
    std::strcpy(settings.SaveFolder, "savefiles");
    std::strcpy(settings.ini_file, "Brannoxel.ini");
    std::strcpy(settings.WorkFile, "worktodo.txt");
    std::strcpy(settings.ResultsFile, "results.txt");
    threads[0] = 256;
    threads[1] = 128;
    // Lengths of 1K to 6K, where K is 1024. The three indices below pick entries from this table:
    // fft_lo 1 is 2K, fft_req 2 is 3K and fft_hi 4 is 5K.
    const int32_t table[] = {1024, 2048, 3072, 4096, 5120, 6144};
    std::memset(fft_table, 0, sizeof fft_table);
    std::memcpy(fft_table, table, sizeof table);
    // Must equal the number of entries copied above, because the F key takes fft_count - 1 as its
    // last valid index.
    fft_count = 6;
    fft_lo = 1;
    fft_hi = 4;
    fft_req = 2;
    // Fixed device limits keep the block-size tests independent of the GPU in the machine: at most
    // 1024 threads per block and 65535 blocks in the grid.
    device_prop.maxThreadsPerBlock = 1024;
    device_prop.maxGridSize[0] = 65535;
  }
  void TearDown() override { saved_.restore(); }

  struct outcome {
    int result;
    std::string out;
  };
  // Runs one command directly, without standard input, and returns its result code together with
  // the exact text it printed. The length n matters to the block-size keys.
  static outcome press(char key, int n = 4096) {
    testing::internal::CaptureStdout();
    int result = apply_key(key, n);
    // Text still held in the stdio buffer has to reach the captured descriptor before the capture
    // ends.
    std::fflush(stdout);
    return {result, testing::internal::GetCapturedStdout()};
  }

 private:
  key_state saved_;
};

// One key press: the setting is put to before, the key is applied, then the setting, the message
// and the result code are compared.
struct press_case {
  char key;
  // Points straight at the global setting, which lets a single loop check commands that act on
  // different fields.
  int32_t* field;
  int32_t before, after;
  const char* message;
  // In the tables here 0 goes with commands that need nothing further from the caller, while the
  // error_iter and error_limit keys return 4, even when the limit is already reached.
  int result;
};

TEST_F(KeyCommands, SettingChangesWithMessageAndResult) {
  // Several rows pin the limits. R takes 97 to 102 but leaves 100 and 102 alone, so the cap is
  // tested before 5 is added. O and o wrap around between 1 and 100. b flips the lowest bit, so 2
  // becomes 3 and selects 64 bit. i on 10 keeps 10, though its message names the bound 20.
  const press_case cases[] = {
      {'T', &settings.CheckpointIterations, 100000, 200000, " -- checkpoint_iter increased to 200000\n", 0},
      {'T', &settings.CheckpointIterations, 200000, 500000, " -- checkpoint_iter increased to 500000\n", 0},
      {'T', &settings.CheckpointIterations, 500000, 1000000, " -- checkpoint_iter increased to 1000000\n", 0},
      {'t', &settings.CheckpointIterations, 1000000, 500000, " -- checkpoint_iter decreased to 500000\n", 0},
      {'t', &settings.CheckpointIterations, 500000, 200000, " -- checkpoint_iter decreased to 200000\n", 0},
      {'t', &settings.CheckpointIterations, 200000, 100000, " -- checkpoint_iter decreased to 100000\n", 0},
      {'Y', &settings.ReportIterations, 3, 6, " -- report_iter increased to 6\n", 0},
      {'y', &settings.ReportIterations, 3, 1, " -- report_iter decreased to 1\n", 0},
      {'y', &settings.ReportIterations, 1, 1, " -- report_iter decreased to 1\n", 0},
      {'U', &settings.ErrorIterations, 100, 200, " -- error_iter increased to 200\n", 4},
      {'u', &settings.ErrorIterations, 100, 50, " -- error_iter decreased to 50\n", 4},
      {'Q', &settings.SleepValue, 0, 1, " -- sleep value increased to 1\n", 0},
      {'q', &settings.SleepValue, 100, 50, " -- sleep value decreased to 50\n", 0},
      {'I', &settings.ErrorLimit, 10, 11, " -- error_limit increased to 11\n", 4},
      {'I', &settings.ErrorLimit, 46, 47, " -- error_limit increased to 47\n", 4},
      {'I', &settings.ErrorLimit, 47, 47, " -- error_limit is already 47. Larger values are not allowed.\n", 4},
      {'i', &settings.ErrorLimit, 21, 20, " -- error_limit decreased to 20.\n", 4},
      {'i', &settings.ErrorLimit, 20, 20, " -- error_limit is already 20. Smaller values are not allowed.\n", 4},
      {'i', &settings.ErrorLimit, 10, 10, " -- error_limit is already 20. Smaller values are not allowed.\n", 4},
      {'R', &settings.ErrorReset, 100, 100, " -- error_reset increased to 100\n", 0},
      {'R', &settings.ErrorReset, 97, 102, " -- error_reset increased to 102\n", 0},
      {'R', &settings.ErrorReset, 102, 102, " -- error_reset increased to 102\n", 0},
      {'r', &settings.ErrorReset, 85, 80, " -- error_reset decreased to 80\n", 0},
      {'r', &settings.ErrorReset, 0, 0, " -- error_reset decreased to 0\n", 0},
      // Never below 0: a negative percentage would make the running error negative.
      {'r', &settings.ErrorReset, 3, 0, " -- error_reset decreased to 0\n", 0},
      {'O', &settings.PoliteValue, 50, 100, " -- polite interval increased to 100\n", 0},
      {'O', &settings.PoliteValue, 100, 1, " -- polite interval cycled back to 1\n", 0},
      {'o', &settings.PoliteValue, 1, 100, " -- polite interval cycled back to 100\n", 0},
      {'o', &settings.PoliteValue, 100, 50, " -- polite interval decreased to 50\n", 0},
      {'b', &settings.BigCarry, 0, 1, " -- Using 64 bit rcb and splice kernels.\n", 0},
      {'b', &settings.BigCarry, 1, 0, " -- Using 32 bit rcb and splice kernels.\n", 0},
      {'b', &settings.BigCarry, 2, 3, " -- Using 64 bit rcb and splice kernels.\n", 0},
      {'s', &settings.SaveAllCheckpoints, 0, 1, " -- enabling -s.\n", 0},
      {'s', &settings.SaveAllCheckpoints, 1, 0, " -- disabling -s.\n", 0},
  };
  // Each row writes its own starting value, so rows do not depend on the order. Settings changed
  // by earlier rows are not reset in between.
  for (const press_case& c : cases) {
    *c.field = c.before;
    outcome o = press(c.key);
    EXPECT_EQ(*c.field, c.after) << c.key << " on " << c.before;
    EXPECT_EQ(o.out, c.message) << c.key << " on " << c.before;
    EXPECT_EQ(o.result, c.result) << c.key << " on " << c.before;
  }
}

// The number shown is the value multiplied by the flag after the toggle: 10 x 1 prints 10, and the
// second press prints 10 x 0 = 0. PoliteValue itself keeps its 10, ready for the next time the
// flag is on.
TEST_F(KeyCommands, FlagsShowValueTimesFlag) {
  settings.Polite = 0;
  settings.PoliteValue = 10;
  EXPECT_EQ(press('p').out, " -- polite = 10\n");
  EXPECT_EQ(settings.Polite, 1);
  EXPECT_EQ(press('p').out, " -- polite = 0\n");
  EXPECT_EQ(settings.Polite, 0);

  // The sleep key follows the same rule with its own pair of fields: 200 x 1, then 200 x 0.
  settings.Sleep = 0;
  settings.SleepValue = 200;
  outcome o = press('x');
  EXPECT_EQ(o.out, " -- sleep = 200\n");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(press('x').out, " -- sleep = 0\n");
}

// A refused change still prints the usual increased or decreased message, with the size that
// stayed in force, and still returns 0.
TEST_F(KeyCommands, BlockSizesFollowDeviceAndLengthLimits) {
  struct block_case {
    char key;
    int32_t square, splice, n;
    int32_t square_after, splice_after;
    const char* message;
  };
  // With n = 4096, 512 is accepted because 8 x 512 divides n. With n = 2^20 the length would allow
  // more, so the 1024 thread limit is what stops W. Lowering stops at 32. The grid rows sit on
  // both sides of the limit: 2^24 / 128 is 131072 blocks, too many, while 65535 * 128 gives
  // exactly 65535 and is allowed.
  const block_case cases[] = {
      {'W', 256, 128, 4096, 512, 128, " -- square threads increased to 512\n"},
      // n not a multiple of 8 x 512
      {'W', 512, 128, 3072, 512, 128, " -- square threads increased to 512\n"},
      {'W', 1024, 128, 1 << 20, 1024, 128, " -- square threads increased to 1024\n"},
      {'w', 256, 128, 4096, 128, 128, " -- square threads decreased to 128\n"},
      {'w', 32, 128, 4096, 32, 128, " -- square threads decreased to 32\n"},
      // halving would need more blocks than the grid allows: 2^24 / 128 > 65535
      {'w', 64, 128, 1 << 24, 64, 128, " -- square threads decreased to 64\n"},
      {'w', 64, 128, 65535 * 128, 32, 128, " -- square threads decreased to 32\n"},
      {'E', 256, 128, 4096, 256, 256, " -- splice threads increased to 256\n"},
      {'E', 256, 1024, 4096, 256, 1024, " -- splice threads increased to 1024\n"},
      {'e', 256, 128, 4096, 256, 64, " -- splice threads decreased to 64\n"},
      {'e', 256, 32, 4096, 256, 32, " -- splice threads decreased to 32\n"},
  };
  // Both sizes are set and compared in each row, which also shows that the square keys leave the
  // splice size alone and the other way round.
  for (const block_case& c : cases) {
    threads[0] = c.square;
    threads[1] = c.splice;
    outcome o = press(c.key, c.n);
    EXPECT_EQ(threads[0], c.square_after) << c.key << " " << c.square << " n " << c.n;
    EXPECT_EQ(threads[1], c.splice_after) << c.key << " " << c.splice;
    EXPECT_EQ(o.out, c.message);
    EXPECT_EQ(o.result, 0);
  }
}

// The request is an index into fft_table, not a length. Result 1 is returned even when the index
// is already at an end of the table and cannot move.
TEST_F(KeyCommands, FftRequestMovesOneIndexWithinTheTable) {
  fft_req = 2;
  outcome up = press('F');
  EXPECT_EQ(up.out, " -- Increasing fft length.\n");
  EXPECT_EQ(up.result, 1);
  EXPECT_EQ(fft_req, 3);
  // The last index is 5, above the fft_hi of 4 from SetUp. F leaves it there, so the key is
  // bounded by the table and not by the range for the exponent.
  fft_req = fft_count - 1;
  EXPECT_EQ(press('F').result, 1);
  EXPECT_EQ(fft_req, fft_count - 1);

  // Starts at fft_lo, which is 1 here, and still goes down to 0.
  fft_req = 1;
  outcome down = press('f');
  EXPECT_EQ(down.out, " -- Decreasing fft length.\n");
  EXPECT_EQ(down.result, 1);
  EXPECT_EQ(fft_req, 0);  // 0: the engine takes the length in use again
  EXPECT_EQ(press('f').result, 1);
  EXPECT_EQ(fft_req, 0);
}

// Result 2 belongs to the timer reset. The other keys must give 0, print nothing and change
// nothing.
TEST_F(KeyCommands, TimerResetAndKeysThatDoNothing) {
  outcome n = press('n');
  EXPECT_EQ(n.out, " -- resetting timer.\n");
  EXPECT_EQ(n.result, 2);

  settings_record before = settings;
  int32_t t0 = threads[0], t1 = threads[1], req = fft_req;
  // The capitals are those of commands that exist in lower case alone, so a case-insensitive match
  // would fail here. The rest are a digit, whitespace and Escape. Keep \x1b last: a hex digit
  // placed after it would be read as part of the escape.
  for (char key : std::string("MNPBSXZ7 \n\r\x1b")) {
    outcome o = press(key);
    // Prints the character code, since several of these keys are not printable.
    EXPECT_EQ(o.result, 0) << "key " << int(key);
    EXPECT_EQ(o.out, "") << "key " << int(key);
  }
  // Comparing the whole record catches a change in any setting, including the file names.
  EXPECT_EQ(std::memcmp(&before, &settings, sizeof settings), 0);
  EXPECT_EQ(threads[0], t0);
  EXPECT_EQ(threads[1], t1);
  EXPECT_EQ(fft_req, req);
}

// The flags and the device number are set to values other than the zeros from SetUp, so those rows
// must come from the live settings.
TEST_F(KeyCommands, ListsTheSettings) {
  settings.Polite = 1;
  settings.PoliteValue = 50;
  settings.Sleep = 1;
  settings.BigCarry = 1;
  settings.DeviceNumber = 3;
  // Index 2 is the current request, so this entry supplies the current fft row: 3584 / 1024 is 3.5
  // and integer division drops the half.
  fft_table[2] = 3584;  // 3.5K shows truncated as 3K
  outcome o = press('z');
  EXPECT_EQ(o.result, 0);
  // The match is exact, including row order, column spacing and the final newline. A new row in
  // the listing has to be added here as well.
  EXPECT_EQ(o.out,
            "  -- fft count                      6\n"
            "  -- current fft                    3K\n"
            "  -- smallest fft for this exponent 2K\n"
            "  -- largest fft for this exponent  5K\n"
            "  -- square threads                 256\n"
            "  -- splice threads                 128\n"
            "  -- checkpoint interval            100000\n"
            "  -- report interval                10000\n"
            "  -- error check interval           100\n"
            "  -- error reset percent            85\n"
            "  -- error limit                    40\n"
            "  -- polite flag                    1\n"
            "  -- polite value                   50\n"
            "  -- sleep flag                     1\n"
            "  -- sleep value                    100\n"
            "  -- 64 bit carry flag              1\n"
            "  -- save all checkpoints flag      0\n"
            "  -- device number                  3\n"
            "  -- savefile folder                savefiles\n"
            "  -- ini file                       Brannoxel.ini\n"
            "  -- input file                     worktodo.txt\n"
            "  -- results file                   results.txt\n");
}

// Covers three ini states in turn: all keys present, some missing, and no file. Each stage starts
// from the values the previous one left, so stale text would show up.
TEST_F(KeyCommands, ReloadsOutputFormatFromTheIniFile) {
  temp_dir dir;
  std::string ini = dir.file("keys.ini");
  // The path length depends on the temporary directory. The strcpy below does not check bounds, so
  // the test stops here if the path and its terminator would not fit.
  ASSERT_LT(ini.size(), sizeof settings.ini_file);
  std::strcpy(settings.ini_file, ini.c_str());
  std::strcpy(settings.OutputString, "old");
  std::strcpy(settings.OutputHeader, "old header");
  settings.OutputHInterval = 0;
  std::memset(report_slots, 0, sizeof report_slots);  // room for the new literal
  // Fields count as set, yet m reads them again.
  write_file(ini, "OutputString=it %i\r\nOutputHeader=head\nOutputHInterval=4\n");
  outcome o = press('m');
  EXPECT_EQ(o.out, " -- refreshing output format options.\n");
  EXPECT_EQ(o.result, 0);
  // The first line of the ini file ends in CR LF and the others in LF alone. The carriage return
  // must not end up in the value.
  EXPECT_STREQ(settings.OutputString, "it %i");
  EXPECT_STREQ(settings.OutputHeader, "head");
  EXPECT_EQ(settings.OutputHInterval, 4);
  // The template is compiled again: a literal slot followed by the iteration.
  EXPECT_GE(report_tokens[0], 30);
  // A token of 30 or more is used directly as an index into report_slots. The blank before %i
  // belongs to the literal and must survive.
  EXPECT_STREQ(report_slots[report_tokens[0]], "it ");
  // 12 is the token that %i compiles to, and the -1 after it ends the list.
  EXPECT_EQ(report_tokens[1], 12);
  EXPECT_EQ(report_tokens[2], -1);

  // Missing keys fall back to "0", "0" and 0: the built-in progress line.
  write_file(ini, "OutputString=kept\n");
  // The header "head" and interval 4 from the first load must not survive a file that leaves those
  // keys out.
  press('m');
  EXPECT_STREQ(settings.OutputString, "kept");
  EXPECT_STREQ(settings.OutputHeader, "0");
  EXPECT_EQ(settings.OutputHInterval, 0);

  // No ini file at all: all three defaults, silently.
  std::strcpy(settings.ini_file, dir.file("missing.ini").c_str());
  // press captures standard output alone, so standard error needs its own capture to prove that
  // the missing file is not reported.
  testing::internal::CaptureStderr();
  press('m');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(settings.OutputString, "0");
  EXPECT_STREQ(settings.OutputHeader, "0");
  EXPECT_EQ(settings.OutputHInterval, 0);
}

// Runs handle_key with standard input fed from a pipe.
class KeyInput : public KeyCommands {
 protected:
  void SetUp() override {
    KeyCommands::SetUp();
    saved_stdin_ = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin_, 0);
    ASSERT_EQ(make_pipe(pipe_), 0);
    ASSERT_GE(dup2(pipe_[0], STDIN_FILENO), 0);
    close(pipe_[0]);
    os_key_reset();
  }
  void TearDown() override {
    if (pipe_[1] >= 0) close(pipe_[1]);
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    os_key_reset();
    KeyCommands::TearDown();
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(pipe_[1], text.data(), text.size()), (ssize_t)text.size());
  }
  void close_input() {
    close(pipe_[1]);
    pipe_[1] = -1;
  }
  static outcome handle() {
    testing::internal::CaptureStdout();
    int result = handle_key(4096);
    return {result, testing::internal::GetCapturedStdout()};
  }
  // What is still waiting on standard input, buffered or not.
  static std::string waiting() {
    std::string rest;
    while (os_key_waiting()) rest.push_back((char)os_key_read());
    return rest;
  }

 private:
  int saved_stdin_ = -1;
  int pipe_[2] = {-1, -1};
};

// Y raises the report interval from 10000 to 20000 and returns 0, after which the second line goes
// too, not just the rest of the first.
TEST_F(KeyInput, CommandWithResultZeroDiscardsTheRestOfTheInput) {
  type("Ydf\nF\n");
  outcome o = handle();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, " -- report_iter increased to 20000\n");
  EXPECT_EQ(waiting(), "");
  EXPECT_EQ(fft_req, 2);  // the F behind it was dropped
}

// An unknown key gives result 0 like a finished command, so the T behind it is dropped and the
// checkpoint interval keeps its 100000.
TEST_F(KeyInput, UnknownCharacterDiscardsTheRestOfTheInput) {
  type("?T\n");
  outcome o = handle();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(waiting(), "");
  EXPECT_EQ(settings.CheckpointIterations, 100000);
}

// A non-zero result tells the caller to act first, so handle_key takes one character and leaves
// the rest. After "F\nz" the newline and the z are still waiting.
TEST_F(KeyInput, DriverCommandsLeaveTheRestForLater) {
  struct keep_case {
    std::string typed;
    int result;
  };
  const keep_case cases[] = {{"F\nz", 1}, {"f\nz", 1}, {"n\nz", 2}, {"I\nz", 4},
                             {"i\nz", 4}, {"U\nz", 4}, {"u\nz", 4}};
  for (const keep_case& c : cases) {
    type(c.typed);
    EXPECT_EQ(handle().result, c.result) << c.typed;
    // Besides checking the remainder, this drains it, so the next row starts with its own key.
    EXPECT_EQ(waiting(), c.typed.substr(1)) << c.typed;
  }
}

// A closed input must neither block nor act as a key: the result is 0, nothing is printed and no
// setting changes.
TEST_F(KeyInput, EndOfInputIsNoKey) {
  close_input();
  settings_record before = settings;
  outcome o = handle();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(std::memcmp(&before, &settings, sizeof settings), 0);
  // End of file persists, so a second call has to behave like the first.
  EXPECT_EQ(handle().result, 0);
}

}  // namespace

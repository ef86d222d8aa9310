// Work-file lines, taking and removing assignments, exponent checks.
#include <gmp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/workfile.h"
#include "platform/os/os.h"
#include "support/files.h"
#include "support/portable.h"

namespace {

// An independent reference for is_prime. GMP returns 0 for a composite and 1 or 2 for a probable
// or certain prime, so anything but 0 counts as prime.
bool gmp_is_prime(uint32_t a) {
  mpz_t z;
  mpz_init_set_ui(z, a);
  int r = mpz_probab_prime_p(z, 30);
  mpz_clear(z);
  return r != 0;
}

// Both ends are included. The counter has 64 bits because a 32-bit one would wrap to 0 after
// 4294967295 and never pass the upper end. The loop gives up after five mismatches to keep a
// broken run readable.
void expect_is_prime_matches(uint64_t from, uint64_t to) {
  int mismatches = 0;
  for (uint64_t a = from; a <= to && mismatches < 5; a++) {
    bool expected = gmp_is_prime(static_cast<uint32_t>(a));
    // Compared with exactly 1 or 0, so another non-zero result for a prime is a failure too.
    if (is_prime(static_cast<uint32_t>(a)) != (expected ? 1 : 0)) {
      ADD_FAILURE() << "is_prime(" << a << ") should be " << expected;
      mismatches++;
    }
  }
}

TEST(AppIsPrime, MatchesReferenceOnRanges) {
  expect_is_prime_matches(0, 200000);
  // Crosses 2^31, where a value held in a signed 32-bit integer would turn negative.
  expect_is_prime_matches((1ull << 31) - 50000, (1ull << 31) + 50000);
  // Squares and near-squares of the primes just below 2^16.
  expect_is_prime_matches(65521ull * 65521 - 2000, 65521ull * 65521 + 2000);
  // Runs up to the largest 32-bit value, where a divisor squared in 32 bits could overflow.
  expect_is_prime_matches((1ull << 32) - 100000, (1ull << 32) - 1);
}

TEST(AppIsPrime, KnownValues) {
  // The products fit in 32 bits, for example 65521 * 65537 = 4294049777. Their smallest divisors
  // lie just below 2^16, so a search for divisors that stops too early would call them prime.
  const std::vector<std::pair<uint32_t, int>> cases = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {65521, 1}, {65537, 1},
      {4294967291u, 1},                 // largest prime below 2^32
      {4294967295u, 0},                 // 2^32 - 1
      {65521u * 65537u, 0},             // largest prime below 2^16 times 2^16 + 1
      {65521u * 65521u, 0}, {65519u * 65521u, 0}, {2147483647u, 1}, {86243, 1}, {86249, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prime(c.first), c.second) << c.first;
}

TEST(AppCheckAssignment, ExponentAndFftRequest) {
  // A result of 1 accepts, 0 refuses and -1 warns of an exponent that is not prime. A null message
  // stands for the FFT length warning, which is put together from n.
  struct check_case {
    int32_t p, n;
    int result;
    const char* message;
  };
  const std::string bad_fft_tail =
      " is invalid, it must be a multiple of 1024. See Brannoxel.ini for more details about "
      "good lengths.\n";
  // The order of the checks matters: the size of the exponent first, then the FFT length, then
  // primality. So 7499 with length 1000 gets only the size warning, and 86244 with 1000 only the
  // length warning. A length of 0 means no request, values up to 255 pass as table indexes, and
  // from 256 on a multiple of 1024 is needed.
  const std::vector<check_case> cases = {
      {7499, 0, 0, "Warning: exponents < 7500 are not supported!\n"},
      {7499, 1000, 0, "Warning: exponents < 7500 are not supported!\n"},  // size comes first
      {-5, 0, 0, "Warning: exponents < 7500 are not supported!\n"},
      {7500, 0, -1, "Warning: exponent is not prime!\n"},
      {7507, 0, 1, ""},
      {86244, 0, -1, "Warning: exponent is not prime!\n"},
      {86243, 4096, 1, ""},
      {86243, 12, 1, ""},  // an index into the FFT table
      {86243, 255, 1, ""},
      {86243, 256, 0, nullptr},
      {86243, 1000, 0, nullptr},
      {86243, 4097, 0, nullptr},
      {86244, 1000, 0, nullptr},  // refused before the primality warning
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    int r = check_assignment(c.p, c.n);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.p << " " << c.n;
    std::string expected =
        c.message ? c.message : "Warning: FFT length " + std::to_string(c.n) + bad_fft_tail;
    EXPECT_EQ(err, expected) << c.p << " " << c.n;
  }
}

// Holds copies, so results can be compared after the stream and the parser's buffers are gone.
struct line_result {
  int code;
  int32_t exponent, fft_length;
  std::string aid, raw;
};

line_result parse_text(const std::string& text) {
  FILE* f = text_stream(text);
  assignment a;
  a.exponent = -9;
  a.fft_length = -9;
  std::strcpy(a.aid, "stale");
  char raw[SETTING_TEXT_SIZE];
  line_result r;
  r.code = parse_work_line(f, &a, raw);
  std::fclose(f);
  r.exponent = a.exponent;
  r.fft_length = a.fft_length;
  r.aid = a.aid;
  r.raw = raw;
  return r;
}

// The codes seen here: 0 valid, 3 no known keyword, 4 a field that cannot be read, 5 a number out
// of range or missing, 6 blank, 7 comment. The end of the file gives 1.
TEST(AppWorkLine, ParsesAssignmentLines) {
  struct work_case {
    std::string line;
    int code;
    int32_t exponent, fft_length;
    std::string aid;
  };
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  // Of several numbers the largest becomes the exponent, while of several lengths or ids the last
  // one counts. K multiplies by 1024, so 4096K and 4M both give 4194304. 3000000K is 3072000000,
  // which does not fit a signed 32-bit integer, so it gets code 5. Six fields are too many, but
  // commas inside a trailing comment are not counted.
  const std::vector<work_case> cases = {
      {"Test=86243\n", 0, 86243, 0, ""},
      {"test=86243\n", 0, 86243, 0, ""},
      {"TEST=86243\n", 0, 86243, 0, ""},
      {"doublecheck=86243\n", 0, 86243, 0, ""},
      {"DOUBLECHECK=86243\n", 0, 86243, 0, ""},
      {"  \tDoubleCheck=   86243\n", 0, 86243, 0, ""},
      {"Test=86243", 0, 86243, 0, ""},  // last line without its newline
      {"Test=" + id + ",86243\n", 0, 86243, 0, id},
      {"Test=86243," + id + "\n", 0, 86243, 0, id},
      {"Test=N/A,86243\n", 0, 86243, 0, "N/A"},
      {"Test=12345678901234567890,86243\n", 5, 0, 0, ""},  // decimal-only id is a number
      {"Test=4294967296,86243\n", 5, 0, 0, ""},
      {"Test=2147483648,86243\n", 5, 0, 0, ""},
      {"Test=-5,86243\n", 5, 0, 0, ""},
      {"Test=7507, 86243 ,11213\n", 0, 86243, 0, ""},  // the largest number
      {"Test=86243,4096K\n", 0, 86243, 4194304, ""},
      {"Test=86243,4M\n", 0, 86243, 4194304, ""},
      {"Test=86243,4096K,8K\n", 0, 86243, 8192, ""},  // the last length
      {"Test=AB,86243,CD\n", 0, 86243, 0, "CD"},      // the last id
      {"Test=86243,abc  \n", 0, 86243, 0, "abc  "},   // trailing blanks stay
      {"Test=86243,4096 K\n", 4, 86243, 0, ""},
      {"Test=86243,K\n", 4, 86243, 0, ""},
      {"Test=86243,3000000K\n", 5, 86243, 0, ""},
      {"Test=86243,5000000K\n", 5, 86243, 0, ""},
      {"Test=86243,2K\n", 5, 86243, 2048, ""},
      {"Test=99\n", 5, 99, 0, ""},
      {"Test=ABC\n", 5, 0, 0, "ABC"},  // no number at all
      {"Test=xyz\n", 4, 0, 0, ""},
      {"Test=\n", 4, 0, 0, ""},
      {"Test=86243,\n", 4, 86243, 0, ""},
      {"Test=1,2,3,4,5,86243\n", 4, 0, 0, ""},
      {"Test=1,2,3,86243 # a,b,c,d,e,f\n", 0, 86243, 0, ""},
      {"Test=86243 // note\n", 0, 86243, 0, ""},
      {"Test=86243,N/A//note\n", 4, 86243, 0, ""},  // the last field ends at its first '/'
      {"Test=86243,N/A#note\n", 0, 86243, 0, "N/A"},
      {"Test=86243\\\\note\n", 0, 86243, 0, ""},
      {"Test=86243,ABCD\r\n", 0, 86243, 0, "ABCD"},  // a CR-LF line end
      {"Foo=86243\n", 3, 0, 0, ""},
      {"Test 86243\n", 3, 0, 0, ""},
      {"\n", 6, 0, 0, ""},
      {"   \t\r\n", 6, 0, 0, ""},
      {"// Test=86243\n", 7, 0, 0, ""},
      {"\\\\ Test=86243\n", 7, 0, 0, ""},
      {"  # Test=86243\n", 7, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    line_result r = parse_text(c.line);
    EXPECT_EQ(r.code, c.code);
    // For the other codes the numbers in the table are not compared.
    if (c.code == 0 || c.code == 5) {
      EXPECT_EQ(r.exponent, c.exponent);
      EXPECT_EQ(r.fft_length, c.fft_length);
    }
    // The id is compared only for valid lines, so the "ABC" listed with code 5 is not checked.
    if (c.code == 0) {
      EXPECT_EQ(r.aid, c.aid);
    }
  }
  // At the end of the file the parser still clears the fields: exponent goes from -9 to 0 and the
  // id from "stale" to empty.
  line_result end = parse_text("");
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.exponent, 0);
  EXPECT_EQ(end.aid, "");
}

TEST(AppWorkLine, LineLengthLimit) {
  // The part up to '#' has 12 characters, and 178 more make 190, the longest line accepted.
  std::string line190 = "Test=86243 #" + std::string(178, 'x');
  ASSERT_EQ(line190.size(), 190u);
  std::string line191 = line190 + "x";
  // The CR of a CR-LF line end is no visible character and no part of the quote.
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR-LF" : "LF");
    // A second line follows, so the parser has to stop at the line end and not merely at the end
    // of the text.
    line_result r = parse_text(line190 + end + "Test=7507" + end);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.exponent, 86243);
    EXPECT_EQ(r.raw, line190);

    r = parse_text(line191 + end);
    EXPECT_EQ(r.code, 2);
    // The raw text holds 191 characters, the 190 allowed and the one that proves the line too
    // long.
    EXPECT_EQ(r.raw, line191);
  }
}

TEST(AppWorkLine, RestOfLongLineIsNoLineOfItsOwn) {
  // The tail of the long line would read as an assignment on its own.
  std::string long_line = "# " + std::string(250, '-') + "Test=11213";
  std::string text = long_line + "\nTest=86243\n";
  FILE* f = text_stream(text);
  assignment a;
  char raw[SETTING_TEXT_SIZE];
  EXPECT_EQ(parse_work_line(f, &a, raw), 2);
  EXPECT_EQ(std::string(raw), long_line.substr(0, 191));
  EXPECT_EQ(parse_work_line(f, &a, nullptr), 0);
  EXPECT_EQ(a.exponent, 86243);
  EXPECT_EQ(parse_work_line(f, &a, nullptr), 1);
  std::fclose(f);
}

// This process's temporary work file beside a work file in folder.
std::string temporary_name(const std::string& folder) {
  return folder + "/__worktodo__." + std::to_string(os_process_id()) + ".tmp";
}

void set_read_only(const std::string& name, bool read_only) {
  namespace fs = std::filesystem;
  fs::permissions(name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  read_only ? fs::perm_options::remove : fs::perm_options::add);
}

class AppWorkFile : public testing::Test {
 protected:
  temp_dir dir;
  std::string old_cwd;
  std::string out, err;

  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // names without a folder are in dir
    fft_req = 0;
  }
  void TearDown() override { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }

  int take(const std::string& text, int32_t* p, char* aid) {
    write_file("worktodo.txt", text);
    return take_existing(p, aid);
  }
  int take_existing(int32_t* p, char* aid, const char* name = "worktodo.txt") {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = get_next_assignment(name, p, aid);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return r;
  }
  int remove(const std::string& text, int32_t p, const char* name = "worktodo.txt") {
    write_file(name, text);
    return remove_existing(p, name);
  }
  int remove_existing(int32_t p, const char* name = "worktodo.txt") {
    testing::internal::CaptureStderr();
    int r = clear_assignment(name, p);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
  std::vector<std::string> temporary_files() const {
    return files_named_from("__worktodo__", dir.path());
  }
};

TEST_F(AppWorkFile, TakesFirstValidAssignmentAndWarnsAboutBadLines) {
  int32_t p = -1;
  char aid[SETTING_TEXT_SIZE] = "old";
  int r = take(
      "# queue\n\nFoo=1\nTest=7499\nDoubleCheck=7500\nTest=86243,4096K,ABCDEF\nTest=7507\n", &p,
      aid);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(p, 86243);
  EXPECT_EQ(fft_req, 4194304);
  EXPECT_STREQ(aid, "ABCDEF");
  // The quoted warnings go to stderr and the reasons to stdout. Captured apart, each "Reason: " is
  // therefore followed directly by the next warning. The message about the exponent precedes the
  // warning that quotes its line.
  EXPECT_EQ(err,
            "Warning: ignoring line 3: \"Foo=1\" in \"worktodo.txt\". Reason: "
            "Warning: exponents < 7500 are not supported!\n"
            "Warning: ignoring line 4: \"Test=7499\" in \"worktodo.txt\". Reason: "
            "Warning: exponent is not prime!\n"
            "Warning: ignoring line 5: \"DoubleCheck=7500\" in \"worktodo.txt\". Reason: ");
  // An exponent that is merely not prime is skipped as invalid data too, just like one that is too
  // small.
  EXPECT_EQ(out, "doesn't begin with Test= or DoubleCheck=.\ninvalid data.\ninvalid data.\n");
}

TEST_F(AppWorkFile, WarningsQuoteACrLfLineWithoutItsLineEnd) {
  int32_t p = -1;
  // A CR in the quote would send the terminal back to the start of the line.
  ASSERT_EQ(take("Foo=1\r\nTest=7499\r\nTest=7507\r\n", &p, nullptr), 0);
  EXPECT_EQ(p, 7507);
  EXPECT_EQ(err,
            "Warning: ignoring line 1: \"Foo=1\" in \"worktodo.txt\". Reason: "
            "Warning: exponents < 7500 are not supported!\n"
            "Warning: ignoring line 2: \"Test=7499\" in \"worktodo.txt\". Reason: ");
}

TEST_F(AppWorkFile, LineWithoutFftLengthLeavesTheRequest) {
  fft_req = 12;
  int32_t p = -1;
  ASSERT_EQ(take("Test=7507\n", &p, nullptr), 0);
  EXPECT_EQ(p, 7507);
  // A line without a length keeps an earlier request instead of resetting it to 0.
  EXPECT_EQ(fft_req, 12);
  EXPECT_EQ(err, "");
}

TEST_F(AppWorkFile, LongLineIsWarnedOnceAndItsRestIgnored) {
  int32_t p = -1;
  std::string long_line = "Test=7507 #" + std::string(250, 'x') + "\\\\Test=11213";
  // The line has 273 characters. Its start would read as exponent 7507 and its end as 11213, yet
  // neither may be taken.
  ASSERT_EQ(take(long_line + "\nTest=86243\n", &p, nullptr), 0);
  EXPECT_EQ(p, 86243);
  // Only the first 191 characters are quoted, and there is one warning for the whole line.
  EXPECT_EQ(err, "Warning: ignoring line 1: \"" + long_line.substr(0, 191) +
                     "\" in \"worktodo.txt\". Reason: ");
  EXPECT_EQ(out, "line is too long.\n");
}

TEST_F(AppWorkFile, MissingOrExhaustedWorkFile) {
  int32_t p = -1;
  // 1 means the work file could not be opened, 2 that it holds no valid assignment.
  EXPECT_EQ(take_existing(&p, nullptr), 1);
  EXPECT_EQ(err, "Can't open workfile worktodo.txt\n\n");
  EXPECT_EQ(take("# nothing\n\nTest=abc\n", &p, nullptr), 2);
  EXPECT_EQ(err,
            "Warning: ignoring line 3: \"Test=abc\" in \"worktodo.txt\". Reason: "
            "No valid assignment found.\n\n");
  EXPECT_EQ(out, "invalid data.\n");
  EXPECT_EQ(take("", &p, nullptr), 2);
  // None of the three failed calls may write to the caller's exponent.
  EXPECT_EQ(p, -1);
}

TEST_F(AppWorkFile, RemovalDropsTheLinesAboveBackToThePreviousAssignment) {
  struct removal_case {
    std::string before;
    int32_t p;
    std::string after;
  };
  std::string long_line = "# " + std::string(300, 'L');
  std::string line190 = "Test=86243 #" + std::string(178, 'x');
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<removal_case> cases = {
      {"Test=11213\n# note\n\nTest=86243\nTest=7507\n", 86243, "Test=11213\nTest=7507\n"},
      {"# header\n\n# about it\nTest=86243\nTest=7507\n", 86243, "# header\n\nTest=7507\n"},
      {"Test=86243\nTest=7507\nTest=86243\n", 86243, "Test=7507\nTest=86243\n"},
      {"# one\n# two\nTest=86243\n# after\n\nbad line\n", 86243, "# one\n# two\n# after\n\nbad line\n"},
      // A line for p that is no valid assignment is not the one to remove.
      {"Test=86243,2K\nTest=86243\n", 86243, "Test=86243,2K\n"},
      {"Test=7507\r\nTest=86243\r\n", 7507, "Test=86243\r\n"},
      {"Test=7507\r\n" + line190 + "\r\n# after\r\n", 86243, "Test=7507\r\n# after\r\n"},
      {"Test=86243\n" + long_line + "\nTest=7507\n", 86243, long_line + "\nTest=7507\n"},
      {long_line + "\n\nTest=86243\n", 86243, long_line + "\n\n"},
      {"Test=7507\n" + long_line + "\nTest=86243\n", 86243, "Test=7507\n"},
      // Kept lines go back byte for byte: their own line ends, a Ctrl-Z
      // byte, and a UTF-8 byte-order mark. A last line without its end
      // gets the end of the line before it.
      {"Test=7507\nTest=86243", 7507, "Test=86243\n"},
      {"# a\r\nTest=7507\n# b\nTest=86243\r\n\r\n# c", 86243, "# a\r\nTest=7507\n\r\n# c\r\n"},
      {"Test=7507\n\x1ATest=7517\n# my notes\n", 7507, "\x1ATest=7517\n# my notes\n"},
      {"\x1A\r\nTest=7507\r\n\x1A", 7507, "\x1A\r\n\x1A\r\n"},
      {bom + "Test=7507\r\n# notes\r\n", 7507, bom + "# notes\r\n"},
      {bom + "\nTest=7507\n", 7507, bom + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(remove(c.before, c.p), 0);
    EXPECT_EQ(read_file("worktodo.txt"), c.after);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    EXPECT_EQ(err, "");
  }
}

// The new file is written beside the work file, under a name of this
// process: nothing of it goes to the working folder, and a name another
// process would use is no obstacle.
TEST_F(AppWorkFile, TemporaryFileLivesBesideTheWorkFileUnderThisProcesssName) {
  ASSERT_TRUE(make_folder("sub"));
  ASSERT_TRUE(make_folder("__worktodo__.tmp"));
  ASSERT_TRUE(make_folder("sub/__worktodo__.1.tmp"));
  const std::string subfolder = std::string("sub") + OS_PATH_SEP + "worktodo.txt";
  for (const std::string& name : {std::string("sub/worktodo.txt"), subfolder}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remove("Test=7507\nTest=7517\n", 7507, name.c_str()), 0) << err;
    EXPECT_EQ(read_file(name), "Test=7517\n");
    EXPECT_EQ(files_named_from("__worktodo__", dir.file("sub")),
              std::vector<std::string>{"__worktodo__.1.tmp"});
  }
  EXPECT_EQ(temporary_files(), std::vector<std::string>{"__worktodo__.tmp"});

  // This process's own name taken by a folder: its file cannot be made.
  ASSERT_TRUE(make_folder(temporary_name("sub")));
  EXPECT_EQ(remove("Test=7507\n", 7507, "sub/worktodo.txt"), 4);
  EXPECT_EQ(err, "Can't open tmp workfile\n\n");
  EXPECT_EQ(read_file("sub/worktodo.txt"), "Test=7507\n");
}

TEST_F(AppWorkFile, RemovalFailures) {
  EXPECT_EQ(remove("Test=7507\n", 86243), 5);
  EXPECT_EQ(err, "Assignment M86243 completed but not found in workfile\n\n");
  EXPECT_EQ(read_file("worktodo.txt"), "Test=7507\n");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  std::remove("worktodo.txt");
  EXPECT_EQ(remove_existing(7507), 3);
  EXPECT_EQ(err, "Can't open workfile worktodo.txt\n\n");

  // A replacement the system refuses (a read-only work file is refused on
  // every build): the old file stays whole, the new one goes.
  write_file("worktodo.txt", "Test=7507\nTest=7517\n");
  set_read_only("worktodo.txt", true);
  EXPECT_EQ(remove_existing(7507), 6);
  EXPECT_EQ(err, "Cannot remove old workfile\n\n");
  EXPECT_EQ(read_file("worktodo.txt"), "Test=7507\nTest=7517\n");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  set_read_only("worktodo.txt", false);
}

// Read as bytes: a UTF-8 byte-order mark is no part of the first line, a
// Ctrl-Z byte ends nothing and makes its line an invalid one.
TEST_F(AppWorkFile, TakesAssignmentsFromTheBytesOfTheFile) {
  int32_t p = -1;
  ASSERT_EQ(take("\xEF\xBB\xBFTest=7507\r\n", &p, nullptr), 0);
  EXPECT_EQ(p, 7507);
  EXPECT_EQ(err, "");
  ASSERT_EQ(take("\x1A\r\n\x1ATest=7507\n# x\r\nTest=7517\r\n", &p, nullptr), 0);
  EXPECT_EQ(p, 7517);
  // GoogleTest reads captured output back as text, where on Windows the
  // quoted Ctrl-Z would end it: the quotes are checked end to end.
  EXPECT_EQ(err.rfind("Warning: ignoring line 1: \"", 0), 0u) << err;
  EXPECT_EQ(out,
            "doesn't begin with Test= or DoubleCheck=.\ndoesn't begin with Test= or "
            "DoubleCheck=.\n");
}

// A UTF-16 file is refused with its encoding named, and left alone.
TEST_F(AppWorkFile, Utf16FileIsRefused) {
  for (bool little : {true, false}) {
    const std::string name = little ? "little-endian" : "big-endian";
    SCOPED_TRACE(name);
    const std::string text = utf16_text("Test=7507\r\n", little);
    int32_t p = -1;
    EXPECT_EQ(take(text, &p, nullptr), 1);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(err, "Can't use workfile worktodo.txt: it is UTF-16 " + name +
                       " text; save it as UTF-8 or ANSI.\n\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file("worktodo.txt"), text);
  }
}

// A work file whose finished line could not be removed is refused before
// its test: read-only (on every build), or on Windows held open by another
// program that shares no deletion.
TEST_F(AppWorkFile, FileThatCannotBeReplacedIsRefusedBeforeItsTest) {
  write_file("worktodo.txt", "Test=7507\n");
  set_read_only("worktodo.txt", true);
  int32_t p = -1;
  EXPECT_EQ(take_existing(&p, nullptr), 1);
  EXPECT_EQ(err, "Can't rewrite workfile worktodo.txt: it is read-only.\n\n");
  set_read_only("worktodo.txt", false);
  EXPECT_EQ(take_existing(&p, nullptr), 0);
  EXPECT_EQ(p, 7507);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
  held_open_file hold("worktodo.txt");
  if (!hold.held()) return;  // no open keeps a POSIX file from being replaced
  p = -1;
  EXPECT_EQ(take_existing(&p, nullptr), 1);
  EXPECT_EQ(err, "Can't rewrite workfile worktodo.txt: another program has it open.\n\n");
}

}  // namespace

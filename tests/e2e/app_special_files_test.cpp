// A directory or a FIFO where the program expects one of its files (the
// checkpoints, the work file, the ini file) is as good as missing: the
// program goes on as it would without the file and never waits on it.
// The work and ini files are read as bytes, whatever their encoding shows;
// a work file elsewhere is rewritten in its own folder, and one that could
// not be rewritten is refused before a test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/mounts.h"
#include "support/run_program.h"

namespace {

constexpr uint32_t kP = 10007;

std::string reference_line_start() { return ref_composite_line_start(kP); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The results file holds exactly these exponents' lines, in this order.
void expect_results_of(const std::string& results, const std::vector<uint32_t>& exponents) {
  std::string text = read_text_file(results);
  size_t at = 0;
  for (uint32_t p : exponents) {
    ASSERT_EQ(text.compare(at, ref_composite_line_start(p).size(), ref_composite_line_start(p)), 0)
        << p << " in:\n" << text;
    at = text.find('\n', at);
    ASSERT_NE(at, std::string::npos) << text;
    ++at;
  }
  EXPECT_EQ(at, text.size()) << text;
}

TEST(SpecialFiles, DirectoriesAndFifosCountAsMissingAndNeverBlock) {
  const std::string backup = ref_seal_checkpoint(ref_checkpoint_image(kP, 9000, 99, 1024), kP);
  const std::string torn = backup.substr(0, 100);
  const std::string corrupt_current =
      "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
  struct special_case {
    const char* name;  // made a directory or a FIFO
    std::string current, backup;  // other checkpoint files, written when not empty
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // on standard output
    std::string err;  // on the error stream
  };
  const std::string p = std::to_string(kP);
  const special_case cases[] = {
      {"c10007", "", backup, {p}, 0, "Continuing M10007 @ iteration 9001 ", ""},
      {"t10007", torn, "", {p}, 0, "Starting M10007 fft length = 1K", corrupt_current},
      {"worktodo.txt", "", "", {}, 2, "", "Can't open workfile worktodo.txt\n\n"},
      {"Brannoxel.ini", "", "", {p}, 0, "Starting M10007 fft length = 1K",
       "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n"},
  };
  for (const special_case& c : cases) {
    for (bool fifo : {false, true}) {
      if (fifo && testing_windows_build()) continue;  // skipped below, with the reason
      SCOPED_TRACE(std::string(c.name) + (fifo ? " as a FIFO" : " as a directory"));
      temp_dir dir;
      if (fifo)
        ASSERT_EQ(mkfifo(dir.file(c.name).c_str(), 0666), 0);
      else
        ASSERT_EQ(mkdir(dir.file(c.name).c_str(), 0777), 0);
      if (!c.current.empty()) write_file(dir.file("c10007"), c.current);
      if (!c.backup.empty()) write_file(dir.file("t10007"), c.backup);
      run_options opt;
      opt.dir = dir.path();
      opt.args = c.args;
      opt.stdin_devnull = true;
      opt.timeout_s = 120;  // a program waiting on a FIFO is killed here
      run_result r = run_program(opt);
      ASSERT_EQ(r.term_signal, 0) << r.out << r.err;
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("corrupt") != std::string::npos, !c.current.empty()) << r.err;
      if (c.exit_code == 0)
        EXPECT_EQ(read_text_file(dir.file("results.txt")).find(reference_line_start()), 0u)
            << read_text_file(dir.file("results.txt"));
    }
  }
  if (testing_windows_build())
    GTEST_SKIP() << "directories done; FIFOs not under wine: Windows has no FIFOs, and wine "
                    "opens a Unix FIFO as a file and blocks in it";
}

// Names that Windows keeps for its devices, as the work or ini file: each
// as good as missing, with the message of a missing file.
TEST(SpecialFiles, WindowsDeviceNamesCountAsMissing) {
  if (!testing_windows_build()) GTEST_SKIP() << "NUL, CON and COM1 are device names on Windows only";
  const std::string p = std::to_string(kP);
  for (const char* device : {"NUL", "CON", "COM1"}) {
    SCOPED_TRACE(device);
    temp_dir dir;
    run_result work = run_program(options_in(dir, {device}));
    EXPECT_EQ(work.exit_code, 2) << work.out << work.err;
    EXPECT_NE(work.err.find(std::string("Can't open workfile ") + device + "\n\n"),
              std::string::npos)
        << work.err;

    run_result ini = run_program(options_in(dir, {"-i", device, "-c", "5000", p}));
    EXPECT_EQ(ini.exit_code, 0) << ini.out << ini.err;
    EXPECT_NE(ini.err.find("Warning: Couldn't find .ini file. Using defaults for non-specified "
                           "options.\n"),
              std::string::npos)
        << ini.err;
    EXPECT_EQ(read_text_file(dir.file("results.txt")).find(reference_line_start()), 0u);
  }
}

// Every spelling by which Windows opens a device, as the results file: the
// result would go into the device (or wait on a port for ever), so the
// name is refused before any test runs.
TEST(SpecialFiles, WindowsDeviceSpellingsAsResultsFileAreRefusedBeforeAnyTest) {
  if (!testing_windows_build()) GTEST_SKIP() << "device names are Windows' own";
  const std::string p = std::to_string(kP);
  for (const char* device : {"NUL", "NUL:", "nul:", "nul.txt:", "COM1:", "AUX:", "CONIN$",
                             "\\\\.\\NUL", "NUL.", "nul .txt", "sub\\con.log"}) {
    SCOPED_TRACE(device);
    temp_dir dir;
    write_file(dir.file("Brannoxel.ini"), std::string("ResultsFile=") + device + "\n");
    run_result results = run_program(options_in(dir, {"-c", "5000", p}));
    EXPECT_EQ(results.exit_code, 1) << results.out << results.err;
    EXPECT_NE(results.err.find(std::string("Cannot write results to ") + device +
                               ": it names a device, not a file.\n\n"),
              std::string::npos)
        << results.err;
    EXPECT_EQ(results.out.find("Starting M"), std::string::npos) << results.out;
    EXPECT_FALSE(file_exists(dir.file("c10007")));
  }
}

// Files whose whole path is longer than Windows' classic limit of 260
// characters, in a working folder within it (Windows starts no program in
// a longer one) and by names within the program's own limits: the work
// file is read and emptied, the ini file read, the results file written.
TEST(SpecialFiles, PathsPastTheClassicLengthLimitWork) {
  temp_dir top;
  const std::string deep = top.file(std::string(80, 'd')) + "/" + std::string(80, 'e');
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  const std::string name(100, 'n');
  write_text_file(deep + "/" + name + ".txt", "Test=" + std::to_string(kP) + "\n");
  write_text_file(deep + "/" + name + ".ini", "ResultsFile=" + name + ".res\nCheckpointIterations=5000\n");
  run_options opt = options_in(top, {"-i", name + ".ini", name + ".txt"});
  opt.dir = deep;
  ASSERT_GT(deep.size() + name.size(), 260u);
  ASSERT_LT(deep.size(), 240u);
  run_result r = run_program(opt);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("No valid assignment found."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Couldn't find .ini file"), std::string::npos) << r.err;
  EXPECT_EQ(read_text_file(deep + "/" + name + ".res").find(reference_line_start()), 0u)
      << r.out << r.err;
  EXPECT_EQ(read_text_file(deep + "/" + name + ".txt"), "");
}

// The rewrite of a work file on another file system than the working
// folder happens in the work file's own folder: each finished line goes,
// and the others stay under the work file's name.
TEST(SpecialFiles, WorkFileOnAnotherFileSystemIsRewrittenInItsOwnFolder) {
  temp_dir dir;
  folder_elsewhere other(dir.path());
  if (other.path().empty()) GTEST_SKIP() << other.why_not;
  const std::string work = other.file("worktodo.txt");
  write_text_file(work, "Test=7507\nTest=7517\nTest=7523\n");
  run_result r = run_program(options_in(dir, {"-c", "5000", work}));
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "No valid assignment found.\n\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "workfile\n")) << r.err;
  ASSERT_TRUE(file_exists(work));
  EXPECT_EQ(read_file(work), "");
  expect_results_of(dir.file("results.txt"), {7507, 7517, 7523});
  EXPECT_EQ(files_named_from("__worktodo__", dir.path()), std::vector<std::string>{});
  EXPECT_EQ(files_named_from("__worktodo__", other.path()), std::vector<std::string>{});
}

// The work file is read as bytes on both builds: a Ctrl-Z byte ends
// nothing and its line is an invalid line, kept whole; a UTF-8 byte-order
// mark is skipped and kept; every kept line is written back as it was,
// with its own line end.
TEST(SpecialFiles, WorkFileIsReadAndRewrittenAsBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string before;
    std::vector<uint32_t> tested;
    std::string after, warning;
  } cases[] = {
      {"Test=7507\n\x1ATest=7517\n# my notes\n", {7507}, "\x1ATest=7517\n# my notes\n",
       "Warning: ignoring line 1: \"\x1ATest=7517\""},
      {"\x1A# notes\r\nTest=7507\r\n", {7507}, "\x1A# notes\r\n", ""},
      {bom + "Test=7507\r\n# notes\r\n", {7507}, bom + "# notes\r\n", ""},
      {bom + "# a\r\nTest=7507\nTest=7517\r\n\n# b\nlast", {7507, 7517},
       bom + "# a\r\n\n# b\nlast\n", "Warning: ignoring line 4: \"last\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    temp_dir dir;
    write_file(dir.file("worktodo.txt"), c.before);
    run_result r = run_program(options_in(dir, {"-c", "5000"}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "No valid assignment found.\n\n")) << r.err;
    if (!c.warning.empty()) EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), c.after);
    expect_results_of(dir.file("results.txt"), c.tested);
  }
}

// A work file in UTF-16 is refused with its encoding named, before any
// test, and left as it is.
TEST(SpecialFiles, Utf16WorkFileIsRefusedAndKept) {
  for (bool little : {true, false}) {
    const std::string encoding = little ? "UTF-16 little-endian" : "UTF-16 big-endian";
    SCOPED_TRACE(encoding);
    const std::string text = utf16_text("Test=7507\r\n", little);
    temp_dir dir;
    write_file(dir.file("worktodo.txt"), text);
    run_result r = run_program(options_in(dir, {}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "worktodo.txt")) << r.err;
    EXPECT_TRUE(contains(r.err, encoding)) << r.err;
    EXPECT_FALSE(contains(r.err, "Warning: ignoring line")) << r.err;
    EXPECT_FALSE(contains(r.out, "Starting M")) << r.out;
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), text);
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
  }
}

// The ini file too: a UTF-8 byte-order mark is no part of the first key, a
// Ctrl-Z byte ends nothing; a UTF-16 one is named and the defaults used.
TEST(SpecialFiles, IniFileIsReadAsBytes) {
  const std::string p = std::to_string(kP);
  const struct {
    std::string ini;
    const char* results;
    std::string err;
  } cases[] = {
      {"\xEF\xBB\xBFResultsFile=first.txt\r\nCheckpointIterations=5000\r\n", "first.txt", ""},
      {"CheckpointIterations=5000\n\x1A\nResultsFile=after.txt\n", "after.txt", ""},
      {utf16_text("ResultsFile=utf16.txt\r\n", true), "results.txt",
       "Brannoxel.ini is UTF-16 little-endian text"},
      {utf16_text("ResultsFile=utf16.txt\r\n", false), "results.txt",
       "Brannoxel.ini is UTF-16 big-endian text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.results);
    temp_dir dir;
    write_file(dir.file("Brannoxel.ini"), c.ini);
    run_result r = run_program(options_in(dir, {"-c", "5000", p}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_text_file(dir.file(c.results)).find(reference_line_start()), 0u) << r.err;
    if (c.err.empty()) {
      EXPECT_FALSE(contains(r.err, "UTF-16")) << r.err;
      EXPECT_FALSE(contains(r.err, "Couldn't find .ini file")) << r.err;
    } else {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
      EXPECT_TRUE(contains(r.err, "Warning: Couldn't find .ini file. Using defaults for "
                                  "non-specified options.\n"))
          << r.err;
    }
  }
}

// A work file that could be read but whose finished line could not be
// removed is refused before its first test: a read-only file (on every
// build, as Windows refuses to replace one) and a folder that takes no new
// file. Nothing is tested, so nothing is tested twice.
TEST(SpecialFiles, WorkFileThatCannotBeRewrittenIsRefusedBeforeAnyTest) {
  const std::string queue = "Test=7507\nTest=7517\n";
  {
    SCOPED_TRACE("read-only work file");
    temp_dir dir;
    write_text_file(dir.file("worktodo.txt"), queue);
    ASSERT_EQ(chmod(dir.file("worktodo.txt").c_str(), 0444), 0);
    for (int run = 0; run < 2; ++run) {
      run_result r = run_program(options_in(dir, {}));
      EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, "Can't rewrite workfile worktodo.txt: it is read-only.\n\n"))
          << r.err;
      EXPECT_FALSE(contains(r.out, "Starting M")) << r.out;
    }
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), queue);
    EXPECT_EQ(files_named_from("__worktodo__", dir.path()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a folder that takes no new file");
    refusing_folder folder;
    write_text_file(folder.file("worktodo.txt"), queue);
    if (!folder.seal()) GTEST_SKIP() << folder.why_not;
    temp_dir dir;
    const std::string work = folder.file("worktodo.txt");
    run_result r = run_program(options_in(dir, {work}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(
        r.err, "Can't rewrite workfile " + work + ": no new file can be made in its folder ("))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Starting M")) << r.out;
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    EXPECT_EQ(read_text_file(work), queue);
  }
}

}  // namespace

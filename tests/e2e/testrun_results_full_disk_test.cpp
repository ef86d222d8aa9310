// A results file on a full disk: the append fails part way, and the file
// must be left as it was, never with a torn line that the next result is
// glued onto. Shown on a small tmpfs filled to the last page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/mounts.h"
#include "support/run_program.h"

namespace {

constexpr uint32_t kP = 10007;
constexpr size_t kPage = 4096;

// Writes until the file system has no page left.
void fill_up(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(kPage, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
}

std::string reference_line() { return ref_composite_line_start(kP) + " offset = "; }

TEST(ResultsFile, AppendThatFailsPartWayLeavesTheFileAsItWas) {
  small_tmpfs disk;
  if (!disk.mounted) GTEST_SKIP() << disk.why_not;
  temp_dir work;
  // An earlier result whose line leaves 20 bytes in its last page: the
  // next line starts to fit and then meets the full disk.
  std::string earlier = "M( 9689 )P, offset = 1, n = 1K, Brannoxel v2.06beta, AID: ";
  earlier += std::string(kPage - 20 - 1 - earlier.size(), 'A') + "\n";
  const std::string results = disk.where.file("results.txt");
  write_file(results, earlier);
  ASSERT_EQ(read_file(results), earlier);
  fill_up(disk.where.file("filler"));
  // The results file lives on the full disk; its lock file and the
  // checkpoints beside the program have room.
  ASSERT_EQ(symlink(results.c_str(), work.file("results.txt").c_str()), 0);

  const run_options opt = options_in(work, {"-c", "5000", "-x", "1000", std::to_string(kP)});
  run_result r = run_program(opt);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("\nCannot write results to results.txt: it is cut back to its size "
                       "before this result.\n\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(results), earlier);
  // The test is kept at its end: the next run repeats no iteration.
  EXPECT_EQ(ref_checkpoint_fault(kP, read_file(work.file("c10007"))), "");
  EXPECT_EQ(ref_checkpoint_fault(kP, read_file(work.file("t10007"))), "");
  EXPECT_FALSE(file_exists(work.file("results.txt.lck")));

  // With room again the result is appended whole, on a line of its own.
  ASSERT_EQ(std::remove(disk.where.file("filler").c_str()), 0);
  r = run_program(opt);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Continuing M10007 @ iteration 10006 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Iteration "), std::string::npos) << r.out;
  std::string after = read_file(results);
  ASSERT_GT(after.size(), earlier.size());
  EXPECT_EQ(after.substr(0, earlier.size()), earlier);
  EXPECT_EQ(after.find(reference_line(), earlier.size()), earlier.size()) << after;
  EXPECT_EQ(after.back(), '\n');
}

}  // namespace

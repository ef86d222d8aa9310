// Checkpoint files as the built program writes and reads them, checked
// word by word against the GMP reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/portable.h"
#include "support/run_program.h"

namespace {

constexpr uint32_t kP = 10007;  // prime, M10007 composite, 1K FFT
constexpr size_t kW = (kP + 31) / 32;

// The checkpoint a test of kP holds after `done` iterations at this shift.
std::string checkpoint_after(uint64_t done, uint32_t offset) {
  return ref_seal_checkpoint(ref_checkpoint_image(kP, done, offset, 1024), kP);
}

uint32_t header_word(const std::string& bytes, int word) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + 4 * (kW + word), 4);
  return v;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  return run_program(options_in(dir, args));
}

// Every numbered copy holds the residue of the iteration in its name, shifted
// as its header says, with a sound CRC; the working files go with the
// composite result, the copies stay. Any folder that -s takes holds them: a
// short one, one inside a user's folders, the longest.
TEST(CheckpointProgram, NumberedCopiesHoldTheStateOfTheirIteration) {
  const std::string folders[] = {"saves", "Users/tester/" + std::string(150 - 13, 's'),
                                 "Users/tester/" + std::string(191 - 13, 'l')};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    temp_dir dir;
    ASSERT_TRUE(make_folder(dir.file("Users")) && make_folder(dir.file("Users/tester")));
    run_result r = run_in(dir, {"-s", folder, "-c", "1000", "-x", "1000", std::to_string(kP)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find(folder), std::string::npos) << r.err;  // no complaint about it
    EXPECT_TRUE(file_exists(dir.file(folder + "/.empty.txt")));
    EXPECT_EQ(read_file(dir.file(folder + "/.empty.txt")), "");
    for (uint64_t done = 1000; done <= 10000; done += 1000) {
      std::string name = folder + "/s" + std::to_string(kP) + "." + std::to_string(done) + "." +
                         hex16(ref_ll_res64(kP, done)) + ".cls";
      ASSERT_TRUE(file_exists(dir.file(name))) << name << "\n" << r.out;
      std::string bytes = read_file(dir.file(name));
      EXPECT_EQ(ref_checkpoint_fault(kP, bytes), "") << name;
      EXPECT_EQ(header_word(bytes, REF_CK_FFT_LENGTH), 1024u);
      EXPECT_EQ(header_word(bytes, REF_CK_NEXT_ITERATION), done + 1);
      EXPECT_EQ(header_word(bytes, REF_CK_RESERVED), 0u);
      EXPECT_EQ(header_word(bytes, REF_CK_RESERVED_ZERO), 0u);
    }
    EXPECT_FALSE(file_exists(dir.file("c10007")));
    EXPECT_FALSE(file_exists(dir.file("t10007")));
  }
}

// A checkpoint made here, not by the program, is resumed: the file format is
// the one written down, and the result is the reference's.
TEST(CheckpointProgram, ResumesFromAFileWrittenToTheFormat) {
  temp_dir dir;
  const uint32_t offset = 4321;
  write_file(dir.file("c10007"), checkpoint_after(5000, offset));
  run_result r = run_in(dir, {std::to_string(kP)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Continuing M10007 @ iteration 5001 with fft length 1K,"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("corrupt"), std::string::npos) << r.err;
  // The shift doubles at every iteration.
  uint64_t final_offset = offset;
  for (uint32_t i = 5001; i <= kP - 2; ++i) final_offset = final_offset * 2 % kP;
  std::string results = read_text_file(dir.file("results.txt"));
  EXPECT_EQ(results.find("M( 10007 )C, 0x" + hex16(ref_ll_res64(kP, kP - 2)) +
                         ", offset = " + std::to_string(final_offset) + ", n = 1K, "),
            0u)
      << results;
}

// A damaged current file sends the program to the backup, with its message;
// with both damaged the test starts over with both messages.
TEST(CheckpointProgram, DamagedFilesFallBackToTheBackupOrAFreshStart) {
  const std::string good_current = checkpoint_after(6000, 77);
  const std::string good_backup = checkpoint_after(3000, 99);
  std::string truncated = good_current.substr(0, good_current.size() - 1);
  std::string changed = good_current;
  changed[100] ^= 0x01;
  const std::string current_msg = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
  const std::string backup_msg = "\nThe backup appears to be corrupt. Restarting test.\n";
  struct damage_case {
    const char* what;
    std::string current, backup;
    const char* start;  // what the run begins with
    std::string messages;
  };
  std::string changed_backup = good_backup;
  changed_backup[kW * 4 + 4 * 7] ^= 0x20;  // a reserved header word
  const damage_case cases[] = {
      {"truncated", truncated, good_backup, "Continuing M10007 @ iteration 3001 ", current_msg},
      {"one byte changed", changed, good_backup, "Continuing M10007 @ iteration 3001 ",
       current_msg},
      {"backup missing", changed, "", "Starting M10007 fft length = 1K", current_msg},
      {"both damaged", truncated, changed_backup, "Starting M10007 fft length = 1K",
       current_msg + backup_msg},
  };
  const uint64_t want = ref_ll_res64(kP, kP - 2);
  for (const auto& c : cases) {
    temp_dir dir;
    write_file(dir.file("c10007"), c.current);
    if (!c.backup.empty()) write_file(dir.file("t10007"), c.backup);
    run_result r = run_in(dir, {std::to_string(kP)});
    ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.start), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.messages), std::string::npos) << c.what << "\n" << r.err;
    if (c.messages == current_msg) {
      EXPECT_EQ(r.err.find(backup_msg), std::string::npos) << c.what;
    }
    EXPECT_EQ(read_text_file(dir.file("results.txt")).find("M( 10007 )C, 0x" + hex16(want) + ","), 0u)
        << c.what;
  }
}

}  // namespace

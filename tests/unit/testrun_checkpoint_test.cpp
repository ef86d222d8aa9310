// Checkpoint files: CRC, reading with its fall-back, rotation, numbered copies.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/portable.h"
#include "support/run_program.h"
#include "testrun/testrun.h"

namespace {

// Bit by bit, straight from the definition: MSB first, initial 0, no inversion.
uint32_t crc_by_bits(const unsigned char* b, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(b[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(CheckpointCrc, KnownValues) {
  EXPECT_EQ(checkpoint_crc("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(checkpoint_crc("", 0), 0u);
  EXPECT_EQ(checkpoint_crc(nullptr, 0), 0u);
}

TEST(CheckpointCrc, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 gen(7);
  std::vector<unsigned char> data(1 << 20);
  for (auto& c : data) c = static_cast<unsigned char>(gen());
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; n <= 70; ++n)
      ASSERT_EQ(checkpoint_crc(data.data() + start, n), crc_by_bits(data.data() + start, n))
          << "start " << start << " length " << n;
  EXPECT_EQ(checkpoint_crc(data.data() + 3, data.size() - 3),
            crc_by_bits(data.data() + 3, data.size() - 3));
}

using image_words = std::vector<uint32_t>;

// An image as the driver hands it over: residue words and a filled header.
image_words sample_image(int p, uint32_t seed) {
  size_t w = checkpoint_residue_words(p);
  image_words img(checkpoint_words(p));
  std::mt19937 gen(seed);
  for (size_t i = 0; i < w; ++i) img[i] = gen();
  if (p % 32) img[w - 1] &= (1u << (p % 32)) - 1;
  img[w + CK_EXPONENT] = uint32_t(p);
  img[w + CK_FFT_LENGTH] = 4096;
  // A header that agrees with p: small exponents stop short of their end.
  uint32_t next = std::min<uint32_t>(5001 + seed, uint32_t(p) - 1);
  img[w + CK_NEXT_ITERATION] = next;
  img[w + CK_OFFSET] = (17 + seed) % uint32_t(p);
  img[w + CK_TOTAL_TIME] = 123456;
  img[w + CK_BASE_TIME] = 2345;
  img[w + CK_BASE_ITERATION] = std::min<uint32_t>(1000, next);
  img[w + CK_RESERVED] = 0;
  img[w + CK_RESERVED_ZERO] = 0xdeadbeef;  // write_checkpoint clears it
  return img;
}

// The same with its CRC in place, as a file written earlier would hold it.
image_words sealed_image(int p, uint32_t seed) {
  image_words img = sample_image(p, seed);
  size_t w = checkpoint_residue_words(p);
  img[w + CK_RESERVED_ZERO] = 0;
  img[w + CK_CRC] = checkpoint_crc(img.data(), 4 * w + 36);
  return img;
}

std::string bytes_of(const image_words& img) {
  return std::string(reinterpret_cast<const char*>(img.data()), img.size() * 4);
}

bool is_fresh(const uint32_t* img, int p) {
  size_t w = checkpoint_residue_words(p);
  for (size_t i = w; i < checkpoint_words(p); ++i) {
    uint32_t want = i == w + CK_NEXT_ITERATION ? 1u : i == w + CK_OFFSET ? uint32_t(-1) : 0u;
    if (img[i] != want) return false;
  }
  return true;
}

// Runs each test in its own empty working directory.
struct CheckpointFiles : testing::Test {
  temp_dir dir;
  std::string old_cwd;
  settings_record saved;

  void SetUp() override {
    saved = settings;
    settings.residue_test = -1;
    settings.SaveAllCheckpoints = 0;
    std::strcpy(settings.SaveFolder, "savefiles");
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    settings = saved;
  }

  // Writes the image through write_checkpoint and returns what it put there.
  image_words write(int p, uint32_t seed, uint64_t res64 = 0x0123456789abcdefull) {
    image_words img = sample_image(p, seed);
    write_checkpoint(img.data(), p, res64);
    return img;
  }
  // Reads through read_checkpoint, with the error stream it produced.
  image_words read(int p, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    uint32_t* img = read_checkpoint(p);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    image_words out(img, img + checkpoint_words(p));
    std::free(img);
    return out;
  }
};

const char* const kCorruptCurrent = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
const char* const kCorruptBackup = "\nThe backup appears to be corrupt. Restarting test.\n";

TEST_F(CheckpointFiles, NeitherFileGivesAFreshImageSilently) {
  std::string err;
  image_words img = read(86243, &err);
  EXPECT_TRUE(is_fresh(img.data(), 86243));
  EXPECT_EQ(err, "");
}

TEST_F(CheckpointFiles, WrittenImageReadsBackWordForWord) {
  const int p = 86243;
  image_words written = write(p, 1);
  size_t w = checkpoint_residue_words(p);
  EXPECT_EQ(written[w + CK_RESERVED_ZERO], 0u);
  EXPECT_EQ(written[w + CK_CRC], checkpoint_crc(written.data(), 4 * w + 36));
  EXPECT_EQ(read_file("c86243"), bytes_of(written));
  std::string err;
  EXPECT_EQ(read(p, &err), written);
  EXPECT_EQ(err, "");
}

TEST_F(CheckpointFiles, FileSizesFollowTheExponent) {
  const struct {
    int p;
    size_t bytes;
  } cases[] = {{31, 44}, {32, 44}, {33, 48}, {86243, 4 * (2696 + 10)}};
  for (const auto& c : cases) {
    write(c.p, 2);
    EXPECT_EQ(read_file("c" + std::to_string(c.p)).size(), c.bytes) << c.p;
    EXPECT_EQ(checkpoint_words(c.p) * 4, c.bytes);
  }
  EXPECT_EQ(checkpoint_residue_words(2147483647), 67108864u);  // no overflow at the top
}

TEST_F(CheckpointFiles, SecondWriteRotatesTheFirstIntoTheBackup) {
  const int p = 1279;
  write(p, 1);
  std::string first = read_file("c1279");
  image_words second = write(p, 2);
  EXPECT_EQ(read_file("t1279"), first);
  EXPECT_EQ(read_file("c1279"), bytes_of(second));
  // Both pass the check: with the current one gone the backup is taken silently.
  std::remove("c1279");
  std::string err;
  EXPECT_EQ(bytes_of(read(p, &err)), first);
  EXPECT_EQ(err, "");
}

TEST_F(CheckpointFiles, SoundCurrentFileWinsOverTheBackup) {
  const int p = 4423;
  image_words img = write(p, 3);
  write_file("t4423", "garbage");  // never looked at
  std::string err;
  EXPECT_EQ(read(p, &err), img);
  EXPECT_EQ(err, "");
}

TEST_F(CheckpointFiles, ExtraBytesAfterTheImageAreIgnored) {
  const int p = 607;
  image_words img = write(p, 4);
  write_file("c607", read_file("c607") + "trailing bytes");
  std::string err;
  EXPECT_EQ(read(p, &err), img);
  EXPECT_EQ(err, "");
}

// Ways a current file goes bad; each must send the reader to the backup.
struct damage {
  const char* what;
  void (*apply)(std::string& file, size_t w);
};
const damage kDamages[] = {
    {"empty", [](std::string& f, size_t) { f.clear(); }},
    {"one byte short", [](std::string& f, size_t) { f.pop_back(); }},
    {"half of it", [](std::string& f, size_t) { f.resize(f.size() / 2); }},
    {"residue byte changed", [](std::string& f, size_t) { f[5] ^= 0x10; }},
    {"reserved word changed", [](std::string& f, size_t w) { f[4 * (w + CK_RESERVED)] ^= 1; }},
    {"cleared word changed",
     [](std::string& f, size_t w) { f[4 * (w + CK_RESERVED_ZERO) + 3] ^= 0x80; }},
    {"CRC changed", [](std::string& f, size_t w) { f[4 * (w + CK_CRC) + 1] ^= 0x04; }},
    {"all zeros", [](std::string& f, size_t) { f.assign(f.size(), '\0'); }},
};

TEST_F(CheckpointFiles, DamagedCurrentFileFallsBackToTheBackup) {
  const int p = 9689;
  size_t w = checkpoint_residue_words(p);
  for (const auto& d : kDamages) {
    image_words good = write(p, 5);
    write(p, 6);  // now t holds `good`, c the newer one
    std::string c = read_file("c9689");
    d.apply(c, w);
    write_file("c9689", c);
    std::string err;
    EXPECT_EQ(read(p, &err), good) << d.what;
    EXPECT_EQ(err, kCorruptCurrent) << d.what;
  }
}

TEST_F(CheckpointFiles, DamagedCurrentAndMissingOrDamagedBackupRestartTheTest) {
  const int p = 9941;
  size_t w = checkpoint_residue_words(p);
  write(p, 7);
  std::string good = read_file("c9941");
  std::string c = good;
  kDamages[1].apply(c, w);
  write_file("c9941", c);
  std::string err;
  EXPECT_TRUE(is_fresh(read(p, &err).data(), p));
  EXPECT_EQ(err, kCorruptCurrent);

  std::string t = good;
  kDamages[4].apply(t, w);
  write_file("t9941", t);
  EXPECT_TRUE(is_fresh(read(p, &err).data(), p));
  EXPECT_EQ(err, std::string(kCorruptCurrent) + kCorruptBackup);
}

TEST_F(CheckpointFiles, BackupAloneIsTakenWithoutAMessage) {
  const int p = 3217;
  write(p, 8);
  ASSERT_EQ(std::rename("c3217", "t3217"), 0);
  std::string err;
  EXPECT_EQ(bytes_of(read(p, &err)), read_file("t3217"));
  EXPECT_EQ(err, "");
}

TEST_F(CheckpointFiles, SelfTestNeverReadsAFile) {
  const int p = 2203;
  write(p, 9);
  settings.residue_test = 0;
  std::string err;
  EXPECT_TRUE(is_fresh(read(p, &err).data(), p));
  EXPECT_EQ(err, "");
}

// A crash in the middle of a write leaves a torn current file beside a good
// backup; the next write must not rotate the torn file over that backup.
TEST_F(CheckpointFiles, TornCurrentFileNeverReplacesTheGoodBackup) {
  const int p = 11213;
  image_words good = write(p, 10);
  write(p, 11);
  std::string torn = read_file("c11213");
  torn.resize(torn.size() / 3);
  write_file("c11213", torn);

  std::string err;
  EXPECT_EQ(read(p, &err), good);  // the restart resumes from the backup
  image_words next = write(p, 12);
  EXPECT_EQ(read_file("t11213"), bytes_of(good));
  EXPECT_EQ(read_file("c11213"), bytes_of(next));

}

// Files this process has neither read nor written are checked on disk
// before the rotation.
TEST_F(CheckpointFiles, UnknownCurrentFileIsCheckedBeforeTheRotation) {
  const int p = 21701;
  image_words good = sealed_image(p, 13);
  std::string torn = bytes_of(sealed_image(p, 14)).substr(0, 100);
  write_file("c21701", torn);
  write_file("t21701", bytes_of(good));
  image_words next = write(p, 15);
  EXPECT_EQ(read_file("t21701"), bytes_of(good));
  EXPECT_EQ(read_file("c21701"), bytes_of(next));

  const int q = 23209;  // a sound one is rotated as usual
  image_words old = sealed_image(q, 16);
  write_file("c23209", bytes_of(old));
  write(q, 17);
  EXPECT_EQ(read_file("t23209"), bytes_of(old));
}

TEST_F(CheckpointFiles, CurrentFileThatCannotBeCreatedKeepsTheBackup) {
  const int p = 19937;
  image_words good = write(p, 14);
  ASSERT_EQ(std::rename("c19937", "t19937"), 0);
  ASSERT_TRUE(make_folder("c19937"));  // a non-empty folder where the file should be
  write_file("c19937/keep", "x");
  settings.SaveAllCheckpoints = 1;
  testing::internal::CaptureStderr();
  image_words img = sample_image(p, 15);
  write_checkpoint(img.data(), p, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
  EXPECT_EQ(read_file("t19937"), bytes_of(good));
  EXPECT_FALSE(file_exists("savefiles"));  // no numbered copy either
}

#ifndef _WIN32
// In a death test's child: a checkpoint write that meets a full disk (files
// limited to 4096 bytes) part way.
void write_on_a_full_disk(int p, uint32_t seed) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim;
  lim.rlim_cur = lim.rlim_max = 4096;
  setrlimit(RLIMIT_FSIZE, &lim);
  image_words img = sample_image(p, seed);
  write_checkpoint(img.data(), p, 2);
}
#endif

// A full disk: the write fails part way. The torn file must go, the backup
// must stay, and the failure must be reported.
TEST_F(CheckpointFiles, FailedWriteIsReportedAndLeavesNoTornImage) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file-size limit (setrlimit), which Windows lacks; a full disk is "
                  "tested end to end";
#else
  const int p = 86243;  // a 10,824-byte image
  image_words good = write(p, 16);
  auto write_it = [p] {
    write_on_a_full_disk(p, 17);
    std::exit(file_exists("c86243") ? 3 : 0);
  };
  EXPECT_EXIT(write_it(), testing::ExitedWithCode(0), "Couldn't write checkpoint.\n");
  EXPECT_EQ(read_file("t86243"), bytes_of(good));
  std::string err;
  EXPECT_EQ(read(p, &err), good);
  EXPECT_EQ(err, "");
  // The next write keeps that backup rather than rotating nothing over it.
  image_words next = write(p, 18);
  EXPECT_EQ(read_file("t86243"), bytes_of(good));
  EXPECT_EQ(read_file("c86243"), bytes_of(next));
#endif
}

// When the current file cannot become the backup, it is the only complete
// image on disk: the new one must never overwrite it in place. Blocked by a
// folder named as the backup; on Windows also by a program holding the
// current file open without delete sharing.
TEST_F(CheckpointFiles, BlockedRotationNeverRewritesTheOnlyImageInPlace) {
  const int p = 86243;  // a 10,824-byte image
  image_words first = write(p, 30);
  ASSERT_TRUE(make_folder("t86243"));
  write_file("t86243/keep", "x");

  // A write that fails part way leaves the old image whole.
#ifndef _WIN32
  auto write_it = [p] {
    write_on_a_full_disk(p, 31);
    std::exit(0);
  };
  EXPECT_EXIT(write_it(), testing::ExitedWithCode(0), "Couldn't write checkpoint.\n");
  EXPECT_EQ(read_file("c86243"), bytes_of(first));
#endif
  // One that works replaces it whole; the next one too.
  image_words second = write(p, 32);
  EXPECT_EQ(read_file("c86243"), bytes_of(second));
  image_words third = write(p, 33);
  EXPECT_EQ(read_file("c86243"), bytes_of(third));
  EXPECT_EQ(read(p), third);
  EXPECT_EQ(files_named_from("c86243", "."), std::vector<std::string>{"c86243"});

  // Held open by another program: the rotation and the replacement are both
  // refused; the held image stays, and the failure is told.
  std::filesystem::remove_all("t86243");
  held_open_file scanner("c86243");
  if (!scanner.held()) return;
  testing::internal::CaptureStderr();
  image_words blocked = sample_image(p, 34);
  write_checkpoint(blocked.data(), p, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
  EXPECT_EQ(read_file("c86243"), bytes_of(third));
  EXPECT_EQ(files_named_from("c86243", "."), std::vector<std::string>{"c86243"});
}

TEST_F(CheckpointFiles, NumberedCopiesGoIntoTheSaveFolderWithItsMarker) {
  const int p = 86243;
  settings.SaveAllCheckpoints = 1;
  testing::internal::CaptureStderr();
  image_words a = write(p, 20, 0x00000000000000ffull);  // next iteration 5021: 5020 done
  image_words b = write(p, 21, 0xfedcba9876543210ull);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file("savefiles/.empty.txt"), "");
  EXPECT_EQ(read_file("savefiles/s86243.5020.00000000000000ff.cls"), bytes_of(a));
  EXPECT_EQ(read_file("savefiles/s86243.5021.fedcba9876543210.cls"), bytes_of(b));
  EXPECT_EQ(read_file("c86243"), bytes_of(b));
}

TEST_F(CheckpointFiles, FolderWithoutMarkerGetsTheMkdirMessageOnce) {
  const int p = 756839;
  settings.SaveAllCheckpoints = 1;
  std::strcpy(settings.SaveFolder, "saved");
  ASSERT_TRUE(make_folder("saved"));
  testing::internal::CaptureStderr();
  image_words a = write(p, 22, 5);
  write(p, 23, 6);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mkdir: cannot create directory `saved': File exists\n");
  EXPECT_TRUE(file_exists("saved/.empty.txt"));
  EXPECT_EQ(read_file("saved/s756839.5022.0000000000000005.cls"), bytes_of(a));
  EXPECT_TRUE(file_exists("saved/s756839.5023.0000000000000006.cls"));
}

TEST_F(CheckpointFiles, NoCopyWithoutTheSetting) {
  write(86243, 24);
  EXPECT_FALSE(file_exists("savefiles"));
}

// Any folder the settings take holds the marker and whole copies, up to the
// longest copy name: 10-digit iterations.
TEST_F(CheckpointFiles, LongestSaveFoldersGetTheMarkerAndTheCopies) {
  const int p = 86243;
  settings.SaveAllCheckpoints = 1;
  ASSERT_TRUE(make_folder("saves"));  // a parent that is there, as a user's folders are
  struct folder_case {
    size_t length;
    char fill;
    uint32_t next_iteration;  // 0: the sample's
  };
  const folder_case cases[] = {
      {150, 'a', 0}, {SETTING_TEXT_SIZE - 1, 'b', 0}, {SETTING_TEXT_SIZE - 1, 'c', 2147483647u}};
  for (const auto& c : cases) {
    const std::string folder = "saves/" + std::string(c.length - 6, c.fill);
    SCOPED_TRACE(folder);
    std::strcpy(settings.SaveFolder, folder.c_str());
    image_words img = sample_image(p, 26);
    const size_t w = checkpoint_residue_words(p);
    if (c.next_iteration) img[w + CK_NEXT_ITERATION] = c.next_iteration;
    const uint32_t done = img[w + CK_NEXT_ITERATION] - 1;
    testing::internal::CaptureStderr();
    write_checkpoint(img.data(), p, 0x0123456789abcdefull);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("c86243"), bytes_of(img));
    EXPECT_TRUE(file_exists(folder + "/.empty.txt"));
    const std::string copy =
        read_file(folder + "/s86243." + std::to_string(done) + ".0123456789abcdef.cls");
    EXPECT_TRUE(copy == bytes_of(img)) << "a copy of " << copy.size() << " bytes";
  }
}

}  // namespace

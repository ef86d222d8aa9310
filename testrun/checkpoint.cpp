// Checkpoint files: the CRC that guards an image, reading with the fall-back
// to the backup, writing with the rotation and the numbered copies.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform/os/os.h"
#include "testrun/testrun.h"

// Files hold the words in memory order; the format is little-endian.
static_assert(OS_LITTLE_ENDIAN, "checkpoint words are little-endian");

constexpr const char* SAVE_MARKER = ".empty.txt";
// Paths of a numbered copy and of the save-folder marker: any folder the
// settings hold, the separator and "s%d.%d.%016llx.cls" (two ints of at
// most 10 digits), which is longer than the marker's name.
constexpr int SAVE_FOLDER_MAX = SETTING_TEXT_SIZE - 1;
constexpr size_t SAVE_PATH_SIZE = SAVE_FOLDER_MAX + 1 + 1 + 10 + 1 + 10 + 1 + 16 + 4 + 1;

// ---- CRC: polynomial 0x04C11DB7, initial 0, most significant bit first,
// no final inversion. Eight bytes per step: the CRC runs over the whole
// image at every checkpoint and every start.

static uint32_t crc_table[8][256];
static int crc_table_ready;

static void build_crc_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    crc_table[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i)
      crc_table[k][i] = (crc_table[k - 1][i] << 8) ^ crc_table[0][crc_table[k - 1][i] >> 24];
  crc_table_ready = 1;
}

uint32_t checkpoint_crc(const void* start, size_t length) {
  if (!crc_table_ready) build_crc_table();
  const unsigned char* b = static_cast<const unsigned char*>(start);
  uint32_t crc = 0;
  for (; length >= 8; length -= 8, b += 8) {
    uint32_t hi = crc ^ (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    uint32_t lo = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    crc = crc_table[7][hi >> 24] ^ crc_table[6][(hi >> 16) & 0xff] ^ crc_table[5][(hi >> 8) & 0xff] ^
          crc_table[4][hi & 0xff] ^ crc_table[3][lo >> 24] ^ crc_table[2][(lo >> 16) & 0xff] ^
          crc_table[1][(lo >> 8) & 0xff] ^ crc_table[0][lo & 0xff];
  }
  for (; length > 0; --length, ++b) crc = (crc << 8) ^ crc_table[0][(crc >> 24) ^ *b];
  return crc;
}

// ---- reading

static void make_fresh(uint32_t* image, int p) {
  std::memset(image, 0, checkpoint_words(p) * sizeof(uint32_t));
  size_t w = checkpoint_residue_words(p);
  image[w + CK_NEXT_ITERATION] = 1;
  image[w + CK_OFFSET] = uint32_t(-1);
}

// A right CRC shows the bytes are whole, not that they belong to this test:
// a foreign or crafted header would overrun buffers, run billions of
// iterations or report a result no iteration produced. (An all-zero block,
// left by a crash, passes the CRC too and fails here.)
static int header_agrees(const uint32_t* image, int p) {
  const uint32_t* h = image + checkpoint_residue_words(p);
  const uint32_t up = uint32_t(p);
  const uint32_t n = h[CK_FFT_LENGTH], next = h[CK_NEXT_ITERATION], offset = h[CK_OFFSET];
  if (h[CK_EXPONENT] != up || next < 1 || next > up - 1) return 0;
  if (n == 0) {
    // A fresh image: nothing stored to resume from, the shift maybe unchosen.
    if (next != 1 || (offset != uint32_t(-1) && offset >= up)) return 0;
  } else if (n % 1024 != 0 || n > uint32_t(FFT_LENGTH_MAX) || offset >= up) {
    return 0;
  }
  // Rates and estimates run from the timing baseline up to now.
  return h[CK_BASE_TIME] <= h[CK_TOTAL_TIME] && h[CK_BASE_ITERATION] <= next;
}

// The residue fills the low p bits of its W words; every image written here
// leaves the bits above them 0. A set bit there is no residue of this test:
// dropping it would resume from another number, and folding it back in would
// trust bits known to be wrong. A fresh image holds no residue yet.
static int spare_bits_clear(const uint32_t* image, int p) {
  const size_t w = checkpoint_residue_words(p);
  const unsigned used = unsigned(p) % 32;
  return image[w + CK_FFT_LENGTH] == 0 || used == 0 || (image[w - 1] >> used) == 0;
}

// 0: the file holds a sound image (now in `image`); 1: no such file;
// 2: short or failing its check.
static int read_image_file(const char* name, uint32_t* image, int p) {
  FILE* f = os_fopen_regular(name, "rb");
  if (!f) return 1;
  size_t words = checkpoint_words(p);
  size_t got = std::fread(image, sizeof(uint32_t), words, f);
  std::fclose(f);
  if (got != words) return 2;
  size_t w = checkpoint_residue_words(p);
  if (checkpoint_crc(image, 4 * w + 36) != image[w + CK_CRC]) return 2;
  return header_agrees(image, p) && spare_bits_clear(image, p) ? 0 : 2;
}

// The exponent whose "c%d" is known to hold a complete image: read sound or
// written by us. Any other current file is checked before it is rotated.
static int sound_current_exponent;

uint32_t* read_checkpoint(int p) {
  uint32_t* image = static_cast<uint32_t*>(std::calloc(checkpoint_words(p), sizeof(uint32_t)));
  if (!image) {
    std::fprintf(stderr, "Not enough memory for the checkpoint of M%d.\n", p);
    std::exit(2);
  }
  make_fresh(image, p);
  if (settings.residue_test >= 0) return image;

  char name[32];
  std::snprintf(name, sizeof name, "c%d", p);
  int state = read_image_file(name, image, p);
  sound_current_exponent = state == 0 ? p : 0;
  if (state == 0) return image;
  if (state == 2)
    std::fprintf(stderr, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n");

  std::snprintf(name, sizeof name, "t%d", p);
  state = read_image_file(name, image, p);
  if (state == 0) return image;
  if (state == 2) std::fprintf(stderr, "\nThe backup appears to be corrupt. Restarting test.\n");
  make_fresh(image, p);
  return image;
}

// ---- writing

// Writes, flushes to the disk and closes; 0 when every byte got there.
static int write_whole_file(const char* name, const void* data, size_t bytes) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return 1;
  int failed = std::fwrite(data, 1, bytes, f) != bytes;
  failed |= os_stream_sync(f) != 0;
  failed |= std::fclose(f) != 0;
  return failed ? 2 : 0;
}

static int current_file_is_sound(const char* name, int p) {
  if (sound_current_exponent == p) return 1;
  uint32_t* probe = static_cast<uint32_t*>(std::malloc(checkpoint_words(p) * sizeof(uint32_t)));
  if (!probe) return 1;  // cannot look: rotate as usual
  int sound = read_image_file(name, probe, p) == 0;
  std::free(probe);
  return sound;
}

static void save_numbered_copy(const uint32_t* image, size_t bytes, int p, int iteration,
                               uint64_t res64) {
  char copy[SAVE_PATH_SIZE], marker[SAVE_PATH_SIZE];
  // Sized for the longest folder and numbers: neither path is ever cut.
  std::snprintf(copy, sizeof copy, "%.*s%cs%d.%d.%016llx.cls", SAVE_FOLDER_MAX,
                settings.SaveFolder, OS_PATH_SEP, p, iteration,
                static_cast<unsigned long long>(res64));
  std::snprintf(marker, sizeof marker, "%.*s%c%s", SAVE_FOLDER_MAX, settings.SaveFolder,
                OS_PATH_SEP, SAVE_MARKER);
  FILE* m = std::fopen(marker, "r");
  if (m) {
    std::fclose(m);
  } else {
    if (os_make_dir(settings.SaveFolder) != 0)
      std::fprintf(stderr, "mkdir: cannot create directory `%s': File exists\n",
                   settings.SaveFolder);
    m = std::fopen(marker, "w");
    if (m) std::fclose(m);
  }
  if (write_whole_file(copy, image, bytes) == 2) std::remove(copy);
}

// Rotates and writes "c%d"; 1 when the new image is whole on disk.
static int write_current(uint32_t* image, int p) {
  char current[32], backup[32];
  std::snprintf(current, sizeof current, "c%d", p);
  std::snprintf(backup, sizeof backup, "t%d", p);

  // Rotation: the complete current image becomes the backup in one step.
  // A current file that is not a complete image must not push the last good
  // one out of the backup, nor one that is no file and cannot move.
  os_file_status st;
  bool current_is_only_image = false;
  if (os_name_status(current, &st) == 0 && st.regular && current_file_is_sound(current, p)) {
    current_is_only_image = os_replace_file(current, backup) != 0;
  } else {
    std::remove(current);
  }
  sound_current_exponent = 0;

  size_t w = checkpoint_residue_words(p);
  image[w + CK_RESERVED_ZERO] = 0;
  image[w + CK_CRC] = checkpoint_crc(image, 4 * w + 36);
  const size_t bytes = checkpoint_words(p) * sizeof(uint32_t);
  int state;
  if (current_is_only_image) {
    // The backup could not take it (a folder of that name, a file held
    // open): the new image is written aside and replaces it whole.
    char aside[48];
    std::snprintf(aside, sizeof aside, "c%d.%d.new", p, os_process_id());
    state = write_whole_file(aside, image, bytes);
    if (state == 0 && os_replace_file(aside, current) != 0) state = 2;
    if (state != 0) std::remove(aside);
    sound_current_exponent = p;  // the new image, or else the old one, still whole
  } else {
    state = write_whole_file(current, image, bytes);
    // A torn current file would be rotated over the good backup next time.
    if (state == 2) std::remove(current);
    if (state == 0) sound_current_exponent = p;
  }
  if (state != 0) {
    std::fprintf(stderr, "Couldn't write checkpoint.\n");
    return 0;
  }
  return 1;
}

void write_checkpoint(uint32_t* image, int p, uint64_t res64) {
  // A second interrupt ends the process by default; held back here, it
  // takes effect once the new current file is whole beside the backup.
  os_hold_stop_signals();
  int written = write_current(image, p);
  os_release_stop_signals();

  size_t w = checkpoint_residue_words(p);
  if (written && settings.SaveAllCheckpoints > 0)
    save_numbered_copy(image, checkpoint_words(p) * sizeof(uint32_t), p,
                       int(image[w + CK_NEXT_ITERATION]) - 1, res64);
}

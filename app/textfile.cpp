// Opening the work and ini files as bytes, and what their marks say.
#include "app/textfile.h"

#include <cstring>

#include "platform/os/os.h"

FILE* open_user_text(const char* name, text_encoding* encoding) {
  *encoding = TEXT_PLAIN;
  FILE* f = os_fopen_regular(name, "rb");
  if (!f) return nullptr;
  unsigned char start[UTF8_MARK_SIZE];
  size_t n = std::fread(start, 1, sizeof start, f);
  // The read has already moved past the mark, so this path needs no seek.
  if (n == sizeof start && std::memcmp(start, UTF8_MARK, sizeof start) == 0) {
    *encoding = TEXT_UTF8_MARK;
    return f;
  }
  // Two bytes suffice here, so a file holding nothing but a UTF-16 mark is recognised.
  if (n >= 2 && start[0] == 0xFF && start[1] == 0xFE) *encoding = TEXT_UTF16_LE;
  if (n >= 2 && start[0] == 0xFE && start[1] == 0xFF) *encoding = TEXT_UTF16_BE;
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

const char* utf16_name(text_encoding e) {
  // Any value but TEXT_UTF16_BE gives the little-endian name, so callers ask is_utf16 first.
  return e == TEXT_UTF16_BE ? "UTF-16 big-endian" : "UTF-16 little-endian";
}

// The text files a user edits, the work file and the ini file: read as
// bytes on every build, so that either line end is read and a Ctrl-Z byte
// ends nothing.
#pragma once

#include <cstdio>

// What the first bytes of such a file show.
enum text_encoding {
  TEXT_PLAIN = 0,
  TEXT_UTF8_MARK = 1,  // a UTF-8 byte-order mark, as Notepad writes one
  TEXT_UTF16_LE = 2,
  TEXT_UTF16_BE = 3,
};

// The UTF-8 byte-order mark.
constexpr char UTF8_MARK[] = "\xEF\xBB\xBF";
constexpr int UTF8_MARK_SIZE = 3;

// Opens a regular file for reading as bytes, positioned after a UTF-8
// byte-order mark; *encoding tells what its start showed. Null when it
// cannot be opened.
FILE* open_user_text(const char* name, text_encoding* encoding);
inline bool is_utf16(text_encoding e) { return e == TEXT_UTF16_LE || e == TEXT_UTF16_BE; }
// "UTF-16 little-endian" or "UTF-16 big-endian", for messages.
const char* utf16_name(text_encoding e);

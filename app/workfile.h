// Work file: assignments, their removal, and exponent validation.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app/settings.h"

// What one work-file line gives.
struct assignment {
  int32_t exponent;    // the largest number of the line, 0 when none
  int32_t fft_length;  // in doubles, 0 when the line gives none
  char aid[SETTING_TEXT_SIZE];
};

// Codes of parse_work_line.
enum work_line_code {
  WORK_LINE_VALID = 0,
  WORK_LINE_END = 1,
  WORK_LINE_TOO_LONG = 2,
  WORK_LINE_NOT_ASSIGNMENT = 3,
  WORK_LINE_BAD_FORMAT = 4,
  WORK_LINE_BAD_DATA = 5,
  WORK_LINE_BLANK = 6,
  WORK_LINE_COMMENT = 7,
};

// Longest line, newline not counted.
constexpr int WORK_LINE_MAX = 190;

// 1 when a is prime; exact for every 32-bit value.
int is_prime(uint32_t a);
// 1 when the FFT request n may be used: 0 (automatic), an index into the FFT
// table, or a multiple of 1024. Otherwise prints why and returns 0.
int check_fft_request(int32_t n);
// 1: may be tested; 0: not (printed why); -1: p is not prime (printed a warning).
int check_assignment(int32_t p, int32_t n);
// Reads one line (a longer one whole, so its rest never counts as a line);
// raw, when given, gets its first 191 characters without the newline.
int parse_work_line(FILE* f, assignment* a, char* raw);
// 0 found (exponent, aid and a line's FFT length into fft_req); 1 no usable
// work file: none, UTF-16, or one whose finished line could not be removed
// (a read-only file, a folder that takes no new file); 2 none valid.
int get_next_assignment(const char* work_file, int32_t* exponent, char* aid);
// 0 removed; 3 no work file, 4 no temporary file, 5 not found, 6 not replaced.
int clear_assignment(const char* work_file, int32_t p);

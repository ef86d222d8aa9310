// Conversions between the packed residue, standard digits and the balanced
// digits the device works on, and the 64-bit residue. Widths come from
// big_bits for the current p and n.
#include <cstdint>

#include "engine/engine.h"

static inline int digit_width(int j, int qn) {
  return qn + (int)((big_bits[j >> 5] >> (j & 31)) & 1u);
}

void bit_position(int p, int n, int m, int* digit, int* place) {
  // Exact in integers: the double forms can name the next digit once
  // p * n gets near 2^53.
  int64_t h = ((int64_t)n * m) / p;
  int64_t start = (h * p + n - 1) / n;
  *digit = (int)h;
  *place = (int)(m - start);
}

void unpack_residue(int32_t x[], const uint32_t packed[], int p, int n) {
  int qn = p / n;
  uint64_t buf = 0;
  int count = 0;
  int word = 0;
  int words = residue_words(p);
  for (int j = 0; j < n; ++j) {
    int w = digit_width(j, qn);
    if (count < w) {
      // The widths add up to p, so this never reads past the last word.
      if (word < words) buf |= (uint64_t)packed[word++] << count;
      count += 32;
    }
    x[j] = (int32_t)(buf & ((1ull << w) - 1));
    buf >>= w;
    count -= w;
  }
}

void balance_digits(int32_t x[], int p, int n) {
  int qn = p / n;
  int32_t carry = 0;
  for (int j = 0; j < n; ++j) {
    int w = digit_width(j, qn);
    int32_t v = x[j] + carry;
    carry = 0;
    if (v >= (1 << (w - 1))) {
      v -= 1 << w;
      carry = 1;
    }
    x[j] = v;
  }
  // The carry out of bit p-1 is worth 2^p = 1.
  x[0] += carry;
}

void normalize_digits(int32_t x[], int p, int n) {
  int qn = p / n;
  int top = n - 1;
  while (top >= 0 && x[top] == 0) --top;
  if (top < 0) return;
  // A negative value takes 2^p - 1: -1 at bit 0 here, the borrow out of the
  // top dropped at the end.
  int32_t borrow = x[top] < 0 ? -1 : 0;
  for (int j = 0; j < n; ++j) {
    int w = digit_width(j, qn);
    int32_t v = x[j] + borrow;
    if (v < 0) {
      x[j] = v + (1 << w);
      borrow = -1;
    } else {
      x[j] = v;
      borrow = 0;
    }
  }
}

void pack_digits(const int32_t x[], uint32_t packed[], int p, int n) {
  int qn = p / n;
  uint64_t acc = 0;
  int count = 0;
  int out = 0;
  for (int j = 0; j < n; ++j) {
    acc += (uint64_t)(uint32_t)x[j] << count;
    count += digit_width(j, qn);
    if (count >= 32) {
      packed[out++] = (uint32_t)acc;
      acc >>= 32;
      count -= 32;
    }
  }
  if (out < residue_words(p)) packed[out] = (uint32_t)acc;
}

static uint64_t res64_from(const int32_t x[], int p, int n, int offset, int max_digits) {
  int qn = p / n;
  int h, d;
  bit_position(p, n, offset, &h, &d);

  // The digits from h round to h - 1 are the rotated number, least
  // significant first: its top non-zero digit gives the sign.
  int j = h == 0 ? n - 1 : h - 1;
  while (j != h && x[j] == 0) j = j == 0 ? n - 1 : j - 1;
  if (j == h && x[h] == 0) return 0;
  int32_t borrow = x[j] < 0 ? -1 : 0;

  uint64_t r = 0;
  int s = 0;
  j = h;
  for (int k = 0; k < max_digits; ++k) {
    int w = digit_width(j, qn);
    int64_t v = (int64_t)x[j] + borrow;
    if (v < 0) {
      v += (int64_t)1 << w;
      borrow = -1;
    } else {
      borrow = 0;
    }
    r += (uint64_t)v << s;
    s += w;
    if (k == 0) {
      // Drop the bits below the shift.
      r >>= d;
      s -= d;
    }
    if (s >= 64) break;
    j = j == n - 1 ? 0 : j + 1;
  }
  return r;
}

uint64_t find_res64(const int32_t x[], int p, int n, int offset) {
  return res64_from(x, p, n, offset, 10);
}

uint64_t find_res64_full(const int32_t x[], int p, int n, int offset) {
  return res64_from(x, p, n, offset, n);
}

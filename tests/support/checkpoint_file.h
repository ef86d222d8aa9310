// Checkpoint files as the file format has them, built and checked here from
// the GMP reference with a CRC computed bit by bit: crafted and foreign
// files for tests, independent of the program's own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Header words after the W = ceil(p/32) residue words.
enum ref_checkpoint_word {
  REF_CK_EXPONENT = 0,
  REF_CK_FFT_LENGTH = 1,
  REF_CK_NEXT_ITERATION = 2,
  REF_CK_OFFSET = 3,
  REF_CK_TOTAL_TIME = 4,
  REF_CK_BASE_TIME = 5,
  REF_CK_BASE_ITERATION = 6,
  REF_CK_RESERVED = 7,
  REF_CK_RESERVED_ZERO = 8,
  REF_CK_CRC = 9,
};

inline size_t ref_residue_words(uint32_t p) { return (size_t(p) + 31) / 32; }

// CRC-32, polynomial 0x04C11DB7, initial 0, most significant bit first, no
// final inversion.
uint32_t ref_checkpoint_crc(const void* bytes, size_t n);

// The image of a test of p after `done` iterations at this shift and FFT
// length, as the program would have written it; not sealed yet.
std::vector<uint32_t> ref_checkpoint_image(uint32_t p, uint64_t done, uint32_t offset,
                                           uint32_t fft_length);
// Sets the CRC word over words 0 .. W+8 and returns the file's bytes.
std::string ref_seal_checkpoint(std::vector<uint32_t> image, uint32_t p);

// Why the file's bytes are not a sound checkpoint of p whose residue is the
// reference's value at its iteration and shift; empty when they are.
std::string ref_checkpoint_fault(uint32_t p, const std::string& bytes);

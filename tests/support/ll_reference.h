// Independent Lucas-Lehmer oracle on GMP: the numerical truth for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// s_0 = 4, s_{k+1} = s_k^2 - 2 mod 2^p - 1; returns s_k.
// The value as little-endian 32-bit words, ceil(p/32) of them.
std::vector<uint32_t> ref_ll_words(uint32_t p, uint64_t k);
// Low 64 bits of s_k.
uint64_t ref_ll_res64(uint32_t p, uint64_t k);
// Low 64 bits of s_k after continuing from the residue given as words.
uint64_t ref_ll_continue_res64(uint32_t p, const std::vector<uint32_t>& words, uint64_t k);
// The start of the results line of composite p, the whole test run on GMP:
// "M( p )C, 0x<the 16 hex digits>,".
std::string ref_composite_line_start(uint32_t p);
// s_{p-2} == 0.
bool ref_is_mersenne_prime(uint32_t p);
// v + 2^p - 1 as words, v given as words: the same residue with bit p set,
// unreduced. At least the words of v, more when the sum needs them.
std::vector<uint32_t> ref_add_modulus_words(uint32_t p, const std::vector<uint32_t>& words);
// (v * 2^shift) mod 2^p - 1 as words, v given as words.
std::vector<uint32_t> ref_rotate_words(uint32_t p, const std::vector<uint32_t>& words, uint32_t shift);

/*
 * Builds checkpoint images as W residue words followed by ten header words, and judges file bytes
 * against the same layout. An image starts from the GMP value after the given number of
 * iterations, is rotated by the shift, and gets its CRC only when sealed, so a test can alter the
 * words before the CRC and still end with a matching one. The check recomputes the residue from
 * the iteration and shift that the header claims.
 */
#include "support/checkpoint_file.h"

#include <cstring>

#include "support/ll_reference.h"

uint32_t ref_checkpoint_crc(const void* bytes, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // A byte enters at the top of the register: the single byte 0x01 moves up for seven steps and
    // turns into 0x04C11DB7 on the eighth.
    crc ^= uint32_t(b[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::vector<uint32_t> ref_checkpoint_image(uint32_t p, uint64_t done, uint32_t offset,
                                           uint32_t fft_length) {
  const size_t w = ref_residue_words(p);
  std::vector<uint32_t> img = ref_rotate_words(p, ref_ll_words(p, done), offset);
  img.resize(w + 10, 0);
  img[w + REF_CK_EXPONENT] = p;
  img[w + REF_CK_FFT_LENGTH] = fft_length;
  // The header names the iteration to run next, so done = 0 gives 1, which ref_checkpoint_fault
  // rejects as below 2.
  img[w + REF_CK_NEXT_ITERATION] = uint32_t(done + 1);
  img[w + REF_CK_OFFSET] = offset;
  img[w + REF_CK_BASE_ITERATION] = 1;
  return img;
}

std::string ref_seal_checkpoint(std::vector<uint32_t> image, uint32_t p) {
  const size_t w = ref_residue_words(p);
  // 4 * w + 36 bytes are the residue and the nine header words before the CRC.
  image[w + REF_CK_CRC] = ref_checkpoint_crc(image.data(), 4 * w + 36);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size() * 4);
}

std::string ref_checkpoint_fault(uint32_t p, const std::string& bytes) {
  const size_t w = ref_residue_words(p);
  // The size has to be settled first: the copy and the header reads below depend on it.
  if (bytes.size() != 4 * (w + 10)) return "size " + std::to_string(bytes.size());
  std::vector<uint32_t> img(w + 10);
  std::memcpy(img.data(), bytes.data(), bytes.size());
  const uint32_t* h = img.data() + w;
  if (h[REF_CK_CRC] != ref_checkpoint_crc(bytes.data(), 4 * w + 36)) return "CRC";
  if (h[REF_CK_EXPONENT] != p) return "exponent " + std::to_string(h[REF_CK_EXPONENT]);
  uint32_t next = h[REF_CK_NEXT_ITERATION], offset = h[REF_CK_OFFSET];
  // At most p - 2 iterations make up a whole test, hence p - 1 as the highest next one.
  if (next < 2 || next > p - 1) return "next iteration " + std::to_string(next);
  if (h[REF_CK_FFT_LENGTH] == 0 || h[REF_CK_FFT_LENGTH] % 1024 != 0)
    return "FFT length " + std::to_string(h[REF_CK_FFT_LENGTH]);
  if (offset >= p) return "offset " + std::to_string(offset);
  if (h[REF_CK_BASE_TIME] > h[REF_CK_TOTAL_TIME] || h[REF_CK_BASE_ITERATION] > next)
    return "timing baseline";
  std::vector<uint32_t> residue(img.begin(), img.begin() + w);
  if (residue != ref_rotate_words(p, ref_ll_words(p, next - 1), offset))
    return "residue is not s_" + std::to_string(next - 1);
  return "";
}

// Residue self-test: the first 10,000 Lucas-Lehmer steps of known
// exponents, set up exactly as a real test, against their known residues.
#include <cstdio>
#include <cstdlib>

#include "app/settings.h"
#include "engine/engine.h"
#include "testrun/testrun.h"

// Low 64 bits of s_10000 (s_0 = 4, s_k+1 = s_k^2 - 2 mod 2^p - 1).
const self_test_row self_test_table[SELF_TEST_ROWS] = {
    // short set
    {86243, 0x23992ccd735a03d9ull},
    {132049, 0x4c52a92b54635f9eull},
    {216091, 0x30247786758b8792ull},
    {756839, 0x5d2cbe7cb24a109aull},
    {859433, 0x3c4ad525c2d0aed0ull},
    {1257787, 0x3f45bf9bea7213eaull},
    {1398269, 0xa4a6d2f0e34629dbull},
    {2976221, 0x2a7111b7f70fea2full},
    {3021377, 0x6387a70a85d46bafull},
    {6972593, 0x88f1d2640adb89e1ull},
    {13466917, 0x9fdc1f4092b15d69ull},
    {20996011, 0x5fc58920a821da11ull},
    {24036583, 0xcbdef38a0bdc4f00ull},
    {25964951, 0x62eb3ff0a5f6237cull},
    {30402457, 0x0b8600ef47e69d27ull},
    {32582657, 0x02751b7fcec76bb1ull},
    {37156667, 0x67ad7646a1fad514ull},
    {42643801, 0x8f90d78d5007bba7ull},
    {43112609, 0xe86891ebf6cd70c4ull},
    {57885161, 0x76c27556683cd84dull},
    // long set
    {22133, 0xb3ed67a5d4be2a9full},
    {43633, 0xa3f3e669e061bfbeull},
    {85933, 0x474e01b06d9698f8ull},
    {169409, 0x3d32414583ac7d9aull},
    {190097, 0xf681a2a2ad0397fbull},
    {210739, 0x7e3b5a8b4e4c43a0ull},
    {292921, 0xade86fd9a4ad99f1ull},
    {333803, 0xe7311b6b953a609full},
    {374587, 0xdb4ca1fad1c3e276ull},
    {435571, 0xb6711834a5dd0ad1ull},
    {657719, 0xc56715170d6819efull},
    {738083, 0x2d6f637091a3ce6dull},
    {818239, 0xe63f1cc63af264cbull},
    {978041, 0xc049101d2a0f945bull},
    {1137271, 0x8e006ecd6719158full},
    {1216693, 0x847bbf5d0a077cadull},
    {1296011, 0xc5002ae321cc3055ull},
    {1414741, 0x7c6237b4f067d8caull},
    {1612249, 0xfd4c832d1dbf746full},
    {1927129, 0x155eb42707e90cd9ull},
    {2240863, 0xf5e629fcc1247e4aull},
    {2397383, 0xf58df7be5d73b369ull},
    {2553659, 0x0a9357c955a13ca5ull},
    {2865601, 0xdac4555e41809026ull},
    {3176779, 0x1a8ed18fa285f151ull},
    {3215629, 0x9e0c8eb95b15ae66ull},
    {3332107, 0x7a539a9b8060b0d8ull},
    {3564823, 0x820e428ad972cd86ull},
    {3797219, 0xa7223e4ecad04860ull},
    {3874583, 0xf60c0a837ec80a50ull},
    {3951977, 0xb5da72b662eb3652ull},
    {4415431, 0x31d58de3e1d79a85ull},
    {4723783, 0x89fac94192cc3becull},
    {5031737, 0x6371a0f4aef2af32ull},
    {5646379, 0xf03d3bbaa51fbe63ull},
    {6259537, 0x026805e6b4f1b0feull},
    {6336103, 0x0f0718d2da4aaad3ull},
    {6565633, 0x98d84929de4e6f63ull},
    {7024163, 0xc030210791a14e9cull},
    {7482053, 0xf54842c06ba7e3c4ull},
    {7634537, 0x24872a305faae4f8ull},
    {7786967, 0x060dfca872385f9bull},
    {8700169, 0x4f95b9afd65b3c7eull},
    {9914521, 0xc6ff39fd699d624cull},
    {11125619, 0x1484b22a17312da0ull},
    {12333809, 0xbd8435b83f062d6aull},
    {12484649, 0xd56aa903718b2353ull},
    {12936919, 0x1527f970ad3020bfull},
    {13840423, 0x002a2aa0b97306b7ull},
    {14742617, 0xf63addc70cde0addull},
    {15043099, 0xe52f5e2045a2db30ull},
    {15343429, 0x5eda3ab1816505b9ull},
    {16543493, 0x85ea99f94dc20a8bull},
    {17142793, 0x94edb737270e4ca7ull},
    {17217653, 0x3ec0aa4728b97ef3ull},
    {19535569, 0x708d03d1fe4c06f2ull},
    {21921901, 0x38651890258c09bbull},
    {22368691, 0xcc264d5bc61bc957ull},
    {24599717, 0x76e7ab92aca768abull},
    {25490893, 0x135f7e63e7357efbull},
    {27271147, 0xb1a47be0366530efull},
    {29640913, 0x4d51f44ffae1c913ull},
    {30232693, 0xcab02c7178561218ull},
    {32597297, 0xec15163c817fcfddull},
    {33778141, 0x9145db2f2080172eull},
    {38492887, 0x36efe22824adb35cull},
    {43194913, 0xf13bdac634316fa2ull},
    {47885689, 0x51a71b010cacfd92ull},
    {48471289, 0x5f504f82abefdd1cull},
    {50227213, 0x643739d94fe6789cull},
    {53735041, 0x653267115ab57688ull},
    {58404433, 0x6e4b3224349080c8ull},
    {59570449, 0x8d7c6550107a2d0aull},
    {64229677, 0x796701d5562dce22ull},
    {66556463, 0xe418b5d4fb5c7e45ull},
    {66847171, 0xc01ffc681dbb8966ull},
    {75846319, 0x626ab6b09b607ba9ull},
    {85111207, 0x14bb68062d100ebdull},
    {86845813, 0x88220ac98093b65cull},
    {95507747, 0xa92c24ad9b6655f1ull},
    {97454309, 0xd6d4b3b14c1b73d8ull},
    {105879517, 0x3310a4b03a18f4a8ull},
    {111056879, 0x59e95ddb73c59624ull},
    {115080019, 0x293d0b202c9e3c63ull},
    {117377567, 0xdf57cd5d866f1065ull},
    {118813021, 0x1cd6a8caef092277ull},
    {126558077, 0x40b1cf42af7f99a7ull},
    {131142761, 0x046ab21b10a27189ull},
    {131715607, 0x8fcfb36b868738ecull},
    {142017539, 0x801794367f35ccb6ull},
    {147162241, 0x72c8773764a260b0ull},
    {149447533, 0x24702427a0f5d673ull},
};

// Above this the error of a read-back iteration sends the row to a longer FFT.
constexpr double SELF_TEST_ERROR_LIMIT = 0.4;

// Frees the host arrays of one pass and the device side through free_gpu_mem. The checkpoint image
// stays with the caller, because a retry with a longer FFT needs it again. big_bits is global, so
// it is cleared to leave no pointer to freed memory.
static void tear_down_pass(int32_t* x) {
  std::free(big_bits);
  big_bits = nullptr;
  std::free(x);
  free_gpu_mem(1);
}

// 1 when the row's residue matched. maxerr runs on from row to row.
static int self_test_row_matches(const self_test_row& row, float* maxerr) {
  const int p = row.exponent;
  uint32_t* image = nullptr;
  // Each row begins with a request of 0, so a length raised for one exponent does not carry over
  // to the next.
  fft_req = 0;
  for (;;) {
    // Read on the first pass only. A retry hands the same image to init_test, and each return
    // below frees it.
    if (!image) image = read_checkpoint(p);
    int n = 0, j = 0, offset = 0;
    int32_t* x = init_test(image, p, &n, &j, &offset, nullptr, nullptr, nullptr);
    // A failed set-up ends the whole program with exit code 2; it is not counted as one bad row.
    if (!x) std::exit(2);
    // A longer FFT is asked for by raising the request past the chosen
    // index; at the largest usable one that would only come back here.
    int at_largest = fft_req >= fft_hi;
    std::printf("Starting self test M%d fft length = %dK\n", p, n / 1024);
    timer_value t0, t1;
    get_timeval(&t0);

    // The careful test is optional. When it passes, j and offset already stand past its iterations
    // and the loop below continues from there. A result of 1 comes with fft_req already raised, so
    // the loop is skipped and does not raise it a second time.
    int careful = settings.RoundoffTest != 0 ? careful_roundoff_test(p, n, &j, &offset) : 0;
    int longer = careful == 1;
    int device_failed = careful == CAREFUL_DEVICE_FAILURE;
    std::fflush(stdout);
    // j is the iteration about to run, and 10,000 is included. Setting longer ends the loop
    // through this condition; the next pass gets a new j from init_test.
    for (; !longer && !device_failed && j <= SELF_TEST_ITERATIONS; ++j) {
      // The last iteration is tested first because 10,000 is also a multiple of 100: j = 9,900
      // gives 2, j = 9,950 gives 0 and j = 10,000 gives 1, the flag that also asks for the digits
      // the residue is computed from.
      int flags = j == SELF_TEST_ITERATIONS ? 1 : j % 100 == 0 ? 2 : 0;
      float e = ll_iteration(p, n, j, &offset, maxerr, flags);
      // A negative value signals failure and is no error size. It has to leave the loop here,
      // since it would pass the comparison with the limit below.
      if (e < 0.0f) {
        device_failed = 1;
        break;
      }
      if (flags == 2 && j <= 1000) reset_err(maxerr, 0.75f);
      // The float is widened before a strict comparison. The float nearest to 0.4 is about
      // 0.400000006, so it already counts as above the double limit.
      if (double(e) > SELF_TEST_ERROR_LIMIT) {
        ++fft_req;
        longer = 1;
      }
    }
    if (device_failed) {
      // Whatever residue the device holds now proves nothing. The reset
      // releases the device buffers and the plan.
      std::printf("The device failed during the self test of M%d. Counting it as a bad selftest.\n\n",
                  p);
      std::fflush(stdout);
      // Only host memory is freed by hand here: tear_down_pass would also call free_gpu_mem for
      // buffers the reset has already taken away. init_device sets the device up again so that the
      // next row can run.
      cudaDeviceReset();
      init_device(0);
      std::free(big_bits);
      big_bits = nullptr;
      std::free(x);
      std::free(image);
      return 0;
    }
    // The old buffers go before init_test sets up the longer length. The retry repeats the row
    // from the image, since this function stores no state of the abandoned pass in it.
    if (longer) {
      tear_down_pass(x);
      std::fflush(stdout);
      if (!at_largest) continue;
      std::printf("Round off error too large for M%d even at the largest fft length, %dK. "
                  "Counting it as a bad selftest.\n\n",
                  p, n / 1024);
      std::fflush(stdout);
      std::free(image);
      return 0;
    }

    // The final iteration ran with flag 1, so its digits can be fetched from g_xint. The residue
    // also depends on offset, the shift the digits are stored with.
    cudaSafeCall(cudaMemcpy(x, g_xint, sizeof(int32_t) * n, cudaMemcpyDeviceToHost));
    uint64_t res = find_res64(x, p, n, offset);
    get_timeval(&t1);
    std::printf("Iteration %d ", SELF_TEST_ITERATIONS);
    std::printf("/ %d, 0x%016llx,", p, static_cast<unsigned long long>(res));
    std::printf(" %dK, %s", n / 1024, program_name);
    std::printf(", error = %5.5f, real: ", double(*maxerr));
    // Only whole-second fields are subtracted here: readings of 5.9 s and 7.1 s print 0:02
    // although 1.2 s passed. The next figure uses microseconds, so 25,000,000 us print as 2.5000
    // ms/iter. Both spans include the careful test and the read-back.
    print_time(uint32_t(t1.seconds - t0.seconds), nullptr, 0);
    std::printf(", %4.4f ms/iter\n", double(elapsed_us(&t0, &t1)) / 1000.0 / SELF_TEST_ITERATIONS);
    std::fflush(stdout);
    tear_down_pass(x);
    std::free(image);

    int match = res == row.residue;
    if (match)
      std::printf("This residue is correct.\n\n");
    else
      std::printf("Expected residue [%016llx] does not match actual residue [%016llx]\n\n",
                  static_cast<unsigned long long>(row.residue), static_cast<unsigned long long>(res));
    std::fflush(stdout);
    return match;
  }
}

// Runs one of the two sets, not both: residue_test 0 takes rows 0 to 19, another value takes rows
// 20 to 111, which is 92 exponents. A bad row does not stop the run. The caller gets no status;
// the number of bad rows goes to stderr.
void self_test() {
  settings.ErrorIterations = 1;  // every iteration measures its error, for good
  float maxerr = 0.25f;
  int bad = 0;
  int first = settings.residue_test == 0 ? 0 : SELF_TEST_SHORT_ROWS;
  int end = settings.residue_test == 0 ? SELF_TEST_SHORT_ROWS : SELF_TEST_ROWS;
  for (int row = first; row < end; ++row)
    if (!self_test_row_matches(self_test_table[row], &maxerr)) ++bad;
  if (bad == 0) return;
  std::fprintf(stderr, "Error: There ");
  if (bad == 1)
    std::fprintf(stderr, "was a bad selftest!\n");
  else
    std::fprintf(stderr, "were %d bad selftests!\n", bad);
}

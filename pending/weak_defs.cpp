// Temporary: weak stand-ins for functions other rooms have not landed yet,
// so every room links while the program is being built. A real definition
// replaces each one. This file goes once all rooms are in.
#include <cstdio>
#include <cstdlib>

#include "app/lockfile.h"
#include "app/settings.h"
#include "app/workfile.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "testrun/testrun.h"

// At link time an ordinary definition of the same symbol silently wins over a weak one, where two
// ordinary ones would be a duplicate-symbol error. With no ordinary definition linked, the weak
// one stays in use.
#define WEAK __attribute__((weak))
// Being noreturn lets the stubs with a non-void return type end here without a return statement.
// Reaching one ends the process with status 3 and its name on stderr.
[[noreturn]] static void unbuilt(const char* name) {
  std::fprintf(stderr, "not built yet: %s\n", name);
  std::exit(3);
}
// args is a parenthesised parameter list, so its commas do not split the macro argument: STUB(int,
// is_prime, (uint32_t)) becomes a weak int is_prime(uint32_t) that calls unbuilt("is_prime").
#define STUB(ret, name, args) WEAK ret name args { unbuilt(#name); }

WEAK settings_record settings;
// Not 0, because init_test reads 0 as a request to take over the length stored in the checkpoint
// image.
WEAK int32_t fft_req = -1;
// ll_iteration divides by both entries, so neither may be 0; init_test calls set_threads before an
// iteration runs.
WEAK int32_t threads[2] = {-1, 128};
// A const at namespace scope is local to its file unless declared extern, and a weak symbol needs
// external linkage. The text is 19 characters, which with the terminating NUL fills the array
// exactly; one more would not compile.
extern const char program_name[20] __attribute__((weak)) = "Brannoxel v2.06beta";
WEAK char current_aid[SETTING_TEXT_SIZE];
// Parameter types are part of a C++ function's linkage name. If a list here differs from the real
// one, both symbols exist side by side and callers of the declared one are not served by the
// other.
STUB(void, preset_settings, ())
STUB(void, parse_command_line, (int, char**, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*))
STUB(int32_t, fft_from_str, (const char*))
STUB(void, read_ini_file, ())
STUB(int, ini_get_int, (const char*, int32_t*, int32_t))
STUB(int, ini_get_threads, (int32_t*, int32_t*))
STUB(int, ini_get_str, (const char*, char*, const char*))
STUB(int32_t, round_to_125, (int32_t))
STUB(int, is_prime, (uint32_t))
STUB(int, check_assignment, (int32_t, int32_t))
STUB(int, get_next_assignment, (const char*, int32_t*, char*))
STUB(int, clear_assignment, (const char*, int32_t))
STUB(FILE*, fopen_locked, (const char*, const char*))
STUB(int, fclose_locked, (FILE*))

WEAK cudaDeviceProp device_prop;
WEAK char device_uuid[80];
WEAK int32_t runtime_version;
WEAK int32_t driver_version;
STUB(void, init_device, (int))
STUB(void, cufftSafeCall, (int, int))
STUB(void, cuda_safe_call_check, (cudaError_t, int))
WEAK int32_t fft_table[FFT_TABLE_MAX];
// Zero means no table yet: init_test calls build_fft_table when it finds 0 here.
WEAK int32_t fft_count;
WEAK int32_t fft_lo;
WEAK int32_t fft_hi;
STUB(int, build_fft_table, (int))
STUB(int, choose_fft_length, (int, int32_t*))
STUB(void, set_threads, (int))
WEAK double* g_x;
// engine/setup.cpp holds the ordinary definitions of these buffer pointers. A variable's linkage
// name does not carry its type, so the linker would not notice a mismatch.
WEAK double* g_ct;
WEAK double* g_ittp;
WEAK double* g_ttp1_base;
WEAK double* g_ttp1;
WEAK int32_t* g_xint;
WEAK uint32_t* g_s;
WEAK int32_t* g_data;
WEAK int32_t* g_carry;
WEAK long long* g_carryl;
WEAK float* g_err;
WEAK cufftHandle fft_plan;
WEAK uint32_t* big_bits;
STUB(void, init_device_tables, (int, int))
STUB(void, alloc_gpu_mem, (int))
STUB(void, free_gpu_mem, (int))
STUB(int32_t*, init_test, (uint32_t*, int, int*, int*, int*, uint64_t*, uint64_t*, int*))
STUB(void, set_start_value, (int32_t*, uint32_t*, int, int, int*))
STUB(void, reset_err, (float*, float))
STUB(float, ll_iteration, (int, int, int, int*, float*, int))
STUB(void, unpack_residue, (int32_t*, const uint32_t*, int, int))
STUB(void, balance_digits, (int32_t*, int, int))
STUB(void, normalize_digits, (int32_t*, int, int))
STUB(void, pack_digits, (const int32_t*, uint32_t*, int, int))
STUB(uint64_t, find_res64, (const int32_t*, int, int, int))
STUB(uint64_t, find_res64_full, (const int32_t*, int, int, int))

STUB(uint32_t, checkpoint_crc, (const void*, size_t))
STUB(uint32_t*, read_checkpoint, (int))
STUB(void, write_checkpoint, (uint32_t*, int, uint64_t))
WEAK volatile sig_atomic_t stop_requested;
WEAK int test_result_written;
STUB(int32_t, run_ll_test, (int32_t))
STUB(void, handle_stop_signal, (int))
STUB(int, get_timeval, (timer_value*))
STUB(void, print_time, (uint32_t, char*, int))
STUB(void, print_result, (uint64_t, int, int, int, FILE*))
STUB(void, compile_output_string, ())
STUB(void, print_report, (int, int, int, int, int, float, uint64_t, int32_t, uint64_t, uint64_t))
STUB(int, handle_key, (int))
STUB(int, careful_roundoff_test, (int, int, int*, int*))
STUB(void, self_test, ())

STUB(void, fft_bench, (int, int, int))
STUB(void, thread_bench, (int, int, int, int))
STUB(void, kernel_time_bench, (int, int, int))
STUB(void, memory_test, (int, int))

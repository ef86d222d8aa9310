// The settings record, its presets, the command line and FFT length texts.
#include "app/settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Sixteen integers and five texts before ini_file keep their zero start.
settings_record settings = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            "", "", "", "", "", "Brannoxel.ini", 0, 0};
int32_t fft_req = -1;
// Only the first entry starts as unset. The second begins with a usable 128, which stands unless
// -threads or a valid Threads line replaces it.
int32_t threads[2] = {-1, 128};
// The text has 19 characters and fills the array exactly with its NUL; a longer one needs a larger
// size here and in the header.
const char program_name[20] = "Brannoxel v2.06beta";
char current_aid[SETTING_TEXT_SIZE];

// Must run before parse_command_line. The record starts as zeros, and 0 would pass for a value
// already chosen, so the ini keys would be skipped. ini_file is left out to keep its default name.
void preset_settings() {
  int32_t* ints[] = {
      &settings.SaveAllCheckpoints, &settings.Interactive,  &settings.RoundoffTest,
      &settings.PrintDeviceInfo,    &settings.Polite,       &settings.PoliteValue,
      &settings.Sleep,              &settings.SleepValue,   &settings.DeviceNumber,
      &settings.CheckpointIterations, &settings.ReportIterations, &settings.ErrorIterations,
      &settings.ErrorLimit,         &settings.ErrorReset,   &settings.BigCarry,
      &settings.OutputHInterval,    &settings.residue_test, &settings.threads_given,
  };
  // Negative means unset to the ini reader and the fallbacks. For residue_test it also keeps main
  // from starting the self test, which runs at 0 or more.
  for (int32_t* field : ints) *field = -1;
  settings.WorkFile[0] = '\0';
  settings.ResultsFile[0] = '\0';
  // Only the first byte is written, since the test for unset looks at nothing else.
  settings.SaveFolder[0] = '\xFF';
  settings.OutputHeader[0] = '\xFF';
  settings.OutputString[0] = '\xFF';
  fft_req = -1;
  threads[0] = -1;
}

// "3000000000" gives 2147483647 and "12abc" gives 12 with *end at "abc". strtoll itself stops at
// the long long limits on overflow, so even longer numbers reach the right clamp. A caller that
// passes nullptr for end cannot tell "0" from a text without digits.
int32_t text_to_int32(const char* text, const char** end) {
  char* stop = nullptr;
  long long v = std::strtoll(text, &stop, 10);
  if (end) *end = stop;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Being noreturn, it lets callers use the values after their check without an error path.
[[noreturn]] static void refuse_option(const char* option) {
  std::fprintf(stderr, "can't parse %s option\n\n", option);
  std::exit(2);
}

// Reached from -f and also from the FFTLength key of the ini file, so a bad ini text ends the
// program too.
[[noreturn]] static void refuse_fft_text(const char* text) {
  std::fprintf(stderr, "can't parse fft length \"%s\"\n\n", text);
  std::exit(2);
}

// A text field holds 191 characters; a longer value is refused, never cut.
static void copy_text_value(char* field, const char* value, const char* what) {
  // Equal is already too long: 192 characters would leave no byte for the NUL.
  if (std::strlen(value) >= static_cast<size_t>(SETTING_TEXT_SIZE)) {
    std::fprintf(stderr, "can't parse %s: the value is longer than %d characters\n\n", what,
                 SETTING_TEXT_SIZE - 1);
    std::exit(2);
  }
  std::strcpy(field, value);
}

// The count values of an option, or the option's refusal when one is missing
// or begins with '-'. Advances *i past them.
static char** take_values(int argc, char** argv, int* i, int count, const char* option) {
  // *i still points at the option itself here. With argc 4, an option at index 2 can take one
  // value, argv[3], but not two.
  if (*i + count >= argc) refuse_option(option);
  // A number such as -5 is refused as well, which keeps it from being mistaken for the -1 that
  // marks a setting as unset.
  for (int k = 1; k <= count; k++)
    if (argv[*i + k][0] == '-') refuse_option(option);
  // Taken before *i moves, so it points at the first value.
  char** values = argv + *i + 1;
  *i += count;
  return values;
}

// argv[*i] is read before take_values advances the index, so a refusal names the option. Targets
// beyond count keep the caller's values, from which main tells the benchmarks apart.
static void read_bench_values(int argc, char** argv, int* i, int count, int32_t* targets[]) {
  char** v = take_values(argc, argv, i, count, argv[*i]);
  for (int k = 0; k < count; k++) *targets[k] = text_to_int32(v[k], nullptr);
}

static void print_usage() {
  std::fputs(
      "$ Brannoxel -h|-v\n\n"
      "$ Brannoxel [-d device_number] [-info] [-i inifile] [-threads t1 t2] [-c "
      "checkpoint_iteration] [-f fft_length] [-s folder] [-polite iteration] [-k] "
      "exponent|input_filename\n\n"
      "$ Brannoxel [-d device_number] [-info] [-i inifile] [-threads t1 t2] -r [0|1]\n\n"
      "$ Brannoxel [-d device_number] -cufftbench start end passes (see brannoxel.ini)\n\n"
      "$ Brannoxel [-d device_number] -threadbench start end passes mode (see brannoxel.ini)\n\n"
      "$ Brannoxel [-d device_number] -memtest size passes (see brannoxel.ini)\n\n"
      "                       -h          print this help message\n"
      "                       -v          print version number\n"
      "                       -info       print device information\n"
      "                       -i          set .ini file name (default = \"Brannoxel.ini\")\n"
      "                       -threads    set threads numbers (eg -threads 256 128)\n"
      "                       -f          set fft length (if round off error then exit)\n"
      "                       -s          save all checkpoint files\n"
      "                       -polite     GPU is polite every n iterations (default -polite 0) "
      "(-polite 0 = GPU aggressive)\n"
      "                       -r          exec residue test.\n"
      "                       -k          enable keys (see Brannoxel.ini for details.)\n\n",
      stderr);
}

// Options apply from left to right, and a repeated one overrides the earlier. The output values
// are written only when given, so the caller must set them first; *exponent has to start at -1 for
// the check on plain arguments.
void parse_command_line(int argc, char** argv, int32_t* exponent, int32_t* bench_first,
                        int32_t* bench_second, int32_t* bench_third, int32_t* bench_mode) {
  // The benchmark options share these; each sets only as many as it takes.
  int32_t* bench_values[] = {bench_first, bench_second, bench_third, bench_mode};
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!std::strcmp(a, "-h")) {
      print_usage();
      std::exit(2);
    } else if (!std::strcmp(a, "-v")) {
      std::printf("%s\n\n", program_name);
      std::exit(2);
    } else if (!std::strcmp(a, "-polite")) {
      char** v = take_values(argc, argv, &i, 1, a);
      settings.PoliteValue = text_to_int32(v[0], nullptr);
      // "-polite 5" gives Polite 1 and PoliteValue 5; "-polite 0" gives 0 and 100. The value must
      // not stay 0 even while polite is off, and as neither field is negative the ini file cannot
      // override them.
      settings.Polite = settings.PoliteValue != 0;
      if (settings.PoliteValue == 0) settings.PoliteValue = 100;
    } else if (!std::strcmp(a, "-r")) {
      // The number is optional: 0 stands unless the next argument exists and does not begin with
      // '-'.
      settings.residue_test = 0;
      if (i + 1 < argc && argv[i + 1][0] != '-') settings.residue_test = text_to_int32(argv[++i], nullptr);
    } else if (!std::strcmp(a, "-k")) {
      settings.Interactive = 1;
    } else if (!std::strcmp(a, "-d")) {
      settings.DeviceNumber = text_to_int32(take_values(argc, argv, &i, 1, a)[0], nullptr);
    } else if (!std::strcmp(a, "-i")) {
      // The ini file is read only after the whole command line, so -i may stand anywhere in it.
      copy_text_value(settings.ini_file, take_values(argc, argv, &i, 1, a)[0], "-i option");
    } else if (!std::strcmp(a, "-e")) {
      settings.ErrorLimit = text_to_int32(take_values(argc, argv, &i, 1, a)[0], nullptr);
    } else if (!std::strcmp(a, "-info")) {
      settings.PrintDeviceInfo = 1;
    } else if (!std::strcmp(a, "-cufftbench")) {
      read_bench_values(argc, argv, &i, 3, bench_values);
    } else if (!std::strcmp(a, "-threadbench")) {
      read_bench_values(argc, argv, &i, 4, bench_values);
    } else if (!std::strcmp(a, "-memtest")) {
      read_bench_values(argc, argv, &i, 2, bench_values);
    } else if (!std::strcmp(a, "-threads")) {
      char** v = take_values(argc, argv, &i, 2, a);
      // Any value of 0 or more marks the pair as given and keeps the Threads key from being read.
      settings.threads_given = 0;
      threads[0] = text_to_int32(v[0], nullptr);
      threads[1] = text_to_int32(v[1], nullptr);
    } else if (!std::strcmp(a, "-c") || !std::strcmp(a, "-x")) {
      // -c and -x share this branch; the letter after the dash picks the field below.
      int32_t n = text_to_int32(take_values(argc, argv, &i, 1, a)[0], nullptr);
      if (n == 0) refuse_option(a);  // a zero interval would divide by zero
      (a[1] == 'c' ? settings.CheckpointIterations : settings.ReportIterations) = n;
    } else if (!std::strcmp(a, "-f")) {
      // "-f 0" stores 0, the automatic choice, which counts as set and keeps the FFTLength key
      // out.
      fft_req = fft_from_str(take_values(argc, argv, &i, 1, a)[0]);
    } else if (!std::strcmp(a, "-s")) {
      const char* folder = take_values(argc, argv, &i, 1, a)[0];
      // An empty folder would put the numbered copies at the file system's root.
      if (!folder[0]) refuse_option(a);
      copy_text_value(settings.SaveFolder, folder, "-s option");
      settings.SaveAllCheckpoints = 1;
    } else {
      // One plain argument is accepted, either an exponent or a work file; a second one ends the
      // program.
      if (*exponent != -1 || settings.WorkFile[0]) {
        std::fputs("can't parse options\n\n", stderr);
        std::exit(2);
      }
      // A text that starts with a nonzero number is an exponent. "worktodo.txt" reads as 0 and so
      // becomes the work file name.
      int32_t n = text_to_int32(a, nullptr);
      if (n != 0)
        *exponent = n;
      else
        copy_text_value(settings.WorkFile, a, "the work file name");
    }
  }
}

// For "4096K" suffix points at the K and unit is 1024, giving 4194304. Without a letter suffix
// points at the NUL, so the digits must run to the end of the text.
int32_t fft_from_str(const char* text) {
  const char* suffix = text + std::strcspn(text, "kKmM");
  uint64_t unit = 1;
  if (*suffix == 'k' || *suffix == 'K') unit = 1024;
  if (*suffix == 'm' || *suffix == 'M') unit = 1048576;

  // Read as an unsigned decimal number would be, but without wrapping.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const char* digits = p;
  uint64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Once value exceeds 32 bits it stops growing, at no more than 42949672959, but the remaining
    // digits are still consumed so that p can reach the suffix. The range check below then refuses
    // it.
    if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
    p++;
  }
  // Without digits the end falls back to the start of the text, so "+" or "abc" does not meet the
  // suffix and is refused.
  const char* end = p == digits ? text : p;
  if (end != suffix) refuse_fft_text(text);
  if (p == digits) return 0;
  // A length must stay a positive int32: no sign games, no wrap-around.
  if (negative || value > INT32_MAX || value * unit > INT32_MAX) refuse_fft_text(text);
  // The product was checked in 64 bits: "2047M" is 2146435072 and passes, while "2048M" is 2^31
  // and was refused above.
  return static_cast<int32_t>(value * unit);
}

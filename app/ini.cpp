// The ini file: "Key=value" lines, first line whose value counts wins.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "app/textfile.h"
#include "testrun/testrun.h"

// Lines are read in pieces of at most this many characters, line end included.
constexpr int INI_PIECE = 190;

// Finds the next line of f that sets key and copies its value, without the
// line end, into value. Returns 0 when no further line sets it.
static int next_key_value(FILE* f, const char* key, char value[SETTING_TEXT_SIZE]) {
  // The buffer holds 190 characters and the NUL, so what follows the '=' fits the 192 bytes of
  // value and the strcpy below stays within bounds.
  char line[INI_PIECE + 1];
  size_t klen = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    // The '=' must follow the key directly, so "Sleep" does not match "SleepValue=100": line[5] is
    // 'V'. Case counts, and so do blanks before the key.
    if (std::strncmp(line, key, klen) != 0 || line[klen] != '=') continue;
    std::strcpy(value, line + klen + 1);
    size_t len = std::strlen(value);
    // The newline goes first, since the carriage return is the last character only after that:
    // "100\r\n" becomes "100\r", then "100". The last line of a file may have neither.
    if (len > 0 && value[len - 1] == '\n') value[--len] = '\0';
    if (len > 0 && value[len - 1] == '\r') value[--len] = '\0';
    return 1;
  }
  return 0;
}

// The ini file as bytes, past a UTF-8 byte-order mark; *encoding (when
// given) tells what its start showed. Null also for UTF-16, where no key
// would be found.
static FILE* open_ini(text_encoding* encoding = nullptr) {
  text_encoding seen = TEXT_PLAIN;
  // An empty ini_file name opens nothing and leaves the encoding at TEXT_PLAIN, so the caller
  // reports a file not found, not an unreadable one.
  FILE* f = settings.ini_file[0] ? open_user_text(settings.ini_file, &seen) : nullptr;
  if (encoding) *encoding = seen;
  if (f && is_utf16(seen)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

// Digits were read, so the integer value counts.
static int int_value_counts(const char* value, int32_t* out) {
  const char* end = nullptr;
  *out = text_to_int32(value, &end);
  // text_to_int32 hands back value itself when it found no digits. Text after the digits does not
  // matter: "12abc" counts as 12.
  return end != value;
}

// Two integers separated by white space.
static int threads_value_counts(const char* value, int32_t out[2]) {
  const char* first_end = nullptr;
  const char* second_end = nullptr;
  out[0] = text_to_int32(value, &first_end);
  // For "256" alone first_end points at the NUL, which is no white space, so the line does not
  // count. The cast keeps bytes from 0x80 up from reaching isspace as negative numbers.
  if (first_end == value || !std::isspace(static_cast<unsigned char>(*first_end))) return 0;
  out[1] = text_to_int32(first_end, &second_end);
  // The second read skips the white space itself, so "256 x" leaves second_end at first_end and
  // the line is passed over.
  return second_end != first_end;
}

// Each call opens the file and searches it from the top, so the order of keys in it is free. With
// "Polite=x" followed by "Polite=1" the first line is passed over and the result is 1. The field
// is written in either case; the return value tells whether a line supplied it.
int ini_get_int(const char* key, int32_t* field, int32_t dflt) {
  FILE* f = open_ini();
  char value[SETTING_TEXT_SIZE];
  int32_t v = 0;
  int found = 0;
  while (f && !found && next_key_value(f, key, value)) found = int_value_counts(value, &v);
  if (f) std::fclose(f);
  *field = found ? v : dflt;
  return found;
}

// Without a usable line only *t0 gets a default; *t1 keeps what the caller had in it.
int ini_get_threads(int32_t* t0, int32_t* t1) {
  FILE* f = open_ini();
  char value[SETTING_TEXT_SIZE];
  int32_t v[2] = {0, 0};
  int found = 0;
  while (f && !found && next_key_value(f, "Threads", value)) found = threads_value_counts(value, v);
  if (f) std::fclose(f);
  if (found) {
    *t0 = v[0];
    *t1 = v[1];
  } else {
    *t0 = 256;
  }
  return found;
}

// "Key=" with nothing after it counts as not set, so a later line or dflt supplies the text.
int ini_get_str(const char* key, char* field, const char* dflt) {
  FILE* f = open_ini();
  char value[SETTING_TEXT_SIZE];
  int found = 0;
  while (f && !found && next_key_value(f, key, value)) found = value[0] != '\0';
  if (f) std::fclose(f);
  std::snprintf(field, SETTING_TEXT_SIZE, "%s", found ? value : dflt);
  return found;
}

// Rounds to the form k*10^m with k = 1, 2 or 5. For 3000 the base is 1000 and d is 3, giving 2000;
// for 400, d is 4, giving 500; for 85000, d is 9, so k is 10 and the result 100000.
int32_t round_to_125(int32_t a) {
  if (a <= 0) return 0;
  // 64 bits are needed: for an a of 10^9 or more the loop ends at 10^10. The result still fits
  // int32, as the largest a has d = 2 and gives 2*10^9.
  int64_t above = 1;
  while (above <= a) above *= 10;
  int64_t base = above / 10;
  int d = static_cast<int>(std::floor(static_cast<double>(a) / static_cast<double>(base) + 0.5));
  int k = d == 1 ? 1 : d <= 3 ? 2 : d <= 7 ? 5 : 10;
  return static_cast<int32_t>(k * base);
}

// The three texts that count as unset while their first byte has the high bit set.
static bool high_bit_unset(const char* text) {
  // Plain char may be signed, so the byte is compared as unsigned. An empty text counts as set
  // here.
  return static_cast<unsigned char>(text[0]) >= 0x80;
}

static void get_text_key(const char* key, char* field, const char* dflt, bool warn) {
  if (!ini_get_str(key, field, dflt) && warn)
    std::fprintf(stderr, "Warning: Couldn't parse ini file option %s; using default \"%s\"\n", key,
                 dflt);
}

static void ini_int_if_unset(const char* key, int32_t* field, int32_t dflt) {
  // A value that is already set wins over the file. A negative number from the file is stored as
  // it is and still counts as unset, so apply_fallbacks replaces it: "SleepValue=-5" ends as 100.
  if (*field < 0) ini_get_int(key, field, dflt);
}

static void read_ini_keys(char fft_text[SETTING_TEXT_SIZE]) {
  ini_int_if_unset("SaveAllCheckpoints", &settings.SaveAllCheckpoints, 0);
  ini_int_if_unset("Interactive", &settings.Interactive, 0);
  ini_int_if_unset("RoundoffTest", &settings.RoundoffTest, 0);
  ini_int_if_unset("PrintDeviceInfo", &settings.PrintDeviceInfo, 0);
  ini_int_if_unset("Polite", &settings.Polite, 0);
  ini_int_if_unset("PoliteValue", &settings.PoliteValue, 1);
  ini_int_if_unset("Sleep", &settings.Sleep, 0);
  ini_int_if_unset("SleepValue", &settings.SleepValue, 100);
  ini_int_if_unset("DeviceNumber", &settings.DeviceNumber, 0);
  ini_int_if_unset("CheckpointIterations", &settings.CheckpointIterations, 100000);
  ini_int_if_unset("ReportIterations", &settings.ReportIterations, 10000);
  ini_int_if_unset("ErrorIterations", &settings.ErrorIterations, 100);
  ini_int_if_unset("ErrorLimit", &settings.ErrorLimit, 40);
  ini_int_if_unset("ErrorReset", &settings.ErrorReset, 85);
  if (settings.threads_given < 0) ini_get_threads(&threads[0], &threads[1]);
  ini_int_if_unset("BigCarry", &settings.BigCarry, 0);
  // Only the text is fetched here; apply_fallbacks converts it, and fft_req stays negative until
  // then.
  if (fft_req < 0) ini_get_str("FFTLength", fft_text, "");
  if (!settings.WorkFile[0]) get_text_key("WorkFile", settings.WorkFile, "worktodo.txt", true);
  if (!settings.ResultsFile[0])
    get_text_key("ResultsFile", settings.ResultsFile, "results.txt", true);
  if (high_bit_unset(settings.OutputString))
    get_text_key("OutputString", settings.OutputString, "0", true);
  if (high_bit_unset(settings.OutputHeader))
    get_text_key("OutputHeader", settings.OutputHeader, "0", true);
  ini_int_if_unset("OutputHInterval", &settings.OutputHInterval, 0);
  if (high_bit_unset(settings.SaveFolder))
    get_text_key("SaveFolder", settings.SaveFolder, "savefiles", false);
}

static void fallback_int(int32_t* field, int32_t value) {
  if (*field < 0) *field = value;
}

static void fallback_text(char* field, bool unset, const char* value) {
  if (unset) std::snprintf(field, SETTING_TEXT_SIZE, "%s", value);
}

// Runs with or without an ini file. The defaults repeat those in read_ini_keys and must be changed
// together with them, or a missing key and a missing file would give different settings.
static void apply_fallbacks(const char* fft_text) {
  fallback_int(&settings.SaveAllCheckpoints, 0);
  fallback_int(&settings.Interactive, 0);
  fallback_int(&settings.RoundoffTest, 0);
  fallback_int(&settings.PrintDeviceInfo, 0);
  fallback_int(&settings.Polite, 0);
  fallback_int(&settings.PoliteValue, 1);
  fallback_int(&settings.Sleep, 0);
  fallback_int(&settings.SleepValue, 100);
  fallback_int(&settings.DeviceNumber, 0);
  fallback_int(&settings.CheckpointIterations, 100000);
  fallback_int(&settings.ReportIterations, 10000);
  fallback_int(&settings.ErrorIterations, 100);
  fallback_int(&settings.ErrorLimit, 40);
  fallback_int(&settings.ErrorReset, 85);
  fallback_int(&threads[0], 256);
  fallback_int(&settings.BigCarry, 0);
  // fft_from_str ends the process with exit code 2 on a text it cannot read, so a bad FFTLength
  // stops the program here.
  if (fft_req < 0) fft_req = fft_from_str(fft_text);
  fallback_text(settings.WorkFile, !settings.WorkFile[0], "worktodo.txt");
  fallback_text(settings.ResultsFile, !settings.ResultsFile[0], "results.txt");
  fallback_text(settings.OutputString, high_bit_unset(settings.OutputString), "0");
  fallback_text(settings.OutputHeader, high_bit_unset(settings.OutputHeader), "0");
  // Without an ini file there is no report template, so the built-in line.
  fallback_int(&settings.OutputHInterval, 0);
  fallback_text(settings.SaveFolder, high_bit_unset(settings.SaveFolder), "savefiles");
}

// These divide iteration numbers during a test; only the ini file can bring 0.
static void replace_zero_interval(const char* key, int32_t* field, int32_t value) {
  if (*field != 0) return;
  std::printf("%s = 0 from %s must be at least 1. Changing to %d.\n", key, settings.ini_file,
              value);
  *field = value;
}

// A share above 100 % makes the recorded error grow at every report, so
// real round-off errors would go unseen; below 0 it is unset (fallback).
static void limit_error_reset() {
  if (settings.ErrorReset <= 100) return;
  std::printf("ErrorReset = %d from %s must be at most 100. Changing to 100.\n",
              settings.ErrorReset, settings.ini_file);
  settings.ErrorReset = 100;
}

// message serves as the printf format and must hold exactly one %d. An interval of 30000 is
// reported and becomes 20000; 0 rounds to itself and passes silently.
static void round_interval(const char* message, int32_t* field) {
  int32_t rounded = round_to_125(*field);
  if (rounded == *field) return;
  std::printf(message, *field);
  std::printf("Changing to %d.\n", rounded);
  *field = rounded;
}

void read_ini_settings() {
  char fft_text[SETTING_TEXT_SIZE] = "";
  text_encoding encoding;
  FILE* f = open_ini(&encoding);
  if (f) {
    // This open only shows whether the file is usable; every key lookup opens it again.
    std::fclose(f);
    read_ini_keys(fft_text);
  } else {
    if (is_utf16(encoding))
      std::fprintf(stderr,
                   "Warning: %s is %s text, which cannot be read; save it as UTF-8 or ANSI.\n",
                   settings.ini_file, utf16_name(encoding));
    std::fputs("Warning: Couldn't find .ini file. Using defaults for non-specified options.\n",
               stderr);
  }
  // Must come before the rounding, which would turn a field still at -1 into 0 instead of its
  // default.
  apply_fallbacks(fft_text);

  replace_zero_interval("CheckpointIterations", &settings.CheckpointIterations, 100000);
  replace_zero_interval("ReportIterations", &settings.ReportIterations, 10000);
  replace_zero_interval("ErrorIterations", &settings.ErrorIterations, 100);
  // Also while polite is off: a key can switch it on during a test.
  replace_zero_interval("PoliteValue", &settings.PoliteValue, 1);

  round_interval(
      "CheckpointIterations = %d from Brannoxel.ini must have the form k*10^m for k = 1, 2, or "
      "5.\n",
      &settings.CheckpointIterations);
  round_interval(
      "ReportIterations = %d from Brannoxel.ini must have the form k*10^m for k = 1, 2, or 5.\n",
      &settings.ReportIterations);
  round_interval(
      "ErrorIterations = %d from Brannoxel.ini must have the form k*10^m for k = 1, 2, or 5.\n",
      &settings.ErrorIterations);
  round_interval(
      "sleep value = %d from Brannoxel.ini must have the form k*10^m for k = 1, 2, or 5.\n",
      &settings.SleepValue);

  limit_error_reset();
  // The limit ends within 1 to 47. Negative values have already become 40, so the lower bound
  // catches 0.
  if (settings.ErrorLimit > 47) settings.ErrorLimit = 47;
  if (settings.ErrorLimit < 1) settings.ErrorLimit = 1;
  std::fflush(stdout);
}

void read_ini_file() {
  read_ini_settings();
  // Compiled last, when OutputString has its final value from the command line, the file or the
  // fallback.
  compile_output_string();
}

// The user's progress line: a template of literal text and %-codes, compiled
// once into slot numbers, filled and printed at every report.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/settings.h"
#include "platform/os/os.h"
#include "testrun/testrun.h"

// Slots 0-19 and 25-29 are refilled for each report; from 30 on they hold literal text stored at
// compile time, where an empty first byte marks a free slot.
char report_slots[REPORT_SLOTS][REPORT_SLOT_SIZE];
// Slot numbers in print order, ended by END_MARK. A numeric slot is followed by one extra entry,
// the number of characters to cut from its end. Zeroed entries name slot 0, so
// compile_output_string has to run before the first print_report.
int32_t report_tokens[REPORT_TOKENS];
int32_t header_countdown;

static time_t system_clock_now() { return std::time(nullptr); }
time_t (*report_clock)() = system_clock_now;

namespace {

constexpr int FIRST_NUMERIC_SLOT = 25;
constexpr int LAST_NUMERIC_SLOT = 29;
constexpr int FIRST_LITERAL_SLOT = 30;
constexpr int END_MARK = -1;

// The twenty plain codes in slot order 0-19.
constexpr char PLAIN_CODES[] = "aMDhmsyzpPfFiorRCTN%";
// The five numeric codes in slot order 25-29.
constexpr char NUMERIC_CODES[] = "xqcQd";
// strftime formats of slots 0-7.
const char* const TIME_FORMATS[8] = {"%a", "%b", "%d", "%H", ":%M", ":%S", "%y", "%Z"};

int code_slot(char c) {
  // For 0, strchr would find the string's own terminator and the result would be slot 20.
  if (c == 0) return -1;
  if (const char* hit = std::strchr(PLAIN_CODES, c)) return static_cast<int>(hit - PLAIN_CODES);
  if (const char* hit = std::strchr(NUMERIC_CODES, c))
    return FIRST_NUMERIC_SLOT + static_cast<int>(hit - NUMERIC_CODES);
  return -1;
}

bool is_numeric_slot(int slot) { return slot >= FIRST_NUMERIC_SLOT && slot <= LAST_NUMERIC_SLOT; }

// The literal slot holding this run, or a free one that now holds it; -1
// when all twenty hold other texts.
int literal_slot(const char* run, size_t length) {
  // The run is not zero-terminated; the caller keeps length below REPORT_SLOT_SIZE so the
  // terminator fits.
  char text[REPORT_SLOT_SIZE];
  std::memcpy(text, run, length);
  text[length] = 0;
  for (int s = FIRST_LITERAL_SLOT; s < REPORT_SLOTS; s++) {
    // Slots fill from the front, so the first empty one ends the search: the text cannot be stored
    // further on.
    if (report_slots[s][0] == 0) {
      std::memcpy(report_slots[s], text, length + 1);
      return s;
    }
    if (std::strcmp(report_slots[s], text) == 0) return s;
  }
  return -1;
}

}  // namespace

// With no literals stored yet, "%M%D it %x2" becomes 1, 2, 30, 25, 3, -1: two plain slots, the
// text " it ", then slot 25 with 3 characters to cut.
void compile_output_string() {
  const char* tmpl = settings.OutputString;
  size_t length = strnlen(tmpl, SETTING_TEXT_SIZE - 1);
  size_t i = 0;
  int count = 0;
  // Entries in front of the end mark.
  const int room = REPORT_TOKENS - 1;
  while (i < length) {
    if (tmpl[i] == '%') {
      if (i + 1 >= length) break;  // a lone % at the end
      char c = tmpl[i + 1];
      int slot = code_slot(c);
      if (slot < 0) {
        i += 2;
        continue;
      }
      if (!is_numeric_slot(slot)) {
        if (count + 1 > room) break;
        report_tokens[count++] = slot;
        i += 2;
        continue;
      }
      // Slot and cut count go in together or not at all, as a lone slot would make print_report
      // take the end mark for the count.
      if (count + 2 > room) break;
      int precision = 5;
      if (i + 2 < length && tmpl[i + 2] >= '0' && tmpl[i + 2] <= '5') precision = tmpl[i + 2] - '0';
      report_tokens[count++] = slot;
      // Numeric slots hold five decimals, so precision 2 cuts 3 characters. Precision 0 cuts 6,
      // which takes the decimal point too.
      report_tokens[count++] = 5 - precision + (precision == 0 ? 1 : 0);
      i += 3;  // the precision character is never printed
      continue;
    }
    size_t end = i;
    while (end < length && tmpl[end] != '%') end++;
    size_t run = end - i;
    // Text beyond the slot size is dropped, since i moves on to the end of the whole run.
    if (run > REPORT_SLOT_SIZE - 1) run = REPORT_SLOT_SIZE - 1;
    if (count + 1 > room) break;
    int slot = literal_slot(tmpl + i, run);
    if (slot >= 0) report_tokens[count++] = slot;
    i = end;
  }
  // room kept one entry free, so this index is valid even when the template filled the array.
  report_tokens[count] = END_MARK;
}

namespace {

void fill_slots(int p, int n, int j, int offset, int last_report_iteration, float maxerr,
                uint64_t res64, int32_t interval_s, uint64_t interval_us, uint64_t eta_s) {
  time_t now = report_clock();  // once per line, so the codes agree
  for (int s = 0; s < 8; s++) os_format_local_time(report_slots[s], REPORT_SLOT_SIZE, TIME_FORMATS[s], now);
  char name[16];
  std::snprintf(name, sizeof name, "M%d", p);
  std::snprintf(report_slots[8], REPORT_SLOT_SIZE, "%9d", p);
  std::snprintf(report_slots[9], REPORT_SLOT_SIZE, "%10s", name);
  std::snprintf(report_slots[10], REPORT_SLOT_SIZE, "%5dK", n / 1024);
  std::snprintf(report_slots[11], REPORT_SLOT_SIZE, "%8d", n);
  std::snprintf(report_slots[12], REPORT_SLOT_SIZE, "%9d", j);
  std::snprintf(report_slots[13], REPORT_SLOT_SIZE, "%9d", offset);
  std::snprintf(report_slots[14], REPORT_SLOT_SIZE, "0x%016llx", static_cast<unsigned long long>(res64));
  std::snprintf(report_slots[15], REPORT_SLOT_SIZE, "0x%016llX", static_cast<unsigned long long>(res64));
  print_time(static_cast<uint32_t>(interval_s), report_slots[16], 0);
  print_time(static_cast<uint32_t>(eta_s), report_slots[17], 2);
  std::snprintf(report_slots[18], REPORT_SLOT_SIZE, "%s", program_name);
  std::snprintf(report_slots[19], REPORT_SLOT_SIZE, "%%");

  // No iteration or no time in the interval: the rates show 0.
  int32_t iterations = j - last_report_iteration;
  double us = static_cast<double>(interval_us);
  double ms_per_iter = 0.0, iter_per_s = 0.0;
  if (iterations != 0 && interval_us != 0) {
    // 10000 iterations in 25000000 microseconds give 2.5 ms per iteration and 400 iterations per
    // second.
    ms_per_iter = us / 1000.0 / static_cast<double>(iterations);
    iter_per_s = static_cast<double>(iterations) * 1000000.0 / us;
  }
  float done = 0.0f;
  // A full test takes p - 2 iterations, so j = p - 2 shows 100; p = 2 would divide by zero and
  // stays at 0.
  if (p != 2) done = static_cast<float>(j) / static_cast<float>(p - 2) * 100.0f;
  // These five formats must keep five decimals, because the cut counts from compile_output_string
  // assume them.
  std::snprintf(report_slots[25], REPORT_SLOT_SIZE, "%7.5f", static_cast<double>(maxerr));
  std::snprintf(report_slots[26], REPORT_SLOT_SIZE, "%9.5f", ms_per_iter);
  std::snprintf(report_slots[27], REPORT_SLOT_SIZE, "%10.5f", us / 1000000.0);
  std::snprintf(report_slots[28], REPORT_SLOT_SIZE, "%10.5f", iter_per_s);
  std::snprintf(report_slots[29], REPORT_SLOT_SIZE, "%10.5f", static_cast<double>(done));
}

}  // namespace

void print_report(int p, int n, int j, int offset, int last_report_iteration, float maxerr,
                  uint64_t res64, int32_t interval_s, uint64_t interval_us, uint64_t eta_s) {
  fill_slots(p, n, j, offset, last_report_iteration, maxerr, res64, interval_s, interval_us, eta_s);

  // Each token adds at most REPORT_SLOT_SIZE - 1 characters, so the line fits however the template
  // is built.
  char line[REPORT_TOKENS * REPORT_SLOT_SIZE + 1];
  size_t used = 0;
  line[0] = 0;
  for (int k = 0; k < REPORT_TOKENS && report_tokens[k] != END_MARK; k++) {
    int slot = report_tokens[k];
    if (slot < 0 || slot >= REPORT_SLOTS) continue;
    size_t text = strnlen(report_slots[slot], REPORT_SLOT_SIZE - 1);
    std::memcpy(line + used, report_slots[slot], text);
    used += text;
    if (is_numeric_slot(slot) && k + 1 < REPORT_TOKENS) {
      // Stepping k here consumes the count, so it is not read as a slot number. Digits are cut
      // off, not rounded: 12.34567 with count 3 prints 12.34, with count 6 it prints 12.
      int32_t cut = report_tokens[++k];
      if (cut < 0) cut = 0;
      used = static_cast<size_t>(cut) >= used ? 0 : used - static_cast<size_t>(cut);
    }
  }
  if (used > REPORT_LINE_MAX) used = REPORT_LINE_MAX;
  line[used] = 0;

  if (header_countdown == 0 && settings.OutputHInterval > 0) {
    header_countdown = settings.OutputHInterval - 1;
    std::printf("%.*s\n", SETTING_TEXT_SIZE - 1, settings.OutputHeader);
  }
  if (header_countdown > INT32_MIN) header_countdown--;
  std::printf("%s\n", line);
}

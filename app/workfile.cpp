// The work file: taking the next assignment, removing a finished one, and
// the checks an exponent and an FFT request must pass.
#include "app/workfile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/textfile.h"
#include "engine/engine.h"
#include "platform/os/os.h"

// The rewritten work file, beside the old one so that it replaces it
// without crossing file systems, and named after this process so that
// programs sharing a folder never share it.
static std::string temporary_work_file(const char* work_file) {
  return std::string(work_file, os_folder_length(work_file)) + "__worktodo__." +
         std::to_string(os_process_id()) + ".tmp";
}

int is_prime(uint32_t a) {
  if (a <= 1) return 0;
  if (a == 2) return 1;
  if (a % 2 == 0) return 0;
  // Every composite below 2^32 has a divisor below 65536, so d * d never wraps.
  for (uint32_t d = 3; d < 65536 && d * d <= a; d += 2)
    if (a % d == 0) return 0;
  return 1;
}

int check_fft_request(int32_t n) {
  // Below the table's capacity a request is an index, never a length.
  if (n < FFT_TABLE_MAX || n % 1024 == 0) return 1;
  std::fprintf(stderr,
               "Warning: FFT length %d is invalid, it must be a multiple of 1024. See "
               "Brannoxel.ini for more details about good lengths.\n",
               n);
  return 0;
}

int check_assignment(int32_t p, int32_t n) {
  if (p < 7500) {
    std::fputs("Warning: exponents < 7500 are not supported!\n", stderr);
    return 0;
  }
  if (!check_fft_request(n)) return 0;
  if (!is_prime(static_cast<uint32_t>(p))) {
    std::fputs("Warning: exponent is not prime!\n", stderr);
    return -1;
  }
  return 1;
}

// Reads one whole line without its newline. Returns 0 when nothing was
// read; *ended tells whether a newline followed.
static int read_whole_line(FILE* f, std::string* line, bool* ended) {
  line->clear();
  *ended = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    if (c == '\n') {
      *ended = true;
      return 1;
    }
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

// Decimal number as the unsigned 32-bit conversion reads it (sign, digits;
// a minus sign negates modulo 2^32). Returns 0 without digits; *big is set
// when the value does not fit 32 bits unsigned. *end: first unread character.
static int read_u32(const char* s, uint32_t* value, bool* big, const char** end) {
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  const char* digits = s;
  uint64_t v = 0;
  *big = false;
  for (; std::isdigit(static_cast<unsigned char>(*s)); s++) {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > UINT32_MAX) {
      *big = true;
      v = UINT32_MAX;
    }
  }
  *end = s;
  if (s == digits) return 0;
  *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return 1;
}

static bool is_comment_start(const char* s) {
  return (s[0] == '\\' && s[1] == '\\') || (s[0] == '/' && s[1] == '/') || s[0] == '#';
}

// One field [s, e) of an assignment's value, already past its blanks.
static int parse_field(const char* s, const char* e, assignment* a) {
  const char* kind = s;
  while (kind < e && !std::strchr("ABCDEFabcdefkKmM", *kind)) kind++;
  uint32_t v = 0;
  bool big = false;
  const char* end = nullptr;
  if (kind < e && std::strchr("ABCDEFabcdef", *kind)) {
    size_t len = static_cast<size_t>(e - s);
    if (len >= sizeof a->aid) len = sizeof a->aid - 1;
    std::memcpy(a->aid, s, len);
    a->aid[len] = '\0';
    return WORK_LINE_VALID;
  }
  if (kind < e) {
    uint64_t unit = (*kind == 'k' || *kind == 'K') ? 1024 : 1048576;
    if (!read_u32(s, &v, &big, &end) || end != kind) return WORK_LINE_BAD_FORMAT;
    if (big || v * unit > INT32_MAX) return WORK_LINE_BAD_DATA;
    a->fft_length = static_cast<int32_t>(v * unit);
    return WORK_LINE_VALID;
  }
  if (!read_u32(s, &v, &big, &end)) return WORK_LINE_BAD_FORMAT;
  if (big || v > INT32_MAX) return WORK_LINE_BAD_DATA;
  if (static_cast<int32_t>(v) > a->exponent) a->exponent = static_cast<int32_t>(v);
  return WORK_LINE_VALID;
}

// Classifies one line (no newline) and fills a from an assignment line.
static int parse_line_text(std::string text, assignment* a) {
  // A carriage return before the newline belongs to the line end.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const char* s = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  if (!*s) return WORK_LINE_BLANK;
  if (is_comment_start(s)) return WORK_LINE_COMMENT;
  const char* v;
  if (!os_strncasecmp(s, "Test=", 5))
    v = s + 5;
  else if (!os_strncasecmp(s, "DoubleCheck=", 12))
    v = s + 12;
  else
    return WORK_LINE_NOT_ASSIGNMENT;
  while (std::isspace(static_cast<unsigned char>(*v))) v++;

  const char* marker = v;
  while (*marker && !is_comment_start(marker)) marker++;
  int commas = 0;
  for (const char* c = v; c < marker; c++) commas += *c == ',';
  if (commas > 4) return WORK_LINE_BAD_FORMAT;

  const char* field = v;
  for (int k = 0; k <= commas; k++) {
    const char* end;
    if (k < commas)
      end = std::strchr(field, ',');
    else if (*marker)
      end = std::strchr(field, *marker);  // the marker's first character ends it
    else
      end = field + std::strlen(field);
    const char* start = field;
    while (start < end && std::isspace(static_cast<unsigned char>(*start))) start++;
    int code = parse_field(start, end, a);
    if (code != WORK_LINE_VALID) return code;
    field = end + 1;
  }
  if (a->exponent < 100 || (a->fft_length >= 1 && a->fft_length <= 4095)) return WORK_LINE_BAD_DATA;
  return WORK_LINE_VALID;
}

// The characters of a line read without its newline, less the CR of a
// CR-LF line end.
static size_t visible_length(const std::string& whole) {
  return !whole.empty() && whole.back() == '\r' ? whole.size() - 1 : whole.size();
}

// Reads and classifies one line; *whole gets the line without its newline,
// *newline (when given) whether one followed.
static int read_work_line(FILE* f, assignment* a, std::string* whole, bool* newline = nullptr) {
  a->exponent = 0;
  a->fft_length = 0;
  a->aid[0] = '\0';
  bool ended = false;
  if (!read_whole_line(f, whole, &ended)) return WORK_LINE_END;
  if (newline) *newline = ended;
  size_t len = visible_length(*whole);
  ended = ended || len < whole->size();
  // 191 characters at the very end of the file without a line end still fit
  // the reading piece; anything longer is too long.
  if (len > WORK_LINE_MAX + 1 || (len == WORK_LINE_MAX + 1 && ended)) return WORK_LINE_TOO_LONG;
  return parse_line_text(*whole, a);
}

static void copy_raw(char* raw, const std::string& whole) {
  size_t len = visible_length(whole);
  if (len > WORK_LINE_MAX + 1) len = WORK_LINE_MAX + 1;
  std::memcpy(raw, whole.data(), len);
  raw[len] = '\0';
}

int parse_work_line(FILE* f, assignment* a, char* raw) {
  std::string whole;
  int code = read_work_line(f, a, &whole);
  if (raw) copy_raw(raw, whole);
  return code;
}

static const char* reason_of(int code) {
  switch (code) {
    case WORK_LINE_TOO_LONG: return "line is too long.\n";
    case WORK_LINE_NOT_ASSIGNMENT: return "doesn't begin with Test= or DoubleCheck=.\n";
    case WORK_LINE_BAD_FORMAT: return "invalid format.\n";
    default: return "invalid data.\n";
  }
}

// Whether the work file's finished line could be removed: a file can be
// made beside it and it may be replaced. Prints why not.
static bool work_file_rewritable(const char* work_file) {
  std::string temporary = temporary_work_file(work_file);
  FILE* probe = std::fopen(temporary.c_str(), "wb");
  if (!probe) {
    std::fprintf(stderr,
                 "Can't rewrite workfile %s: no new file can be made in its folder (%s).\n\n",
                 work_file, std::strerror(errno));
    return false;
  }
  std::fclose(probe);
  std::remove(temporary.c_str());
  if (os_replaceable(work_file) == 0) return true;
  const char* why = errno == EACCES  ? "it is read-only"
                    : errno == EBUSY ? "another program has it open"
                                     : std::strerror(errno);
  std::fprintf(stderr, "Can't rewrite workfile %s: %s.\n\n", work_file, why);
  return false;
}

int get_next_assignment(const char* work_file, int32_t* exponent, char* aid) {
  text_encoding encoding;
  FILE* f = open_user_text(work_file, &encoding);
  if (!f) {
    std::fprintf(stderr, "Can't open workfile %s\n\n", work_file);
    return 1;
  }
  if (is_utf16(encoding)) {
    std::fclose(f);
    std::fprintf(stderr, "Can't use workfile %s: it is %s text; save it as UTF-8 or ANSI.\n\n",
                 work_file, utf16_name(encoding));
    return 1;
  }
  assignment a;
  char raw[SETTING_TEXT_SIZE];
  for (unsigned line = 1;; line++) {
    int code = parse_work_line(f, &a, raw);
    if (code == WORK_LINE_END) {
      std::fclose(f);
      std::fputs("No valid assignment found.\n\n", stderr);
      return 2;
    }
    if (code == WORK_LINE_BLANK || code == WORK_LINE_COMMENT) continue;
    if (code == WORK_LINE_VALID) {
      if (check_assignment(a.exponent, a.fft_length) == 1) break;
      code = WORK_LINE_BAD_DATA;
    }
    std::fprintf(stderr, "Warning: ignoring line %u: \"%s\" in \"%s\". Reason: ", line, raw,
                 work_file);
    std::fputs(reason_of(code), stdout);
    std::fflush(stdout);
  }
  std::fclose(f);
  // A test whose line could not be removed would be run again next time.
  if (!work_file_rewritable(work_file)) return 1;
  *exponent = a.exponent;
  if (a.fft_length > 0) fft_req = a.fft_length;
  if (aid) std::strcpy(aid, a.aid);
  return 0;
}

// The first line of the run of non-assignment lines ending at the first
// assignment for p; 0 when p has no assignment line.
static unsigned removal_start(FILE* f, int32_t p) {
  assignment a;
  std::string whole;
  unsigned start = 0;
  for (unsigned line = 1;; line++) {
    int code = read_work_line(f, &a, &whole);
    if (code == WORK_LINE_END) return 0;
    if (code == WORK_LINE_VALID && a.exponent == p) return start == 0 || start > line ? line : start;
    if (code == WORK_LINE_VALID) start = line + 1;
    if (code == WORK_LINE_BLANK && start == 0) start = line + 1;
  }
}

// Copies every line but the assignment for p and the lines from start up to
// it, each as it was. Returns 1 when the assignment was met.
static int copy_without(FILE* in, FILE* out, int32_t p, unsigned start) {
  assignment a;
  std::string whole;
  bool met = false, newline = false, crlf = false;
  for (unsigned line = 1;; line++) {
    int code = read_work_line(in, &a, &whole, &newline);
    if (code == WORK_LINE_END) return met;
    if (!met && code == WORK_LINE_VALID && a.exponent == p) {
      met = true;
      continue;
    }
    if (met || code == WORK_LINE_VALID || line < start) {
      std::fwrite(whole.data(), 1, whole.size(), out);
      // A last line without its end gets the end of the lines before it,
      // so that a line appended later starts a line of its own.
      if (!newline && crlf) std::fputc('\r', out);
      std::fputc('\n', out);
    }
    if (newline) crlf = !whole.empty() && whole.back() == '\r';
  }
}

int clear_assignment(const char* work_file, int32_t p) {
  text_encoding encoding;
  FILE* in = open_user_text(work_file, &encoding);
  if (!in) {
    std::fprintf(stderr, "Can't open workfile %s\n\n", work_file);
    return 3;
  }
  const std::string temporary = temporary_work_file(work_file);
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    std::fputs("Can't open tmp workfile\n\n", stderr);
    return 4;
  }
  const long text_start = encoding == TEXT_UTF8_MARK ? UTF8_MARK_SIZE : 0;
  if (text_start) std::fwrite(UTF8_MARK, 1, UTF8_MARK_SIZE, out);
  unsigned start = removal_start(in, p);
  if (std::fseek(in, text_start, SEEK_SET) != 0) {
    std::fclose(in);
    std::fclose(out);
    std::remove(temporary.c_str());
    std::fprintf(stderr, "Can't open workfile %s\n\n", work_file);
    return 3;
  }
  int met = copy_without(in, out, p, start);
  std::fclose(in);
  // The new file must be on disk before it replaces the old one.
  bool written = os_stream_sync(out) == 0;
  if (std::fclose(out) != 0) written = false;
  if (!met) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "Assignment M%d completed but not found in workfile\n\n", p);
    return 5;
  }
  // Replaced in one step: the old file stays whole until the new one is
  // in its place, and stays so when that fails.
  if (!written || os_replace_file(temporary.c_str(), work_file) != 0) {
    const bool old_refused = written && (errno == EACCES || errno == EPERM || errno == EBUSY);
    std::remove(temporary.c_str());
    std::fputs(old_refused ? "Cannot remove old workfile\n\n"
                           : "Cannot move tmp workfile to regular workfile\n\n",
               stderr);
    return 6;
  }
  return 0;
}

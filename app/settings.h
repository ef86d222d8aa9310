// Process-wide run settings, the FFT and block-size requests, and the
// helpers that fill them from the command line and the ini file.
#pragma once

#include <cstdint>

constexpr int SETTING_TEXT_SIZE = 192;  // 191 characters and the NUL

struct settings_record {
  int32_t SaveAllCheckpoints;
  int32_t Interactive;
  int32_t RoundoffTest;
  int32_t PrintDeviceInfo;
  int32_t Polite;
  int32_t PoliteValue;
  int32_t Sleep;
  int32_t SleepValue;
  int32_t DeviceNumber;
  int32_t CheckpointIterations;
  int32_t ReportIterations;
  int32_t ErrorIterations;
  int32_t ErrorLimit;
  int32_t ErrorReset;
  int32_t BigCarry;
  int32_t OutputHInterval;
  char WorkFile[SETTING_TEXT_SIZE];
  char ResultsFile[SETTING_TEXT_SIZE];
  char OutputString[SETTING_TEXT_SIZE];
  char OutputHeader[SETTING_TEXT_SIZE];
  char SaveFolder[SETTING_TEXT_SIZE];
  char ini_file[SETTING_TEXT_SIZE];
  int32_t residue_test;
  int32_t threads_given;
};

extern settings_record settings;

// FFT request: 0 automatic, below fft_count an index, otherwise a length.
extern int32_t fft_req;
// Requested block sizes: [0] square kernel, [1] splice kernel.
extern int32_t threads[2];

extern const char program_name[20];
// Id of the current assignment, empty for an exponent from the command line.
extern char current_aid[SETTING_TEXT_SIZE];

// Marks every field of settings but ini_file as unset, and fft_req and
// threads[0] too; threads[1] keeps its value.
void preset_settings();

// Ends the process with exit code 2 on a wrong argument, -h and -v.
void parse_command_line(int argc, char** argv, int32_t* exponent, int32_t* bench_first,
                        int32_t* bench_second, int32_t* bench_third, int32_t* bench_mode);
// "4096K", "4M", "4194304" -> 4194304; ends the process with exit code 2 on
// a text it cannot read or whose length does not fit a positive int32.
int32_t fft_from_str(const char* text);

// read_ini_settings, then the report template is compiled.
void read_ini_file();
// Everything read_ini_file does but compiling the report template: the ini
// keys for what is still unset, the fallbacks, rounding and clamping.
void read_ini_settings();
int ini_get_int(const char* key, int32_t* field, int32_t dflt);
int ini_get_threads(int32_t* t0, int32_t* t1);
int ini_get_str(const char* key, char* field, const char* dflt);
int32_t round_to_125(int32_t value);

// Decimal integer read the way strtol reads it (white space, sign, digits),
// clamped to the int32 range. *end gets the first unread character, or text
// itself when there are no digits.
int32_t text_to_int32(const char* text, const char** end);

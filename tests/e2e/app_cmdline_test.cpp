// The program's answers to its command line before any device work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// The help text as it must appear on stderr. It is compared whole, so a changed space or line
// break in the program's help has to be repeated here.
const char USAGE[] =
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
    "                       -k          enable keys (see Brannoxel.ini for details.)\n\n";

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options opt = options_in(dir, args);
  opt.timeout_s = 60;
  return run_program(opt);
}

// Version and help both end with exit code 2, although neither is an error. They differ in the
// stream: the version goes to stdout and leaves stderr empty, while the help goes to stderr and
// leaves a single newline on stdout.
TEST(AppCommandLineProgram, VersionAndHelp) {
  temp_dir dir;
  run_result v = run_in(dir, {"-v"});
  EXPECT_EQ(v.exit_code, 2);
  EXPECT_EQ(v.out, "\nBrannoxel v2.06beta\n\n");
  EXPECT_EQ(v.err, "");

  // The help must come out the same alone, after a valid option, before an invalid one and before
  // -v. In the last two cases -h ends the run before the argument behind it is acted on.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"-c", "10", "-h"}, {"-h", "-c", "0"}, {"-h", "-v"}}) {
    run_result h = run_in(dir, args);
    EXPECT_EQ(h.exit_code, 2) << args[0];
    EXPECT_EQ(h.out, "\n");
    EXPECT_EQ(h.err, USAGE);
  }
  // Options act from left to right, so an earlier error wins over -h.
  run_result e = run_in(dir, {"-c", "0", "-h"});
  EXPECT_EQ(e.exit_code, 2);
  EXPECT_EQ(e.err, "can't parse -c option\n\n");
}

// Each case starts the program once and expects exit code 2, the exact message on stderr and
// nothing but a newline on stdout.
TEST(AppCommandLineProgram, RefusedArguments) {
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // One character more than the 191 the messages name, so this is the shortest value that must be
  // refused.
  const std::string long_text(192, 'a');
  // The cases cover missing values, values out of range, an option standing where a value belongs
  // (-i -k), and a second argument without an option. 3000000K is well formed but too large: times
  // 1024 it is 3,072,000,000, above the 2,147,483,647 a 32-bit signed integer can hold.
  const std::vector<refusal> cases = {
      {{"-polite"}, "can't parse -polite option\n\n"},
      {{"-polite", "-1"}, "can't parse -polite option\n\n"},
      {{"-d"}, "can't parse -d option\n\n"},
      {{"-d", "-1"}, "can't parse -d option\n\n"},
      {{"-i"}, "can't parse -i option\n\n"},
      {{"-i", "-k"}, "can't parse -i option\n\n"},
      {{"-e"}, "can't parse -e option\n\n"},
      {{"-cufftbench", "1", "2"}, "can't parse -cufftbench option\n\n"},
      {{"-cufftbench", "1", "-2", "3"}, "can't parse -cufftbench option\n\n"},
      {{"-threadbench", "1", "2", "3"}, "can't parse -threadbench option\n\n"},
      {{"-memtest", "1"}, "can't parse -memtest option\n\n"},
      {{"-threads", "64"}, "can't parse -threads option\n\n"},
      {{"-threads", "64", "-k"}, "can't parse -threads option\n\n"},
      {{"-c", "0"}, "can't parse -c option\n\n"},
      {{"-c", "abc"}, "can't parse -c option\n\n"},
      {{"-c"}, "can't parse -c option\n\n"},
      {{"-x", "0"}, "can't parse -x option\n\n"},
      {{"-x"}, "can't parse -x option\n\n"},
      {{"-f"}, "can't parse -f option\n\n"},
      {{"-s"}, "can't parse -s option\n\n"},
      {{"-s", "-k"}, "can't parse -s option\n\n"},
      // An empty folder would put the copies at the root of the file system.
      {{"-s", ""}, "can't parse -s option\n\n"},
      {{"86243", "work.txt"}, "can't parse options\n\n"},
      {{"a.txt", "b.txt"}, "can't parse options\n\n"},
      {{"86243", "11213"}, "can't parse options\n\n"},
      {{"-5", "work.txt"}, "can't parse options\n\n"},
      {{"-f", "x4K"}, "can't parse fft length \"x4K\"\n\n"},
      {{"-f", "4096 K"}, "can't parse fft length \"4096 K\"\n\n"},
      {{"-f", "4096M"}, "can't parse fft length \"4096M\"\n\n"},
      {{"-f", "3000000K"}, "can't parse fft length \"3000000K\"\n\n"},
      {{"-f", " -4K"}, "can't parse fft length \" -4K\"\n\n"},
      {{"-i", long_text}, "can't parse -i option: the value is longer than 191 characters\n\n"},
      {{"-s", long_text}, "can't parse -s option: the value is longer than 191 characters\n\n"},
      {{long_text},
       "can't parse the work file name: the value is longer than 191 characters\n\n"},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    // The arguments are put in brackets so that a failure names its case and an empty argument
    // stays visible: -s with an empty folder shows as [-s][].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    run_result r = run_in(dir, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "\n");
  }
}

// An FFT length from the ini file has to pass the same check as one given with -f, with the same
// message and exit code. The first run has no arguments, so the length can only come from the
// file.
TEST(AppCommandLineProgram, UnreadableFftLengthInIniFile) {
  temp_dir dir;
  write_file(dir.file("Brannoxel.ini"),
             "WorkFile=w.txt\nResultsFile=r.txt\nOutputString=0\nOutputHeader=0\n"
             "FFTLength=4096M\n");
  run_result r = run_in(dir, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "can't parse fft length \"4096M\"\n\n");
  // With -f the key is not read at all, so the run goes on past the ini file.
  run_result f = run_in(dir, {"-f", "4K"});
  // Only the absence of the message is checked. The exit code is left open, because the work file
  // named in the ini file is not created here and the run may end for other reasons.
  EXPECT_EQ(f.err.find("can't parse fft length"), std::string::npos) << f.err;
}

}  // namespace

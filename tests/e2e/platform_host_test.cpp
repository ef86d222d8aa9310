// The built program on the host layer: a bad override is refused before any
// work, and FFT wisdom lands in the user's cache folder.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace {

TEST(PlatformHost, UnreadableOverrideEndsTheProgram) {
  temp_dir d;
  run_options o;
  o.dir = d.path();
  o.stdin_devnull = true;
  o.timeout_s = 120;
  for (const char* text : {"colour=red", "count=x", "fail=cudaMalloc"}) {
    o.env = {{"BRANNOXEL_HOST_DEVICE", text}};
    run_result r = run_program(o);
    EXPECT_EQ(125, r.exit_code) << text;
    EXPECT_NE(std::string::npos, r.err.find("BRANNOXEL_HOST_DEVICE: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string("'") + text + "'")) << r.err;
  }
}

TEST(PlatformHost, WisdomIsKeptInTheUserCache) {
  temp_dir work, cache;
  run_options o;
  o.dir = work.path();
  o.args = {"7507"};
  o.stdin_devnull = true;
  o.timeout_s = 300;
  o.env = {{"XDG_CACHE_HOME", cache.path()}};
  run_result r = run_program(o);
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(file_exists(cache.file("brannoxel/fftw-wisdom")));
  EXPECT_NE(std::string::npos, read_file(cache.file("brannoxel/fftw-wisdom")).find("fftw"));
  EXPECT_FALSE(file_exists(work.file("fftw-wisdom"))) << "nothing of it in the working folder";
}

}  // namespace

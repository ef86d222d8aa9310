// The built program on the host layer: a bad override is refused before any
// work, and FFT wisdom lands in the user's cache folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  // The Windows build's is the user's local application data, which wine
  // sets from its prefix whatever the environment says.
  std::string wisdom = cache.file("brannoxel/fftw-wisdom");
  if (testing_windows_build()) {
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = getpwuid(getuid());
    if (!prefix || !user) GTEST_SKIP() << "under wine without WINEPREFIX: the user's folder is unknown";
    wisdom = std::string(prefix) + "/drive_c/users/" + user->pw_name +
             "/AppData/Local/brannoxel/fftw-wisdom";
    std::remove(wisdom.c_str());  // the program writes it anew
  }
  run_result r = run_program(o);
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(file_exists(wisdom)) << wisdom;
  EXPECT_NE(std::string::npos, read_file(wisdom).find("fftw"));
  EXPECT_FALSE(file_exists(work.file("fftw-wisdom"))) << "nothing of it in the working folder";
}

}  // namespace

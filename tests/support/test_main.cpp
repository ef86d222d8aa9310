// The main of every test program. Standard output is unbuffered, as
// standard error is: a test whose process ends abruptly (a crash, a stop
// signal's default effect, TerminateProcess) still shows all it printed.
// The Windows runtime buffers a pipe whole, line-buffered mode included.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The tests' main: raises the soft limit on open files to the hard limit, as service-host does
// for itself, then runs the tests. A login shell on Debian starts at a soft limit of 1,024, and
// suites that hold 1,500 client connections, or many child processes' pipes, need more; raised
// here, every way of running a test (the whole program, one test, ctest) gets the same limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::fprintf(stderr, "cannot raise the soft limit on open files to the hard limit: %s\n",
                 std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

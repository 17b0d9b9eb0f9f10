/*
 * Raises the process's soft open-file limit as far as the hard limit allows.
 */
#include "file_limit.h"

#include <sys/resource.h>

namespace host {

long raise_open_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
  if (files.rlim_cur < files.rlim_max) {
    // Changed in a copy, so that a refused setrlimit still reports the old limit.
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  // -1 means unlimited here, but a failed read above.
  return files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(files.rlim_cur);
}

}  // namespace host

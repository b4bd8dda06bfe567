/*
 * Raises the process's limit of open files and turns it into a number of checks that can run at
 * once.
 */
#include "cli/open_files.h"

#include <sys/resource.h>

namespace ambrelle {

long RaiseOpenFileLimit() {
  rlimit limit;
  // A failed query also gives -1, so ChecksThatFit then applies no bound.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

int ChecksThatFit(int wanted, long limit, size_t inputs) {
  if (limit < 0 || wanted <= 1) return wanted;
  const long room = limit - kFilesReserved - static_cast<long>(inputs);
  // Limit 256, one input, 200 wanted: room is 223, so 111 fit.
  const long fit = room / kFilesPerCheck;
  if (fit >= wanted) return wanted;
  return fit >= 1 ? static_cast<int>(fit) : 1;
}

}  // namespace ambrelle

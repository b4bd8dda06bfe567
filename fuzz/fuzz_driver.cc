// The one-time setup of every libFuzzer program (linked into each target
// directly: libFuzzer looks this hook up weakly, so an archive would never
// supply it).
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  fuzz::PrepareProcess();
  return 0;
}

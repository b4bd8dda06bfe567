// How a fuzz target names its entry.
//
// Each <name>_fuzz.cc defines its entry with FUZZ_ENTRY(name). Built as a
// libFuzzer program (ORBLIB_FUZZER_DRIVER defined) the entry is
// LLVMFuzzerTestOneInput; built into the regression test it is the plain
// function FuzzEntry_<name>, so that the test replays saved inputs through
// exactly the code the fuzzer ran.
//
// Entries keep no state from one input to the next beyond what they set up
// once (a loopback listener, a temporary folder), so a crash found after a
// long run reproduces from its single input.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef ORBLIB_FUZZER_DRIVER
#define FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define FUZZ_ENTRY(name) int FuzzEntry_##name(const uint8_t* data, size_t size)
#endif

// Stops the program the way a sanitizer finding would, for the targets'
// own checks of what the code promises (a text that must be terminated, a
// round trip that must give back what went in).
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) FuzzCheckFailed(#condition, __FILE__, __LINE__); \
  } while (0)

[[noreturn]] void FuzzCheckFailed(const char* condition, const char* file, int line);

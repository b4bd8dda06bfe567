// The small built-in world of `ambrelle demo`: one domain per behaviour, a
// few mailboxes, and a sample list with the verdict each address should get
// and why.
#pragma once

#include <string>
#include <vector>

#include "sim/world/verdict.h"
#include "sim/world/world_spec.h"

namespace mailsim {

struct DemoAddress {
  std::string address;
  Verdict verdict;  // with the library's default settings, on a first check
  std::string why;  // one line, for people
  // Only a client's time-out ends this check (the demo may leave it out or
  // run it with a short time-out).
  bool waits_for_timeout = false;
};

struct DemoWorld {
  WorldSpec spec;
  std::vector<DemoAddress> addresses;
};

// The same world and list on every call.
DemoWorld BuiltinDemoWorld();

}  // namespace mailsim

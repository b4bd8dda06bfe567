// `ambrelle demo`: a sample list verified against a small simulated mail
// world on loopback, with a short explanation of each verdict.
#pragma once

namespace ambrelle {

int RunDemo(bool with_log);

}  // namespace ambrelle

// Ctrl-C (SIGINT) and SIGTERM: counted, never acted on inside the handler.
// The run loop reads the count: 1 = stop softly, 2 or more = stop at once.
#pragma once

namespace ambrelle {

void InstallInterruptHandlers();
int InterruptCount();

}  // namespace ambrelle

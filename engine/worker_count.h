// The number of check workers running in the process. A worker is detached
// and may still be on its last steps (a log line, a text from the string
// tables) after its host has seen the check end; a host that exits right then
// would destroy the library's global objects under it. The count lets the
// library wait, a bounded time, for the last worker before those objects go.
#pragma once

#include <chrono>

// Called by WorkerThread before a thread is made (and again, to undo it,
// when none could be) and by the thread as its very last step.
void WorkerCountEnter();
void WorkerCountLeave();

// Waits until no worker runs, at most `bound`. True when none runs.
bool WaitForNoWorker(std::chrono::milliseconds bound);

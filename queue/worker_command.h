// `ambrelle worker`: checks the batches the service publishes on the
// broker, with the engine and options of `ambrelle verify`, and stores each
// row in the database.
//
// A batch is acknowledged only once its rows are stored (one transaction),
// so a worker that dies loses nothing: the broker gives its unacknowledged
// batches to another worker, which checks only the lines still without a
// result. Lost connections to the broker or the database are opened again
// (every half second, then less often); rows wait in memory meanwhile.
// SIGTERM or SIGINT: no new batch is taken, running ones may end for up to
// `stop_wait`, the rest go back to the broker; a second signal ends at once.
//
// The per-exchanger limit (how many checks one exchanger gets at once) is
// this worker's own: exchangers limit and block by client address, and
// each worker is meant to have its own.
#pragma once

#include <string>

namespace ambrelle::queue {

struct WorkerOptions {
  std::string queue;        // --queue (no password in it)
  std::string db;           // --db (no password in it)
  std::string credentials;  // --credentials FILE; empty: the settings folder's
  std::string queue_name = "ambrelle.batches";
  int threads = 10;
  int prefetch = 0;  // batches unacknowledged at once; 0: from the threads
  int stop_wait = 10;
};

// Returns an exit code of ambrelle; one-line errors go to stderr.
int RunWorker(const WorkerOptions& options);

// The credentials file used when none is named: `credentials` in the
// settings folder (it need not exist).
std::string DefaultCredentialsPath();

}  // namespace ambrelle::queue

// `ambrelle serve`: the HTTP service on one machine. Jobs and results live
// in $XDG_DATA_HOME/ambrelle/jobs.sqlite; unfinished jobs continue when the
// service starts again. SIGTERM or SIGINT stops it softly: new requests get
// 503, running checks may end for up to `stop_wait`, the rest of each job is
// continued at the next start; a second signal ends it at once.
#pragma once

#include <memory>
#include <string>

#include "service/http_api.h"
#include "service/job_runner.h"
#include "service/job_store.h"

namespace ambrelle::service {

// Where jobs live and who checks them when not this machine's SQLite file
// and engine (`serve --queue --db`: queue/serve_backend.h).
class ServeBackend {
 public:
  virtual ~ServeBackend() = default;
  // Null with a one-line `error`; `where` names the store for messages.
  virtual std::unique_ptr<JobStore> OpenStore(std::string* where, std::string* error) = 0;
  // The jobs' runner; `local` (on this process's engine) stays for
  // one-address checks.
  virtual std::unique_ptr<JobRunner> MakeRunner(JobStore* store, JobRunner* local) = 0;
};

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  bool no_auth = false;
  bool new_token = false;  // make a new token, show it and end
  int keep_days = 30;      // 0: keep every job
  int stop_wait = 10;      // seconds
  int threads = 10;        // checks at once
  ServiceLimits limits;
  CheckOptions defaults;
  std::shared_ptr<ServeBackend> backend;  // null: SQLite and this engine
};

// Returns an exit code of ambrelle; one-line errors go to stderr.
int RunServe(const ServeOptions& options);

// Splits "HOST:PORT" ("[::1]:8080" for IPv6). False when it is not one.
bool ParseListen(const std::string& text, std::string* host, int* port);

}  // namespace ambrelle::service

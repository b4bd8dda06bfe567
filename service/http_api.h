// The service's HTTP interface (cpp-httplib): the JSON API under /v1, the
// health and metrics endpoints, the OpenAPI description and the web page.
//
// Every answer that is not a success carries a JSON body
// {"error": "...", "status": N} that says what was wrong; a handler that
// throws answers 500 with a plain message, never a trace. No request names a
// file: the only files are the store and the token, chosen at start.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "service/access_token.h"
#include "service/check_options.h"
#include "service/job_runner.h"
#include "service/job_store.h"

namespace httplib {
class Server;
}

namespace ambrelle::service {

struct ServiceLimits {
  size_t max_body = 32u << 20;  // bytes of one request
  size_t max_list = 100000;     // addresses of one job
  size_t max_jobs = 100;        // jobs queued or running at once
  long max_checks = 200;        // one-address checks at once
  int http_threads = 0;         // 0: from max_checks
};

struct ServiceConfig {
  std::string host = "127.0.0.1";
  int port = 8080;              // 0: any free port
  AccessToken* token = nullptr; // null: no authentication
  ServiceLimits limits;
  CheckOptions defaults;        // options of a request that gives none
  // How long POST /v1/check waits for its result before it answers 504.
  std::chrono::milliseconds check_wait{std::chrono::minutes(5)};
};

class HttpApi {
 public:
  HttpApi(ServiceConfig config, JobStore* store, JobRunner* runner);
  ~HttpApi();

  // Binds the listening socket. False with a one-line `error`.
  bool Bind(std::string* error);
  int port() const { return port_; }
  // Serves until Stop (blocks).
  void Serve();
  // From now on requests other than /healthz get 503.
  void BeginStopping() { stopping_ = true; }
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ServiceConfig config_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace ambrelle::service

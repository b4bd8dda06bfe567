// The service in the test's process: a simulated mail world, a job store in
// a scratch folder, the check pool and runner on the engine, and the HTTP
// API on a free loopback port, with a client that speaks to it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "service/access_token.h"
#include "service/check_pool.h"
#include "service/http_api.h"
#include "service/local_job_runner.h"
#include "service/sqlite_job_store.h"
#include "sim/world/mail_world.h"
#include "tests/support/temp_dir.h"

namespace service_test {

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
  httplib::Headers headers;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// good.test: mailboxes; slow.test: mailboxes, every reply after kSlowMs;
// all.test: catch-all; full.test: a full mailbox. Anything else has no
// domain.
mailsim::WorldSpec TestWorld();
constexpr int kSlowMs = 60;

class Service {
 public:
  // Starts everything; `limits` and `auth` as the service would have them.
  explicit Service(ambrelle::service::ServiceLimits limits = {}, bool auth = true, int threads = 8);
  ~Service();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  mailsim::MailWorld& world() { return world_; }
  ambrelle::service::SqliteJobStore* store() { return store_.get(); }
  ambrelle::service::HttpApi* api() { return api_.get(); }
  const std::string& token() const { return token_text_; }
  int port() const { return api_->port(); }

  // Stops the runner softly (bound `wait`) and the server, then starts a new
  // pool, runner and server on the same store, as a restarted service
  // would, continuing the unfinished jobs.
  bool Restart(std::chrono::milliseconds wait);
  // The two halves of Restart.
  void StopServing(std::chrono::milliseconds wait);
  bool StartServing();

  Reply Get(const std::string& path, bool with_token = true);
  Reply Post(const std::string& path, const std::string& body, const std::string& type, bool with_token = true);
  Reply Delete(const std::string& path);
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& type, const httplib::Headers& headers);
  // Polls GET /v1/jobs/ID until the job is done or cancelled (at most
  // `limit`); returns the last answer.
  nlohmann::json WaitForEnd(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:

  ambrelle::service::ServiceLimits limits_;
  bool auth_;
  int threads_;
  bool ok_ = false;
  std::string error_;
  mailsim::MailWorld world_;
  orblib_test::TempDir dir_{"service-test"};
  std::unique_ptr<ambrelle::service::AccessToken> token_;
  std::string token_text_;
  std::unique_ptr<ambrelle::service::SqliteJobStore> store_;
  std::unique_ptr<ambrelle::service::CheckPool> pool_;
  std::unique_ptr<ambrelle::service::LocalJobRunner> runner_;
  std::unique_ptr<ambrelle::service::HttpApi> api_;
  std::thread server_;
};

}  // namespace service_test

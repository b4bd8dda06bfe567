/*
 * Connects the serve command to the queue: jobs are stored in PostgreSQL and a runner publishes
 * their lines to the broker. MakeQueueBackend settles the addresses and credentials, and the
 * backend keeps them for later. OpenStore has to succeed before MakeRunner, which builds on the
 * store opened there.
 */
#include "queue/serve_backend.h"

#include "queue/credentials.h"
#include "queue/pg_job_store.h"
#include "queue/queue_job_runner.h"
#include "queue/worker_command.h"

namespace ambrelle::queue {
namespace {

class QueueServeBackend : public service::ServeBackend {
 public:
  QueueServeBackend(Endpoints endpoints, std::string queue_name)
      : endpoints_(std::move(endpoints)), queue_name_(std::move(queue_name)) {}

  std::unique_ptr<service::JobStore> OpenStore(std::string* where, std::string* error) override {
    std::unique_ptr<PgJobStore> store = PgJobStore::Open(endpoints_.db_url, error);
    // Kept without ownership, because the runner needs PgJobStore calls that JobStore does not
    // have. The caller owns the store and must keep it alive as long as the runner uses it.
    pg_ = store.get();
    *where = RedactUrl(endpoints_.db_url) + ", checked by workers on " + RedactUrl(endpoints_.queue_url);
    return store;
  }

  std::unique_ptr<service::JobRunner> MakeRunner(service::JobStore* store, service::JobRunner* local) override {
    (void)store;  // the one OpenStore made
    return std::make_unique<QueueJobRunner>(pg_, endpoints_.queue_url, queue_name_, local);
  }

 private:
  Endpoints endpoints_;
  std::string queue_name_;
  PgJobStore* pg_ = nullptr;
};

}  // namespace

std::shared_ptr<service::ServeBackend> MakeQueueBackend(const std::string& queue, const std::string& db,
                                                        const std::string& credentials,
                                                        const std::string& queue_name, std::string* error) {
  Endpoints endpoints;
  std::string path = credentials.empty() ? DefaultCredentialsPath() : credentials;
  if (!ResolveEndpoints(queue, db, path, !credentials.empty(), &endpoints, error)) return nullptr;
  return std::make_shared<QueueServeBackend>(std::move(endpoints), queue_name);
}

}  // namespace ambrelle::queue

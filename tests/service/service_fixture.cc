/*
 * Runs the whole service inside the test process against a simulated mail world and talks to it
 * over loopback HTTP. The constructor starts the world, points the engine's settings at it, opens
 * the token and the store, and then StartServing adds pool, runner, API and server thread.
 * StopServing takes down just that second group, so a restart finds the same store, token and
 * world. A failed step leaves its text in error(), so a test checks ok() before it sends anything.
 */
#include "tests/service/service_fixture.h"

#include <cstring>

#include "orblib/control.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"

namespace service_test {
namespace {

mailsim::DomainSpec Domain(const char* name, mailsim::Behaviour b, std::vector<std::string> boxes = {},
                           uint32_t latency_ms = 0) {
  mailsim::DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(boxes);
  d.latency_ms = latency_ms;
  return d;
}

}  // namespace

mailsim::WorldSpec TestWorld() {
  mailsim::WorldSpec spec;
  std::vector<std::string> boxes;
  // Makes u0 to u49; with the three names below, good.test and slow.test hold the same 53
  // mailboxes, so a local part valid at one is valid at both.
  for (int i = 0; i < 50; ++i) boxes.push_back("u" + std::to_string(i));
  boxes.insert(boxes.end(), {"alice", "bob", "carol"});
  spec.domains.push_back(Domain("good.test", mailsim::Behaviour::kMailboxes, boxes));
  spec.domains.push_back(Domain("slow.test", mailsim::Behaviour::kMailboxes, boxes, kSlowMs));
  spec.domains.push_back(Domain("all.test", mailsim::Behaviour::kCatchAll));
  spec.domains.push_back(Domain("full.test", mailsim::Behaviour::kFullMailbox, {"fred"}));
  return spec;
}

Service::Service(ambrelle::service::ServiceLimits limits, bool auth, int threads)
    : limits_(limits), auth_(auth), threads_(threads) {
  if (!world_.Start(TestWorld(), mailsim::ServerOptions{}, &error_)) return;
  // These settings live outside this object, so they are set before a job can start, and two
  // Services alive at once would share them.
  CM_settings* s = control.GetSettingsPtr();
  std::string dns = world_.dns_endpoint();
  std::snprintf(s->PrimaryDNS, sizeof s->PrimaryDNS, "%s", dns.c_str());
  s->SecondaryDNS[0] = '\0';
  SetDefaultSmtpPort(world_.smtp_port());
  if (auth_) {
    token_ = std::make_unique<ambrelle::service::AccessToken>(dir_.File("service-token"));
    bool made = false;
    if (!token_->Load(&made, &error_)) return;
    token_text_ = token_->token();
  }
  store_ = ambrelle::service::SqliteJobStore::Open(dir_.File("jobs.sqlite"), &error_);
  if (!store_) return;
  ok_ = StartServing();
}

Service::~Service() {
  // api_ is null when the constructor gave up before StartServing. The world stops last, since
  // running checks talk to it.
  if (api_) StopServing(std::chrono::milliseconds(0));
  world_.Stop();
}

bool Service::StartServing() {
  // The runner gets raw pointers to store and pool, and the API to store and runner, hence this
  // order. An earlier server_ must be joined by now: assigning to a joinable std::thread ends the
  // process.
  pool_ = std::make_unique<ambrelle::service::CheckPool>(threads_);
  runner_ = std::make_unique<ambrelle::service::LocalJobRunner>(store_.get(), pool_.get());
  ambrelle::service::ServiceConfig config;
  config.port = 0;
  config.token = token_.get();
  config.limits = limits_;
  config.check_wait = std::chrono::seconds(20);
  api_ = std::make_unique<ambrelle::service::HttpApi>(config, store_.get(), runner_.get());
  if (!api_->Bind(&error_)) return false;
  // After Bind, so that a port that can't be bound starts no jobs.
  for (const std::string& id : store_->UnfinishedJobs()) runner_->StartJob(id);
  server_ = std::thread([this] { api_->Serve(); });
  // Serving once /healthz answers.
  for (int i = 0; i < 200; ++i) {
    if (Get("/healthz", false).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error_ = "the server did not answer";
  return false;
}

void Service::StopServing(std::chrono::milliseconds wait) {
  api_->BeginStopping();
  runner_->SoftStop(wait);
  api_->Stop();
  // Not joinable when Bind failed, as no thread was started. The join precedes the resets because
  // the thread is inside api_->Serve().
  if (server_.joinable()) server_.join();
  api_.reset();
  runner_.reset();
  pool_.reset();
}

bool Service::Restart(std::chrono::milliseconds wait) {
  StopServing(wait);
  return StartServing();
}

Reply Service::Send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& type, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", api_->port());
  client.set_read_timeout(30, 0);
  // A method other than the four named goes out as PATCH; GET and DELETE drop body and type.
  httplib::Result r = method == "GET"      ? client.Get(path, headers)
                      : method == "POST"   ? client.Post(path, headers, body, type)
                      : method == "DELETE" ? client.Delete(path, headers)
                      : method == "PUT"    ? client.Put(path, headers, body, type)
                                           : client.Patch(path, headers, body, type);
  Reply reply;
  if (!r) return reply;
  reply.status = r->status;
  reply.body = r->body;
  reply.content_type = r->get_header_value("Content-Type");
  reply.headers = r->headers;
  return reply;
}

Reply Service::Get(const std::string& path, bool with_token) {
  httplib::Headers h;
  if (with_token && auth_) h.emplace("Authorization", "Bearer " + token_text_);
  return Send("GET", path, "", "", h);
}

Reply Service::Post(const std::string& path, const std::string& body, const std::string& type, bool with_token) {
  httplib::Headers h;
  if (with_token && auth_) h.emplace("Authorization", "Bearer " + token_text_);
  return Send("POST", path, body, type, h);
}

Reply Service::Delete(const std::string& path) {
  httplib::Headers h;
  if (auth_) h.emplace("Authorization", "Bearer " + token_text_);
  return Send("DELETE", path, "", "", h);
}

nlohmann::json Service::WaitForEnd(const std::string& id, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json job;
  while (std::chrono::steady_clock::now() < deadline) {
    job = Get("/v1/jobs/" + id).Json();
    // A body that is no JSON parses to a discarded value, which is_object() turns away before the
    // lookups. Other answers are polled until the limit, so the caller must still check the state
    // it gets.
    if (job.is_object() && (job["state"] == "done" || job["state"] == "cancelled")) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return job;
}

}  // namespace service_test

/*
 * Connects HTTP requests to the job store and the job runner, and turns what those return into
 * JSON, CSV or metrics text. The HttpApi constructor registers everything: a pre-routing handler
 * refuses requests while stopping or without a valid token, a route handler then validates the
 * input and answers, and the error handler gives a body to failures that still have none. Handlers
 * run at once on several server threads, so the state they share in Impl is atomic or under a
 * mutex. Bind has to succeed before Serve, which blocks until Stop is called from another thread.
 */
#include "service/http_api.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "service/job_input.h"
#include "service/metrics.h"
#include "service/web_assets.h"

namespace ambrelle::service {
namespace {

using nlohmann::json;
constexpr const char* kJsonType = "application/json";
// Takes no slash, so an id pattern does not swallow "/results"; the group is what handlers read as
// matches[1].
constexpr const char* kIdPattern = "([^/]+)";  // any text: an unknown id is a 404

// Texts of the engine are single-byte; what is not UTF-8 is replaced.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The body is never empty, since a newline is added; the error handler relies on that to leave a
// handler's own error answer alone.
void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body) + "\n", kJsonType);
}

void Error(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, json{{"error", message}, {"status", status}});
}

// Seconds since the epoch as UTC text: 86400 gives 1970-01-02T00:00:00Z. Zero means "not set" and
// gives an empty string.
std::string IsoTime(int64_t t) {
  if (t == 0) return "";
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The row as `verify --format jsonl` writes it, less the line number.
nlohmann::ordered_json RowJson(const ResultRow& row, bool with_log) {
  // Parsed back from the formatter's own output so the fields cannot drift from the JSON Lines
  // format; ordered_json keeps their order. A parse failure gives a discarded value instead of an
  // exception, hence the is_object test before erase, which would throw on anything else.
  nlohmann::ordered_json j =
      nlohmann::ordered_json::parse(RowFormatter(OutputFormat::kJsonl, with_log).Render(row), nullptr, false);
  if (j.is_object()) j.erase("line");
  return j;
}

json JobJson(const JobInfo& info) {
  json j;
  j["id"] = info.id;
  j["state"] = JobStateName(info.state);
  j["created"] = IsoTime(info.created);
  // An unfinished job shows null here, so clients need not tell an empty string from a time.
  j["finished"] = info.finished != 0 ? json(IsoTime(info.finished)) : json(nullptr);
  j["total"] = info.total;
  j["done"] = info.done;
  json by_result = json::object();
  json counts = json::array();
  for (const ResultCount& c : info.counts) {
    // Counts come per result and reason, so one result may appear several times: 3 rows with one
    // reason and 2 with another add up to 5 here, while "counts" keeps both entries.
    by_result[c.result] = by_result.value(c.result, 0L) + c.count;
    counts.push_back(json{{"result", c.result}, {"reason", c.reason}, {"count", c.count}});
  }
  j["by_result"] = by_result;
  j["counts"] = counts;
  // The stored options are JSON text; text that does not parse becomes an empty object, so one bad
  // record cannot make the whole answer fail.
  json options = json::parse(info.options, nullptr, false);
  j["options"] = options.is_discarded() ? json::object() : options;
  j["csv"] = info.csv;
  return j;
}

std::string BaseType(const std::string& content_type) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Text/CSV ;
  // charset=utf-8" ends as "text/csv", so callers can compare with plain lower-case names.
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

// An absent parameter is a success and leaves *value as the caller set it, so the caller's initial
// value is the default. Matching is case-sensitive: "TRUE" is refused with a message in *error.
bool FlagParam(const httplib::Request& req, const char* name, bool* value, std::string* error) {
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  if (v == "1" || v == "true") *value = true;
  else if (v == "0" || v == "false") *value = false;
  else {
    *error = std::string("query parameter \"") + name + "\" must be true or false";
    return false;
  }
  return true;
}

// Paths and the methods they take, for 404 and 405 answers.
struct Route {
  // A regular expression that has to match the whole path.
  const char* pattern;
  // Sent unchanged as the Allow header, so it stays a comma-separated list.
  const char* methods;
};
// Keep this in step with the routes registered in the constructor: a path left out here answers
// 404 instead of 405 when the method is wrong.
constexpr Route kRoutes[] = {
    {"/", "GET"},
    {"/openapi.json", "GET"},
    {"/healthz", "GET"},
    {"/metrics", "GET"},
    {"/v1/check", "POST"},
    {"/v1/jobs", "GET, POST"},
    {"/v1/jobs/[^/]+", "GET, DELETE"},
    {"/v1/jobs/[^/]+/results", "GET"},
};

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  struct in_addr a {};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

struct HttpApi::Impl {
  httplib::Server server;
  std::mutex counters_mu;
  std::map<int, long> responses;
  // One-address checks being served now, compared with max_checks.
  std::atomic<long> checks_now{0};
  std::mutex admit_mu;  // the job limit and the new job, one request at a time
};

HttpApi::HttpApi(ServiceConfig config, JobStore* store, JobRunner* runner)
    : impl_(std::make_unique<Impl>()), config_(std::move(config)) {
  httplib::Server& s = impl_->server;
  // The handlers below keep raw pointers to members of this object and to the store and runner, so
  // all of these must outlive the server's handling of requests.
  Impl* impl = impl_.get();
  const ServiceConfig* cfg = &config_;
  std::atomic<bool>* stopping = &stopping_;

  // A waiting one-address check holds its thread for the whole wait, so the default leaves 16
  // threads beyond the check limit: 200 checks give 216 threads. Very small limits still get 8.
  int threads = config_.limits.http_threads > 0 ? config_.limits.http_threads
                                                : static_cast<int>(std::max<long>(8, config_.limits.max_checks + 16));
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  s.set_payload_max_length(config_.limits.max_body);
  // Seconds and microseconds. These bound how long a client that sends or reads nothing can hold a
  // thread.
  s.set_read_timeout(10, 0);
  s.set_write_timeout(30, 0);

  s.set_logger([impl](const httplib::Request&, const httplib::Response& res) {
    std::lock_guard<std::mutex> lock(impl->counters_mu);
    ++impl->responses[res.status];
  });

  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Error(res, 500, "internal error");
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([cfg](const httplib::Request& req, httplib::Response& res) {
    // A handler that failed on purpose has written its message already; only answers the server
    // made by itself go on from here.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // Unknown jobs have left above with their own body, so a 404 here means no route took the
    // request. If the path is known, the method was the problem: PUT on /v1/jobs/abc gives 405
    // with "GET, DELETE".
    if (res.status == 404) {
      for (const Route& r : kRoutes) {
        if (std::regex_match(req.path, std::regex(r.pattern))) {
          res.status = 405;
          res.set_header("Allow", r.methods);
          Error(res, 405, "method " + req.method + " is not allowed on " + req.path + " (allowed: " + r.methods + ")");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      Error(res, 404, "no such endpoint: " + req.method + " " + req.path);
    } else if (res.status == 413) {
      Error(res, 413, "the request body is larger than " + std::to_string(cfg->limits.max_body) + " bytes");
    } else {
      Error(res, res.status, res.status == 400 ? "the request is not valid HTTP" : "the request cannot be served");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Authentication and the stopping state, before any route.
  s.set_pre_routing_handler([cfg, stopping](const httplib::Request& req, httplib::Response& res) {
    // These paths answer without a token; /metrics is not among them.
    bool open = req.path == "/" || req.path == "/openapi.json" || req.path == "/healthz";
    // Tested before the token, so while stopping even a request without one gets 503. /healthz
    // passes because its own handler reports the stopping state.
    if (stopping->load() && req.path != "/healthz") {
      res.set_header("Retry-After", "5");
      Error(res, 503, "the service is stopping");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!open && cfg->token != nullptr && !cfg->token->Accepts(req.get_header_value("Authorization"))) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401,
            req.has_header("Authorization") ? "the access token is wrong"
                                            : "this request needs the header \"Authorization: Bearer TOKEN\"");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The page may use inline script and style but may call only its own origin; loading a script
    // or style from a file would need a change here.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(WebPage(), "text/html; charset=utf-8");
  });
  s.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(OpenApiDocument(), kJsonType);
  });
  s.Get("/healthz", [stopping](const httplib::Request&, httplib::Response& res) {
    if (stopping->load()) Answer(res, 503, json{{"status", "stopping"}});
    else Answer(res, 200, json{{"status", "ok"}});
  });

  s.Get("/metrics", [impl, store, runner](const httplib::Request&, httplib::Response& res) {
    ServiceCounters counters;
    for (const JobInfo& job : store->ListJobs()) {
      ++counters.jobs_by_state[JobStateName(job.state)];
      // Only unfinished jobs count: one with 100 lines and 40 done adds 60. A cancelled job would
      // otherwise count its missing lines for as long as it is stored.
      if (!IsFinal(job.state)) counters.lines_pending += job.total - job.done;
    }
    {
      // The map is copied under the lock and rendered after it, so a scrape does not hold up the
      // logger, which takes this lock for each response.
      std::lock_guard<std::mutex> lock(impl->counters_mu);
      counters.responses_by_status = impl->responses;
    }
    res.set_content(RenderMetrics(runner->Stats(), counters), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Post("/v1/check", [impl, cfg, runner](const httplib::Request& req, httplib::Response& res) {
    if (BaseType(req.get_header_value("Content-Type")) != kJsonType) {
      Error(res, 415, "send the check as application/json: {\"address\": \"...\", \"options\": {...}}");
      return;
    }
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      Error(res, 400, doc.is_discarded() ? "the body is not valid JSON" : "the body must be a JSON object");
      return;
    }
    std::string address;
    // Stays null when the request gives no options; ParseCheckOptions gets it either way, along
    // with the defaults.
    json options;
    for (const auto& [key, value] : doc.items()) {
      if (key == "address") {
        if (!value.is_string()) {
          Error(res, 400, "\"address\" must be a string");
          return;
        }
        address = value.get<std::string>();
      } else if (key == "options") {
        options = value;
      } else {
        Error(res, 400, "unknown field \"" + key + "\" (known: address, options)");
        return;
      }
    }
    if (address.empty() || address.find_first_of("\r\n") != std::string::npos) {
      Error(res, 400, address.empty() ? "\"address\" is missing" : "\"address\" holds a line break");
      return;
    }
    CheckOptions parsed;
    std::string error;
    if (!ParseCheckOptions(options, cfg->defaults, &parsed, &error)) {
      Error(res, 400, error);
      return;
    }
    // Counting first and testing the new value makes admission atomic: with a limit of 200 the
    // 201st request sees 201 and takes its count back. A separate read and increment could let two
    // requests through on the last place.
    if (++impl->checks_now > cfg->limits.max_checks) {
      --impl->checks_now;
      res.set_header("Retry-After", "1");
      Error(res, 429, "too many checks at once (at most " + std::to_string(cfg->limits.max_checks) + ")");
      return;
    }
    ResultRow row;
    // Blocks this server thread until the row is there or check_wait has passed; false means there
    // is no row to show.
    bool got = runner->CheckOne(address, parsed, cfg->check_wait, &row);
    --impl->checks_now;
    if (!got) {
      Error(res, 504, "no result within the time allowed");
      return;
    }
    res.status = 200;
    // Does not go through Answer, whose json parameter would sort the keys and lose the order
    // RowJson keeps.
    res.set_content(RowJson(row, parsed.with_log).dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    kJsonType);
  });

  s.Post("/v1/jobs", [impl, cfg, store, runner](const httplib::Request& req, httplib::Response& res) {
    JobInput input;
    // Both the raw body and the form parts are passed on; ParseJobInput picks by this normalized
    // type.
    input.content_type = BaseType(req.get_header_value("Content-Type"));
    input.body = req.body;
    for (const auto& [name, file] : req.files)
      input.parts.push_back(UploadPart{file.name, file.filename, file.content_type, file.content});
    NewJob job;
    std::string error;
    // Zero means accepted; any other value is the HTTP status to answer with.
    int status = ParseJobInput(input, cfg->defaults, cfg->limits.max_list, &job, &error);
    if (status != 0) {
      Error(res, status, error);
      return;
    }
    // Held over both the count and CreateJob: with 99 unfinished jobs and a limit of 100, two
    // requests counting at once would otherwise both be let in.
    std::unique_lock<std::mutex> admit(impl->admit_mu);
    if (store->UnfinishedJobs().size() >= cfg->limits.max_jobs) {
      res.set_header("Retry-After", "10");
      Error(res, 429, "too many jobs queued or running (at most " + std::to_string(cfg->limits.max_jobs) + ")");
      return;
    }
    std::string id;
    if (!store->CreateJob(job, &id, &error)) {
      res.set_header("Retry-After", "10");
      Error(res, 503, "the job store cannot take the job: " + error);
      return;
    }
    // The job is in the store now and counts for the next request, so starting it need not keep
    // others waiting.
    admit.unlock();
    runner->StartJob(id);
    JobInfo info;
    store->GetJob(id, true, &info);
    res.set_header("Location", "/v1/jobs/" + id);
    Answer(res, 201, JobJson(info));
  });

  s.Get("/v1/jobs", [store](const httplib::Request&, httplib::Response& res) {
    json jobs = json::array();
    for (const JobInfo& info : store->ListJobs()) {
      json j = JobJson(info);
      // The list leaves out the tallies; the answer for a single job has them.
      j.erase("counts");
      j.erase("by_result");
      jobs.push_back(j);
    }
    Answer(res, 200, json{{"jobs", jobs}});
  });

  s.Get(std::string("/v1/jobs/") + kIdPattern, [store](const httplib::Request& req, httplib::Response& res) {
    JobInfo info;
    if (!store->GetJob(req.matches[1], true, &info)) {
      Error(res, 404, "no job " + std::string(req.matches[1]));
      return;
    }
    Answer(res, 200, JobJson(info));
  });

  s.Delete(std::string("/v1/jobs/") + kIdPattern, [store, runner](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    JobInfo info;
    if (!store->GetJob(id, false, &info)) {
      Error(res, 404, "no job " + id);
      return;
    }
    // A job that still runs is stopped (its rows stay); one that has ended
    // is removed with its rows.
    if (!IsFinal(info.state)) {
      // If the runner does not take the cancel, the state is set in the store directly, so the job
      // does not stay unfinished.
      if (!runner->CancelJob(id)) store->SetState(id, JobState::kCancelled);
      store->GetJob(id, true, &info);
      Answer(res, 200, JobJson(info));
      return;
    }
    store->DeleteJob(id);
    Answer(res, 200, json{{"id", id}, {"deleted", true}});
  });

  s.Get(std::string("/v1/jobs/") + kIdPattern + "/results",
        [store, runner, stopping](const httplib::Request& req, httplib::Response& res) {
          std::string id = req.matches[1];
          JobInfo info;
          if (!store->GetJob(id, false, &info)) {
            Error(res, 404, "no job " + id);
            return;
          }
          std::string format = req.has_param("format") ? req.get_param_value("format") : "csv";
          if (format != "csv" && format != "jsonl") {
            Error(res, 400, "query parameter \"format\" must be csv or jsonl");
            return;
          }
          bool wait = false;
          std::string error;
          if (!FlagParam(req, "wait", &wait, &error)) {
            Error(res, 400, error);
            return;
          }
          json options = json::parse(info.options, nullptr, false);
          // Whether rows carry the log follows the options the job was created with, not this
          // request.
          bool with_log = options.is_object() && options.value("log", false);
          struct Cursor {
            // The lowest sequence number not yet passed; the next read of the store starts here.
            long next = 0;
            bool header = false;
          };
          // The server calls the provider below repeatedly after this handler has returned, so its
          // position and formatter live behind shared pointers that the lambda copies.
          auto cursor = std::make_shared<Cursor>();
          auto formatter = std::make_shared<RowFormatter>(format == "csv" ? OutputFormat::kCsv : OutputFormat::kJsonl,
                                                          with_log);
          if (format == "csv") res.set_header("Content-Disposition", "attachment; filename=\"" + id + ".csv\"");
          res.set_chunked_content_provider(
              format == "csv" ? "text/csv; charset=utf-8" : "application/x-ndjson",
              [=](size_t, httplib::DataSink& sink) {
                // The header takes a call of its own; a format with an empty header goes straight
                // on to the rows.
                if (!cursor->header) {
                  cursor->header = true;
                  std::string header = formatter->Header();
                  if (!header.empty()) return sink.write(header.data(), header.size());
                }
                for (;;) {
                  if (!sink.is_writable()) return false;
                  // The state first: a job that was over then has all its
                  // rows in the store by the time they are read.
                  JobInfo now;
                  bool exists = store->GetJob(id, false, &now);
                  // Reading at most 512 rows at a time keeps memory bounded however large the job
                  // is.
                  std::vector<StoredRow> rows = store->Results(id, cursor->next, 512);
                  // Waiting: rows in order, none skipped while the job can
                  // still fill the gap.
                  bool ordered = wait && exists && !IsFinal(now.state) && !stopping->load();
                  std::string batch;
                  for (const StoredRow& r : rows) {
                    // With next at 3 and rows 3, 4 and 6 stored, this sends 3 and 4 and holds 6
                    // until 5 arrives. When not ordered, 6 goes out too and next becomes 7, so a
                    // later 5 is not in this download.
                    if (ordered && r.seq != cursor->next) break;
                    batch += formatter->Render(r.row);
                    cursor->next = r.seq + 1;
                  }
                  // Returning after a write gets the provider called again. The end is reached
                  // only by an empty read: 1000 rows of a finished job go out as 512, then 488,
                  // then done.
                  if (!batch.empty()) return sink.write(batch.data(), batch.size());
                  if (!ordered) {
                    sink.done();
                    return true;
                  }
                  // The time limit brings the loop round even without progress, so a closed
                  // connection, a deleted job or a stopping service is noticed.
                  runner->WaitForProgress(id, std::chrono::milliseconds(500));
                }
              });
        });
}

HttpApi::~HttpApi() { Stop(); }

bool HttpApi::Bind(std::string* error) {
  std::string host = config_.host;
  // Brackets belong to the URL form of an IPv6 address and the socket calls want it bare: "[::1]"
  // becomes "::1". IsLoopbackHost accepts both.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (config_.port == 0) {
    // The system picks the port, and port() reports it from here on.
    port_ = impl_->server.bind_to_any_port(host);
    if (port_ <= 0) {
      *error = "cannot listen on " + config_.host + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (!impl_->server.bind_to_port(host, config_.port)) {
    *error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = config_.port;
  return true;
}

void HttpApi::Serve() { impl_->server.listen_after_bind(); }

void HttpApi::Stop() {
  // Set before the server stops so that downloads waiting for more rows give up their wait;
  // otherwise they could keep their threads busy until their jobs end.
  stopping_ = true;
  impl_->server.stop();
}

}  // namespace ambrelle::service

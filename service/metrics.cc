/*
 * Turns the counters it is given into one Prometheus text page. RenderMetrics writes a head with
 * Family for each metric and then its lines with Sample, an order the format needs. It keeps no
 * state between calls, so totals grow only as the caller's structs do. Text that is not fixed in
 * this code passes through LabelValue before it becomes a label.
 */
#include "service/metrics.h"

namespace ambrelle::service {
namespace {

// Nothing is escaped here, so the help text must hold no line feed or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Labels come ready made, quoted and escaped but without braces: state="done" with value 3 gives
// ambrelle_jobs{state="done"} 3. Empty labels leave the braces out.
void Sample(std::string* out, const std::string& name, const std::string& labels, long value) {
  *out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

}  // namespace

// Works in one pass, so the backslashes it adds are not escaped again: a"b becomes a\"b. Bytes of
// UTF-8 characters outside ASCII match none of the cases and pass unchanged.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string RenderMetrics(const RunnerStats& runner, const ServiceCounters& service) {
  std::string out;
  Family(&out, "ambrelle_checks_total", "counter", "Checks finished since the service started, by result and reason.");
  // Every result, so that a rate can be taken from the start; then each
  // reason the engine gave.
  for (const char* result : {"exist", "bad_syntax", "not_exist_dns", "not_exist_smtp", "unknown", "filtered"}) {
    bool any = false;
    for (const auto& [key, n] : runner.checks_by_reason) {
      // Results outside the list above are left out of the page, so a new result key has to be
      // added there too.
      if (key.first != result) continue;
      Sample(&out, "ambrelle_checks_total",
             std::string("result=\"") + result + "\",reason=\"" + LabelValue(key.second) + "\"", n);
      any = true;
    }
    // Written only while the result has no entry at all.
    if (!any) Sample(&out, "ambrelle_checks_total", std::string("result=\"") + result + "\",reason=\"\"", 0);
  }
  Family(&out, "ambrelle_checks_running", "gauge", "Checks running now (each address of a group check counts).");
  Sample(&out, "ambrelle_checks_running", "", runner.checks_running);
  Family(&out, "ambrelle_sessions", "gauge", "Checks running now per mail domain (one SMTP session each, or one per group).");
  for (const auto& [domain, n] : runner.running_by_domain)
    Sample(&out, "ambrelle_sessions", "domain=\"" + LabelValue(domain) + "\"", n);
  Family(&out, "ambrelle_queue_length", "gauge", "Lines of unfinished jobs that have no result yet.");
  Sample(&out, "ambrelle_queue_length", "", service.lines_pending);
  Family(&out, "ambrelle_engine_waiting", "gauge", "Lines handed to the engine that have not started.");
  Sample(&out, "ambrelle_engine_waiting", "", runner.lines_waiting);
  Family(&out, "ambrelle_single_checks", "gauge", "POST /v1/check requests in progress.");
  Sample(&out, "ambrelle_single_checks", "", runner.checks_waiting);
  Family(&out, "ambrelle_jobs", "gauge", "Stored jobs by state.");
  for (const char* state : {"queued", "running", "done", "cancelled"}) {
    auto it = service.jobs_by_state.find(state);
    // A state missing from the map is shown as 0, so the four series are always present.
    Sample(&out, "ambrelle_jobs", std::string("state=\"") + state + "\"", it == service.jobs_by_state.end() ? 0 : it->second);
  }
  Family(&out, "ambrelle_http_responses_total", "counter", "HTTP responses since the service started, by status.");
  for (const auto& [status, n] : service.responses_by_status)
    Sample(&out, "ambrelle_http_responses_total", "status=\"" + std::to_string(status) + "\"", n);
  return out;
}

}  // namespace ambrelle::service

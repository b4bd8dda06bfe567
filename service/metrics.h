// /metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <map>
#include <string>

#include "service/job_runner.h"

namespace ambrelle::service {

struct ServiceCounters {
  std::map<std::string, long> jobs_by_state;
  long lines_pending = 0;  // lines of unfinished jobs without a result
  std::map<int, long> responses_by_status;
};

std::string RenderMetrics(const RunnerStats& runner, const ServiceCounters& service);

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

}  // namespace ambrelle::service

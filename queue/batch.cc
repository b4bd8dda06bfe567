#include "queue/batch.h"

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

namespace ambrelle::queue {

std::string EncodeBatch(const Batch& batch) {
  nlohmann::json lines = nlohmann::json::array();
  for (const service::PendingLine& l : batch.lines) lines.push_back({l.seq, l.line.line_no, l.line.text});
  // A byte that is not UTF-8 goes as U+FFFD: JSON carries only UTF-8, and
  // such a line is no address either way.
  return nlohmann::json{{"job", batch.job}, {"lines", lines}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace);
}

bool DecodeBatch(const std::string& text, Batch* batch) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("job") || !j["job"].is_string() || !j.contains("lines") || !j["lines"].is_array())
    return false;
  batch->job = j["job"].get<std::string>();
  batch->lines.clear();
  for (const nlohmann::json& l : j["lines"]) {
    if (!l.is_array() || l.size() != 3 || !l[0].is_number_integer() || !l[1].is_number_integer() || !l[2].is_string())
      return false;
    batch->lines.push_back(service::PendingLine{l[0].get<long>(), service::JobLine{l[1].get<int>(), l[2].get<std::string>()}});
  }
  return !batch->lines.empty();
}

std::string LineDomain(const std::string& line) {
  size_t at = line.rfind('@');
  if (at == std::string::npos) return "";
  std::string domain;
  for (size_t i = at + 1; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ',' || c == ';' || c == '"' || c == '>' || std::isspace(c)) break;
    domain += static_cast<char>(std::tolower(c));
  }
  return domain;
}

std::vector<Batch> MakeBatches(const std::string& job, const std::vector<service::PendingLine>& lines,
                               bool grouping, size_t size) {
  if (size == 0) size = 1;
  std::vector<Batch> batches;
  if (!grouping) {
    for (const service::PendingLine& l : lines) {
      if (batches.empty() || batches.back().lines.size() >= size) batches.push_back(Batch{job, {}});
      batches.back().lines.push_back(l);
    }
    return batches;
  }
  // Index of the batch each domain fills now.
  std::map<std::string, size_t> open;
  for (const service::PendingLine& l : lines) {
    std::string domain = LineDomain(l.line.text);
    auto it = open.find(domain);
    if (it == open.end() || batches[it->second].lines.size() >= size) {
      batches.push_back(Batch{job, {}});
      open[domain] = batches.size() - 1;
      it = open.find(domain);
    }
    batches[it->second].lines.push_back(l);
  }
  return batches;
}

}  // namespace ambrelle::queue

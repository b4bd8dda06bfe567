/*
 * Turns the input of a new-job request into a NewJob: numbered address lines, a CSV flag and the
 * options as JSON text. ParseJobInput picks the reader by content type, FromJson for JSON and
 * SplitLines for plain text, CSV and uploaded files, then applies the limits common to all.
 * Failures come back as an HTTP status with a message, success as 0; the job may be partly filled
 * after a failure, so use it only on 0.
 */
#include "service/job_input.h"

#include <nlohmann/json.hpp>

namespace ambrelle::service {
namespace {

// An empty line is blank too. Both readers drop blank lines but still count them.
bool Blank(const std::string& line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

// The length test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

int FromJson(const std::string& body, const CheckOptions& defaults, NewJob* job, std::string* error) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    *error = "the body is not valid JSON";
    return 400;
  }
  // Both stay null unless given. A missing "addresses" therefore fails the array test below with
  // the same message as a wrong type.
  nlohmann::json addresses, options;
  if (doc.is_array()) {
    addresses = doc;
  } else if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key == "addresses") addresses = value;
      else if (key == "options") options = value;
      else if (key == "csv") {
        if (!value.is_boolean()) {
          *error = "\"csv\" must be true or false";
          return 400;
        }
        job->csv = value.get<bool>();
      } else {
        *error = "unknown field \"" + key + "\" (known: addresses, options, csv)";
        return 400;
      }
    }
    if (!addresses.is_array()) {
      *error = "\"addresses\" must be an array of address lines";
      return 400;
    }
  } else {
    *error = "the body must be an array of address lines or an object with \"addresses\"";
    return 400;
  }
  int line_no = 0;
  for (const nlohmann::json& item : addresses) {
    ++line_no;
    if (!item.is_string()) {
      *error = "address " + std::to_string(line_no) + " is not a string";
      return 400;
    }
    std::string text = item.get<std::string>();
    // One entry has to stay one line, or it would no longer match its number.
    if (text.find_first_of("\r\n") != std::string::npos) {
      *error = "address " + std::to_string(line_no) + " holds a line break";
      return 400;
    }
    if (!Blank(text)) job->lines.push_back(JobLine{line_no, text});
  }
  CheckOptions parsed;
  if (!ParseCheckOptions(options, defaults, &parsed, error)) return 400;
  // The parsed options are written out again, not the received text, so every input form stores
  // them in the same format.
  job->options = parsed.ToJson().dump();
  return 0;
}

}  // namespace

std::vector<JobLine> SplitLines(const std::string& text) {
  std::vector<JobLine> lines;
  size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; start then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++line_no;
    if (!Blank(line)) lines.push_back(JobLine{line_no, std::move(line)});
    start = end + 1;
  }
  return lines;
}

int ParseJobInput(const JobInput& input, const CheckOptions& defaults, size_t max_lines, NewJob* job,
                  std::string* error) {
  *job = NewJob();
  const std::string& type = input.content_type;
  int status = 0;
  if (type == "application/json") {
    status = FromJson(input.body, defaults, job, error);
  } else if (type == "text/plain" || type == "text/csv") {
    job->csv = type == "text/csv";
    job->lines = SplitLines(input.body);
    // These bodies have no place for options, so the defaults apply unchanged.
    job->options = defaults.ToJson().dump();
  } else if (type == "multipart/form-data") {
    const UploadPart* file = nullptr;
    CheckOptions options = defaults;
    for (const UploadPart& part : input.parts) {
      if (part.name == "file") {
        // If the form repeats this part, the last one counts.
        file = &part;
      } else if (part.name == "options") {
        nlohmann::json doc = nlohmann::json::parse(part.content, nullptr, false);
        if (doc.is_discarded() || !ParseCheckOptions(doc, defaults, &options, error)) {
          // In the other case ParseCheckOptions has already set the message.
          if (doc.is_discarded()) *error = "the part \"options\" is not valid JSON";
          return 400;
        }
      } else {
        *error = "unknown form part \"" + part.name + "\" (known: file, options)";
        return 400;
      }
    }
    if (file == nullptr) {
      *error = "the form has no part \"file\" with the list";
      return 400;
    }
    // Either sign is enough, since clients often send a generic type: "List.CSV" as
    // application/octet-stream is still read as CSV.
    job->csv = Lower(file->content_type) == "text/csv" || EndsWith(Lower(file->filename), ".csv");
    job->lines = SplitLines(file->content);
    job->options = options.ToJson().dump();
  } else {
    *error = "unsupported content type \"" + type +
             "\" (send application/json, text/plain, text/csv or multipart/form-data)";
    return 415;
  }
  if (status != 0) return status;
  // Blank lines are gone by now and do not count; a list of exactly max_lines is accepted.
  if (job->lines.size() > max_lines) {
    *error = "the list has " + std::to_string(job->lines.size()) + " addresses; at most " +
             std::to_string(max_lines) + " are taken in one job";
    return 413;
  }
  if (job->lines.empty()) {
    *error = "the list holds no address";
    return 400;
  }
  return 0;
}

}  // namespace ambrelle::service

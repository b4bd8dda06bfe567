/*
 * Reads an existing result file from start to end and works out where a run can go on. Bytes are
 * gathered into records, and each complete record must pass as a header, CSV row or JSON row
 * before the counters and keep_bytes move past it. The expected CSV headings come from
 * RowFormatter itself, so the scan accepts just what a run would write. The caller later cuts the
 * file to keep_bytes and skips that many rows of input.
 */
#include "cli/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/texts.h"

namespace ambrelle {
namespace {

// The CSV headings a run writes, without their line end.
std::string CsvHeader(bool with_log) {
  std::string header = RowFormatter(OutputFormat::kCsv, with_log).Header();
  // The scan drops the line feed from each record before comparing, so the heading must lose its
  // own too.
  header.pop_back();
  return header;
}

size_t CsvColumns(bool with_log) {
  std::vector<std::string> names;
  SplitCsvRecord(CsvHeader(with_log), &names);
  return names.size();
}

bool ParseLineNo(const std::string& text, int* out) {
  // An empty field needs its own test, since strtol would turn it into 0 with nothing left over.
  // Ten characters are enough for 2147483647.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool ScanResultFile(const std::string& path, ResumeScan* scan, std::string* error) {
  *scan = ResumeScan();
  const std::string header = CsvHeader(false), header_log = CsvHeader(true);
  const size_t columns = CsvColumns(false), columns_log = CsvColumns(true);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet is not an error: the scan stays at its defaults and the run starts afresh.
    if (errno == ENOENT) return true;
    *error = Format(kTxtErrCannotOpen, {path, std::strerror(errno)});
    return false;
  }
  std::vector<char> chunk(1 << 16);
  std::string record;     // the record being read
  bool in_quotes = false;
  bool first = true;      // the first byte decides the format
  bool header_done = false;
  off_t offset = 0;
  bool bad = false;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Format(kTxtErrCannotRead, {path, std::strerror(errno)});
      close(fd);
      return false;
    }
    // Bytes still in `record` at this point had no closing line feed, so they are neither parsed
    // nor counted.
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !bad; ++i) {
      char c = chunk[static_cast<size_t>(i)];
      ++offset;
      if (first) {
        scan->format = c == '{' ? OutputFormat::kJsonl : OutputFormat::kCsv;
        first = false;
      }
      // A doubled quote inside a field flips the state twice and leaves it as it was: "a""b" flips
      // four times and ends outside quotes.
      if (scan->format == OutputFormat::kCsv && c == '"') in_quotes = !in_quotes;
      if (c != '\n' || in_quotes) {
        record += c;
        continue;
      }
      // One complete record.
      if (scan->format == OutputFormat::kCsv) {
        if (!header_done) {
          if (record == header || record == header_log) {
            scan->with_log = record == header_log;
            header_done = true;
            scan->exists = true;
            scan->keep_bytes = offset;
          } else {
            bad = true;
          }
        } else {
          std::vector<std::string> fields;
          int line_no = 0;
          if (!SplitCsvRecord(record, &fields) || fields.size() != (scan->with_log ? columns_log : columns) ||
              !ParseLineNo(fields[0], &line_no)) {
            bad = true;
          } else {
            ++scan->rows;
            scan->last_line_no = line_no;
            scan->last_address = fields[1];
            // A heading of 50 bytes, a row of 30 and a torn 12 leave keep_bytes at 80.
            scan->keep_bytes = offset;
          }
        }
      } else {
        nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("line") ||
            !j["line"].is_number_integer() || !j.contains("address") || !j["address"].is_string()) {
          bad = true;
        } else {
          scan->exists = true;
          // Only the first row decides whether the run carries logs.
          if (scan->rows == 0) scan->with_log = j.contains("log");
          ++scan->rows;
          scan->last_line_no = j["line"].get<int>();
          scan->last_address = j["address"].get<std::string>();
          scan->keep_bytes = offset;
        }
      }
      record.clear();
    }
    if (bad) break;
  }
  close(fd);
  if (bad) {
    *error = Format(kTxtErrResumeFormat, {path});
    return false;
  }
  return true;
}

}  // namespace ambrelle

/*
 * Turns result rows into CSV, JSON Lines or table text and writes text to a descriptor.
 * RowFormatter picks the layout by its format: Header gives the opening line and Render one
 * complete row, both ending in LF unless empty. Quoting for CSV and masking for the terminal are
 * applied field by field while a row is built, so the separators and line ends added around the
 * fields stay intact. SplitCsvRecord undoes the quoting of CsvField.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/row_quality.h"
#include "cli/texts.h"

namespace ambrelle {
namespace {

constexpr size_t kTableAddressWidth = 34;
constexpr size_t kTableResultWidth = 22;  // the longest result name of the tables

// Columns are counted in characters, not bytes: a UTF-8 continuation byte
// (10xxxxxx) starts no character.
size_t DisplayWidth(const std::string& text) {
  // Counts the bytes that are not continuation bytes, so "é", two bytes in UTF-8, has width 1.
  size_t width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

std::string Pad(const std::string& text, size_t width) {
  size_t used = DisplayWidth(text);
  // Text that is too long stays whole: the later columns of that row shift right, but nothing is
  // lost.
  if (used >= width) return text;
  return text + std::string(width - used, ' ');
}

// Log lines end with CR LF; in CSV and on a terminal a plain LF reads better.
std::string LogWithLf(const std::string& log) {
  std::string out;
  out.reserve(log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR is kept.
    if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') continue;
    out += log[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '^';
      // Flipping bit 0x40 gives the caret letter: ESC 0x1B becomes '[' and DEL 0x7F becomes '?'.
      // LF turns into "^J" too, so text of several lines must be split before it comes here.
      out += static_cast<char>(c ^ 0x40);
    } else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      out += '?';  // U+0080..U+009F: CSI and friends on some terminals
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* ResultKey(int result) {
  switch (result) {
    case 0: return "exist";
    case 1: return "bad_syntax";
    case 2: return "not_exist_dns";
    case 3: return "not_exist_smtp";
    case 4: return "unknown";
    case 5: return "filtered";
    default: return "other";
  }
}

// Quotes a field that holds a comma, quote or line break, or that has a blank or tab at either
// end, which some readers would trim. Inner quotes are doubled: a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' ' ||
                                  text.front() == '\t' || text.back() == '\t'));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Walks the record once, with in_quotes telling whether a comma is data or a separator. The record
// a,"b,""c""" gives the fields a and b,"c". An empty record gives one empty field. If a quote is
// still open at the end the result is false, and `fields` holds only the fields finished before
// it.
bool SplitCsvRecord(const std::string& record, std::vector<std::string>* fields) {
  fields->clear();
  std::string field;
  bool in_quotes = false, quoted = false;
  for (size_t i = 0; i < record.size(); ++i) {
    char c = record[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < record.size() && record[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == ',') {
      fields->push_back(field);
      field.clear();
      quoted = false;
    } else {
      field += c;
    }
  }
  if (in_quotes) return false;
  fields->push_back(field);
  return true;
}

std::string RowFormatter::Header() const {
  switch (format_) {
    case OutputFormat::kCsv: {
      // The column order must match the one Render writes, with the quality columns between
      // comment and code, and log last.
      std::string h = std::string("line,address,result,comment") + kQualityCsvHeader + ",code,reason,catch_all";
      if (with_log_) h += ",log";
      return h + "\n";
    }
    case OutputFormat::kTable: {
      std::string h = Pad(Text(kTxtColLine), 6) + "  " + Pad(Text(kTxtColAddress), kTableAddressWidth) +
                      "  " + Pad(Text(kTxtColResult), kTableResultWidth) + "  " + Text(kTxtColComment);
      return h + "\n";
    }
    case OutputFormat::kJsonl:
      return "";
  }
  return "";
}

std::string RowFormatter::Render(const ResultRow& row) const {
  switch (format_) {
    case OutputFormat::kCsv: {
      std::string line = std::to_string(row.line_no) + "," + CsvField(row.address) + "," +
                         CsvField(row.result_text) + "," + CsvField(row.comment) + QualityCsvFields(row) +
                         "," + ResultKey(row.result) + "," + row.reason + "," + (row.catch_all ? "true" : "false");
      if (with_log_) line += "," + CsvField(LogWithLf(row.log));
      return line + "\n";
    }
    case OutputFormat::kJsonl: {
      // The ordered type keeps the keys in the order they are set here; the plain json type would
      // sort them by name.
      nlohmann::ordered_json j;
      j["line"] = row.line_no;
      j["address"] = row.address;
      j["result"] = ResultKey(row.result);
      j["result_text"] = row.result_text;
      j["comment"] = row.comment;
      AddQualityJson(row, &j);
      j["reason"] = row.reason;
      j["catch_all"] = row.catch_all;
      j["reply_code"] = row.reply_code;
      j["enhanced_code"] = row.enhanced_code;
      j["exchanger"] = row.exchanger;
      if (with_log_) j["log"] = row.log;
      // Texts are single-byte; bytes that are not UTF-8 become U+FFFD.
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    case OutputFormat::kTable: {
      std::string line = Pad(std::to_string(row.line_no), 6) + "  " +
                         Pad(TerminalSafe(row.address), kTableAddressWidth) + "  " +
                         Pad(TerminalSafe(row.result_text), kTableResultWidth) + "  " +
                         TerminalSafe(row.comment) + "\n";
      if (with_log_ && !row.log.empty()) {
        std::string log = LogWithLf(row.log);
        size_t start = 0;
        // Each log line gets its own indented line under the row. TerminalSafe is applied after
        // the split, since it would mask the LFs. For "a\nb" start goes 0, 2, 4 and the loop ends
        // past size 3.
        while (start <= log.size()) {
          size_t end = log.find('\n', start);
          if (end == std::string::npos) end = log.size();
          line += "        | " + TerminalSafe(log.substr(start, end - start)) + "\n";
          start = end + 1;
        }
      }
      return line;
    }
  }
  return "";
}

// Keeps `done` as the count of bytes already accepted and goes on from there after a short write
// or a signal. On false, part of the text may already be written.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ambrelle

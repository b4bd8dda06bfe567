// Result rows and their formats: CSV (RFC 4180 quoting), JSON Lines, and an
// aligned table for a terminal. A row is rendered to one string that is
// written with a single write, so that a reader never sees half of a row
// unless the process died inside that write (resume copes with that).
#pragma once

#include <string>
#include <vector>

namespace ambrelle {

struct ResultRow {
  int line_no = 0;
  std::string address;      // the parsed address (the raw line after bad syntax)
  int state = 0;            // EmailState
  int result = 4;           // EmailResult
  std::string result_text;  // message 481 + result, or empty when not Complete
  std::string comment;
  std::string log;          // lines ended by CR LF
  // Why: the reason word, the deciding reply and its exchanger.
  std::string reason;       // "" when the row has none (not Complete)
  bool catch_all = false;
  int reply_code = 0;       // 0: no reply decided
  std::string enhanced_code;
  std::string exchanger;
};

enum class OutputFormat { kCsv, kJsonl, kTable };

// Stable machine name of a result: exist, bad_syntax, not_exist_dns,
// not_exist_smtp, unknown, filtered.
const char* ResultKey(int result);

class RowFormatter {
 public:
  RowFormatter(OutputFormat format, bool with_log) : format_(format), with_log_(with_log) {}
  // Text that opens the output (CSV and table headings), possibly empty.
  std::string Header() const;
  std::string Render(const ResultRow& row) const;
  OutputFormat format() const { return format_; }
  bool with_log() const { return with_log_; }

 private:
  OutputFormat format_;
  bool with_log_;
};

// `text` safe to print on a terminal: control characters (C0, DEL, and the
// C1 range in UTF-8) shown in caret form ("^[" for ESC) or as "?". Table
// cells hold outside text (list lines, server replies) that could otherwise
// move the cursor, retitle the window or clear the screen.
std::string TerminalSafe(const std::string& text);

// CSV field with quotes when it needs them.
std::string CsvField(const std::string& text);
// Splits one CSV record (without its line end) into fields.
bool SplitCsvRecord(const std::string& record, std::vector<std::string>* fields);

// Writes whole strings to a descriptor, retrying short writes.
bool WriteAll(int fd, const std::string& text);

}  // namespace ambrelle

// Continuing an interrupted run into the same result file.
//
// The writer appends whole rows in input order, one write per batch, so the
// file is always a header and a run of complete rows, except that a process
// killed inside a write may leave a torn last row. The scan below counts the
// complete rows (a CSV row ends at a line feed outside quotes; a JSON line
// at its line feed), remembers the last one, and says where the complete
// part ends: the torn rest is cut off before appending, never trusted.
#pragma once

#include <sys/types.h>

#include <string>

#include "cli/output.h"

namespace ambrelle {

struct ResumeScan {
  bool exists = false;      // the file is there and holds at least a header
  OutputFormat format = OutputFormat::kCsv;
  bool with_log = false;
  long rows = 0;            // complete result rows
  int last_line_no = 0;     // line number of the last complete row
  std::string last_address; // its address
  off_t keep_bytes = 0;     // length of the complete part
};

// Scans `path`. A missing or empty file gives exists = false. Returns false
// (with a one-line `error`) when the file cannot be read or is not a result
// file of ambrelle.
bool ScanResultFile(const std::string& path, ResumeScan* scan, std::string* error);

}  // namespace ambrelle

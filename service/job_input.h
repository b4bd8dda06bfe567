// The body of POST /v1/jobs into a job: a JSON array of address lines, a
// JSON object {"addresses": [...], "options": {...}, "csv": false}, plain
// text (one address line per line), CSV (the first field with one "@" is
// the address), or a multipart form with the list in a part "file" and,
// optionally, the options as JSON in a part "options".
//
// Blank lines are skipped; every other line becomes a row, numbered as in
// the upload. Nothing here touches a file: an upload is only ever bytes.
#pragma once

#include <string>
#include <vector>

#include "service/check_options.h"
#include "service/job_store.h"

namespace ambrelle::service {

struct UploadPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct JobInput {
  std::string content_type;  // without parameters, lower case
  std::string body;
  std::vector<UploadPart> parts;  // for multipart/form-data
};

// Fills `job` (its options as JSON). Returns 0, or an HTTP status (400,
// 413, 415) with a one-line `error`.
int ParseJobInput(const JobInput& input, const CheckOptions& defaults, size_t max_lines, NewJob* job,
                  std::string* error);

// Lines of a text, each without its LF or CR LF, numbered from 1; blank
// ones are left out.
std::vector<JobLine> SplitLines(const std::string& text);

}  // namespace ambrelle::service

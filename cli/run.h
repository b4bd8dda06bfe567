// The verification run behind `verify`, `check` and `demo`: address lines
// in, one result row per line out, in input order.
//
// Checks run concurrently up to `threads` (each a worker of the library);
// with grouping on, Ready records of one domain go into one group check
// (CheckBulkEmail) of at most `group_size` records. The run polls the
// records (IsComplete applies the Timeout setting) and writes each row as
// soon as it and every earlier row are known.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/input.h"
#include "cli/output.h"

namespace ambrelle {

struct RunOptions {
  std::vector<std::string> files;         // input files ("-" = standard input)
  std::vector<std::string> direct_lines;  // lines given on the command line (check)
  bool direct_line_numbers = true;        // false: records without line numbers
  bool csv = false;
  bool header = false;                    // --csv: the first line is a header (else detected)
  OutputFormat format = OutputFormat::kCsv;
  bool format_given = false;
  bool with_log = false;
  std::string output_path;                // empty: standard output
  bool resume = false;
  bool quiet = false;
  size_t max_line_bytes = 1 << 20;        // a longer line is a Bad syntax row
  bool progress = true;                   // progress line when stderr is a terminal
  int threads = 10;
  bool grouping = true;
  int group_size = 10;
  // Sessions at once to one exchanger; 0 for no limit.
  int per_exchanger = 5;
  int64_t timeout_ms = 0;                 // the Timeout setting, 0 for none
  // How long the first Ctrl-C lets the running checks go on before they are
  // stopped (and asked again by the next run).
  int stop_wait_seconds = 15;
  bool preflight = true;                  // check DNS servers and proxy first
  std::vector<std::string> argv;          // the command line, for the resume command
  // Addresses of disposable domains are not checked (a row says why).
  bool skip_disposable = false;
  // Largest number of lines held at once (read ahead of the output).
  int window = 0;                         // 0: chosen from threads and group_size
  // A temporary answer (greylisting, 4xx at RCPT) is asked again this many
  // times, each after this wait; the row waits for its last answer.
  int retries = 0;
  long retry_after_ms = 300000;
  // When set, rows go here (in input order) instead of to the output.
  std::function<void(const ResultRow&)> on_row;
};

// Exit codes of ambrelle.
// kExitSetup: every check ended Unknown and the setup check before the run
// had found why (no DNS server answers, the proxy refuses).
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitSetup = 3, kExitInterrupted = 130 };


// The journal of the result file `output`: every finished row, in the
// order the checks ended, until the run is complete.
inline std::string JournalPath(const std::string& output) { return output + ".journal"; }

// `argv` with --resume after the command, quoted for a shell.
std::string ResumeCommand(const std::vector<std::string>& argv);

// Lines that are passed over without a row: blank (only white space) or
// starting with "#" after white space. Their line numbers still count.
bool PassedOver(const InputLine& line);
// With --csv, the first line of a source is a header (not an address) when
// `header_given`, or when it holds no "@".
bool IsCsvHeader(const InputLine& line, bool csv, bool header_given);

// Runs the verification. Returns an exit code; one-line errors go to stderr.
int RunVerification(const RunOptions& options);

}  // namespace ambrelle

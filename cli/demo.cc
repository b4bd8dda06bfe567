#include "cli/demo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/run.h"
#include "cli/texts.h"
#include "orblib/email.h"

namespace ambrelle {
namespace {

// The sample: one line for each kind of verdict, in the forms people write.
const char* const kSample[] = {
    "Alice Archer <alice@example.test>",
    "bob@example.test",
    "\"Nobody Here\" <nobody@example.test>",
    "carol@no-mail.test",
    "dave@greylist.test",
    "erin@catchall.test",
    "frank@full.test",
    "Grace Hopper grace@silent.test",
    "heidi at example.test",
    "<>@example.test",
    "",
};

TextId ExplanationOf(int state, int result) {
  if (state != Complete) return kTxtExplainParsed;
  switch (result) {
    case Exist: return kTxtExplainExist;
    case BadSyntax: return kTxtExplainBadSyntax;
    case NotExistDns: return kTxtExplainNotExistDns;
    case NotExistSmtp: return kTxtExplainNotExistSmtp;
    case Filtered: return kTxtExplainFiltered;
    default: return kTxtExplainUnknown;
  }
}

TextId StateName(int state) {
  switch (state) {
    case Empty: return kTxtStateEmpty;
    case Ready: return kTxtStateReady;
    case Checking: return kTxtStateChecking;
    default: return kTxtStateComplete;
  }
}

// Without the simulated world: every sample line parsed, with its state,
// result and comment.
int ParseOnlyDemo() {
  std::printf("%s\n\n", Text(kTxtDemoParseOnly).c_str());
  int line_no = 0;
  for (const char* line : kSample) {
    ++line_no;
    CM_email record(line, line_no);
    int state = record.state.load();
    int result = record.result.load();
    char result_text[CM_email::kResultTextSize] = "";
    if (state == Complete) record.GetResultStr(result_text, sizeof(result_text));
    const char* comment = record.comment.load();
    std::printf("%2d  %-40s  %-9s  %-16s  %s\n", line_no, line, Text(StateName(state)).c_str(),
                result_text, comment != nullptr ? comment : "");
    std::printf("    -> %s%s%s\n", record.email != nullptr ? record.email : "",
                record.email != nullptr && record.email[0] ? ": " : "",
                Text(ExplanationOf(state, result)).c_str());
  }
  return kExitOk;
}

}  // namespace

int RunDemo(bool with_log) {
  (void)with_log;
  return ParseOnlyDemo();
}

}  // namespace ambrelle

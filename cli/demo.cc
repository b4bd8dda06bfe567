/*
 * Runs the demo command in one of two ways, chosen at compile time by AMBRELLE_HAVE_WORLD. With
 * the simulated world, it starts local DNS and SMTP endpoints, points the shared library settings
 * at them, runs a normal verification over the demo addresses and compares each row with the
 * verdict expected for it. Without it, the fixed sample lines are only parsed, and their state,
 * result and comment are printed. The exit code of the world run reflects both the run itself and
 * the comparison, while the parse-only run returns success whatever the lines give.
 */
#include "cli/demo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/run.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/demo_world.h"
#include "sim/world/mail_world.h"
#endif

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

// The state is tested first, so a result counts only once the record is Complete; a Ready record
// gets the "parsed" text whatever its result field holds.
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

// Complete has no case of its own: it shares the default with any value not listed.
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
    // For a record still waiting to be checked the buffer stays empty, which leaves the result
    // column blank.
    if (state == Complete) record.GetResultStr(result_text, sizeof(result_text));
    const char* comment = record.comment.load();
    std::printf("%2d  %-40s  %-9s  %-16s  %s\n", line_no, line, Text(StateName(state)).c_str(),
                result_text, comment != nullptr ? comment : "");
    // The email pointer may be null, and printf must not get null for %s. The colon appears only
    // after a non-empty address, so a line without one shows just the explanation.
    std::printf("    -> %s%s%s\n", record.email != nullptr ? record.email : "",
                record.email != nullptr && record.email[0] ? ": " : "",
                Text(ExplanationOf(state, result)).c_str());
  }
  return kExitOk;
}

#if AMBRELLE_HAVE_WORLD
// Translates the world's verdict into the key that ResultKey gives for library results, so both
// sides can be compared as text. Verdicts without a case count as Unknown.
const char* VerdictKey(mailsim::Verdict v) {
  switch (v) {
    case mailsim::Verdict::kExist: return ResultKey(Exist);
    case mailsim::Verdict::kBadSyntax: return ResultKey(BadSyntax);
    case mailsim::Verdict::kNotExistDns: return ResultKey(NotExistDns);
    case mailsim::Verdict::kNotExistSmtp: return ResultKey(NotExistSmtp);
    default: return ResultKey(Unknown);
  }
}

int WorldDemo(bool with_log) {
  mailsim::DemoWorld demo = mailsim::BuiltinDemoWorld();
  mailsim::MailWorld world;
  std::string error;
  // A failed start returns before any library setting has been changed.
  if (!world.Start(demo.spec, mailsim::ServerOptions{}, &error)) {
    std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
    return kExitFailure;
  }
  // Point the library at the world for this run only; nothing is saved.
  CM_settings* s = control.GetSettingsPtr();
  std::snprintf(s->PrimaryDNS, sizeof(s->PrimaryDNS), "%s", world.dns_endpoint().c_str());
  s->SecondaryDNS[0] = '\0';
  s->DontUseCache = 1;
  s->UseSocks5 = 0;
  s->DirectDelivery = 0;
  s->OnlyOneSmtp = 0;
  s->Timeout = 1;
  SetDefaultSmtpPort(world.smtp_port());

  RunOptions run;
  std::vector<const mailsim::DemoAddress*> expected;
  for (const mailsim::DemoAddress& a : demo.addresses) {
    if (a.waits_for_timeout) continue;  // only a time-out of minutes would end it
    run.direct_lines.push_back(a.address);
    expected.push_back(&a);
  }
  run.threads = 10;
  run.grouping = s->MultipleCheck != 0;
  // A setting of zero or less becomes a group of one.
  run.group_size = s->MultipleEmails > 0 ? s->MultipleEmails : 1;
  run.quiet = true;
  run.direct_line_numbers = false;  // the table shows the line
  run.with_log = with_log;
  std::printf("%s\n%s\n\n", Text(kTxtDemoIntro).c_str(),
              Format(kTxtDemoWorld, {"DNS " + world.dns_endpoint() + ", SMTP port " +
                                     std::to_string(world.smtp_port())}).c_str());
  RowFormatter table(OutputFormat::kTable, with_log);
  std::printf("%s", table.Header().c_str());
  int mismatches = 0;
  run.on_row = [&](const ResultRow& row) {
    std::printf("%s", table.Render(row).c_str());
    // Line numbers count from 1. Looking up by number rather than by a running counter keeps the
    // match right whatever order rows arrive in.
    const mailsim::DemoAddress* a = expected[static_cast<size_t>(row.line_no - 1)];
    bool as_expected = std::string(ResultKey(row.result)) == VerdictKey(a->verdict);
    if (!as_expected) ++mismatches;
    std::printf("        -> %s%s%s\n", a->why.c_str(), as_expected ? "" : "  !! expected ",
                as_expected ? "" : VerdictKey(a->verdict));
  };
  int code = RunVerification(run);
  world.Stop();
  // A failed run reports its own code; mismatches decide the result only after a run that ended
  // well.
  if (code != kExitOk) return code;
  return mismatches == 0 ? kExitOk : kExitFailure;
}
#endif

}  // namespace

int RunDemo(bool with_log) {
#if AMBRELLE_HAVE_WORLD
  return WorldDemo(with_log);
#endif
  (void)with_log;
  return ParseOnlyDemo();
}

}  // namespace ambrelle

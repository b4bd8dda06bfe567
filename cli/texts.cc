/*
 * Supplies interface texts by id, translated where possible, and fills in their placeholders. A
 * request first asks the library's language tables; what they return is converted to UTF-8, and
 * when they return nothing a built-in English row is used instead. Formatting works on whichever
 * text that lookup chose, so translated and English templates go through the same substitution.
 * The conversion and the substitution can also be used alone, on text that came from elsewhere. No
 * state is kept here between calls: the English table is constant, and each lookup has its own
 * buffer and its own string-table object.
 */
#include "cli/texts.h"

#include <cstring>

#include "orblib/control.h"
#include "orblib/extensions.h"

namespace ambrelle {
namespace {

// One row of the fallback table. The text is a string literal, so a pointer to it stays valid for
// the life of the program.
struct Entry {
  TextId id;
  const char* english;
};

// Rows may stand in any order, since the lookup compares ids one by one; the 2600 and 2380 rows
// already sit before the 2100 ones. Directives are filled by position, so their order in a text
// has to match the order of the arguments: kTxtErrCannotOpen takes the file, then the reason. A
// literal percent sign is written as %%, because a lone one followed by s, i or d would consume an
// argument.
constexpr Entry kEnglish[] = {
    {kTxtAppDescription, "Tells whether e-mail addresses exist, without sending mail."},
    {kTxtVerifyDescription,
     "Verify address lines from files or standard input, one per line; results in input order."},
    {kTxtCheckDescription, "Check one or more addresses at once and show result, comment and log."},
    {kTxtConfigDescription, "Show or change the settings."},
    {kTxtConfigShowDescription, "Show every setting."},
    {kTxtConfigGetDescription, "Print the value of one setting."},
    {kTxtConfigSetDescription,
     "Change one setting and save it (Socks5Password is read from the terminal)."},
    {kTxtConfigResetDescription, "Put every setting back to its default and save."},
    {kTxtUpdateDnsDescription, "Take the system's DNS servers into PrimaryDNS and SecondaryDNS."},
    {kTxtDemoDescription, "Verify a sample list against a small built-in simulated mail world."},
    {kTxtExitCodesFooter,
     "Exit codes: 0 done, 1 runtime failure (unreadable file, failed write), 2 usage error "
     "(unknown option, bad value, unknown setting), 3 every check failed for the same setup reason "
     "(no DNS server answers, the proxy refuses), 130 interrupted."},
    {kTxtLangDescription, "Interface languages."},
    {kTxtLangListDescription, "List the available languages."},
    {kTxtOptFiles, "Files of address lines; none or \"-\" reads standard input."},
    {kTxtOptCsv, "Lines are CSV: the first field with one \"@\" is the address."},
    {kTxtOptFormat, "Output format: csv, jsonl or table (default: table on a terminal, else csv)."},
    {kTxtOptOutput, "Write the results to FILE instead of standard output."},
    {kTxtOptResume,
     "Continue an interrupted run into the -o FILE: lines already there are not checked again."},
    {kTxtOptLog, "Add the verification log of each address."},
    {kTxtOptQuiet, "No progress line and no notices on standard error."},
    {kTxtOptThreads, "Checks run at once (setting Threads)."},
    {kTxtOptTimeout, "Time limit of one check in minutes, 0 for none (setting Timeout)."},
    {kTxtOptGroup, "Check addresses of one domain as a group (setting MultipleCheck)."},
    {kTxtOptGroupSize, "Largest group (setting MultipleEmails)."},
    {kTxtOptDns, "DNS servers for this run: PRIMARY[,SECONDARY]."},
    {kTxtOptSmtpPort, "Port of a mail exchanger that names none (default 25)."},
    {kTxtOptSet, "Override any setting for this run: NAME=VALUE (may be repeated)."},
    {kTxtOptAddresses, "Addresses (or address lines) to check."},
    {kTxtOptSettingName, "Name of the setting (as shown by config show)."},
    {kTxtOptSettingValue, "New value."},
    {kTxtOptNoGroup, "Check every address on its own."},
    {kTxtOptLang, "Interface language for this run."},
    {kTxtOptHelp, "Print this help and exit."},
    {kTxtOptHelpAll, "Print this help and that of every command under this one, and exit."},
    {kTxtOptClassicDialogue,
     "Talk to mail exchangers as the classic library does: HELO and one command at a time (no EHLO, no PIPELINING)."},
    {kTxtOptConnectTimeout, "Seconds a connection to a mail exchanger may take before the next one is asked (default 30)."},
    {kTxtOptGreetingTimeout, "Seconds to wait for a mail exchanger's greeting (default 60)."},
    {kTxtOptCommandTimeout, "Seconds to wait for the reply to each SMTP command (default 60)."},
    {kTxtErrCannotOpen, "cannot open %s: %s"},
    {kTxtErrCannotRead, "cannot read %s: %s"},
    {kTxtErrCannotWrite, "cannot write %s: %s"},
    {kTxtErrUnknownSetting, "unknown setting \"%s\" (see: ambrelle config show)"},
    {kTxtErrBadSettingValue, "bad value \"%s\" for %s"},
    {kTxtErrResumeNeedsOutput, "--resume needs -o FILE"},
    {kTxtErrResumeMismatch, "%s does not belong to this input; remove it or drop --resume"},
    {kTxtErrResumeFormat, "%s is not an ambrelle result file of the requested format"},
    {kTxtErrBadSetOption, "--set expects NAME=VALUE, got \"%s\""},
    {kTxtErrNoTerminal, "a password is read from a terminal, and there is none"},
    {kTxtErrSettingReadOnly, "%s is read from the settings store but never written"},
    {kTxtErrBadOptionValue, "bad value for %s: \"%s\""},
    {kTxtErrTableNeedsTerminal, "the table format is meant for a terminal; use csv or jsonl"},
    {kTxtErrNoLanguages, "no language tables are available"},
    {kTxtErrOutputIsInput, "%s is an input file too: writing the results there would destroy it"},
    {kTxtErrSettingSecret,
     "Socks5Password is never given on the command line: run \"ambrelle config set Socks5Password\" "
     "and type it"},
    {kTxtPasswordPrompt, "%s (not shown): "},
    {kTxtSecretSet, "(set)"},
    {kTxtSecretNotSet, "(not set)"},
    {kTxtSettingSaved, "%s saved."},
    {kTxtSettingsReset, "Every setting is back to its default."},
    {kTxtDnsUpdated, "DNS servers: %s, %s"},
    {kTxtDnsFixed, "SetDns is on: the DNS servers are kept as they are."},
    {kTxtInterruptedSoft,
     "Stopping: finishing what runs, writing what is done (Ctrl-C again stops at once)."},
    {kTxtInterruptedHard, "Stopped."},
    {kTxtResumed, "Resuming: %i lines already done."},
    {kTxtProgress, "%s/%s done  %s/s  left %s  |  %s"},
    {kTxtDemoIntro, "A sample list, verified against a simulated mail world on this machine:"},
    {kTxtDemoParseOnly,
     "The simulated world is not available in this build: the sample is only parsed."},
    {kTxtDemoWorld, "Simulated world: %s"},
    {kTxtDnsUnchanged, "DNS servers unchanged: %s, %s"},
    {kTxtColLine, "line"},
    {kTxtColAddress, "address"},
    {kTxtColResult, "result"},
    {kTxtColComment, "comment"},
    {kTxtColLog, "log"},
    {kTxtColState, "state"},
    {kTxtStateEmpty, "empty"},
    {kTxtStateReady, "ready"},
    {kTxtStateChecking, "checking"},
    {kTxtStateComplete, "complete"},
    {kTxtExplainExist, "an exchanger of the domain accepted the mailbox at RCPT TO"},
    {kTxtExplainBadSyntax, "the line holds no address that can be checked"},
    {kTxtExplainNotExistDns, "DNS says the domain has no mail server"},
    {kTxtExplainNotExistSmtp, "an exchanger of the domain refused the mailbox (550-553)"},
    {kTxtExplainUnknown,
     "no definite answer: greylisting, a full mailbox, a refused session, silence or a time-out"},
    {kTxtExplainFiltered, "left out by the import filters"},
    {kTxtExplainParsed, "parsed; it would be checked next"},
    {kTxtStoreSystemError, "%s: %s"},
    {kTxtStoreLocked, "the settings store is locked by another process (%s)"},
    {kTxtStoreNotAFile, "%s is not a regular file"},
    {kTxtStoreNotOwned, "%s belongs to another user"},
    {kTxtStoreOthersCanWrite, "%s can be written by other users"},
    {kTxtStoreOthersCanRead, "%s can be read by other users"},
    {kTxtErrNotSaved, "settings not saved: %s"},
    {kTxtErrStoreRefused, "the settings store is not used, the defaults apply: %s"},
    {kTxtLineTooLong, "line too long"},
    {kTxtErrOutOfMemory, "out of memory"},
    {kTxtErrBinaryInput, "%s is not a text file: it holds NUL bytes"},
    {kTxtThreadsLimited, "%i checks at once need more open files than the limit of %i allows: running %i at once"},
    {kTxtOptMaxLine, "Longest input line in bytes; a longer one is a Bad syntax row (default 1048576)."},
    {kTxtStopSoft, "Stopping: no new checks; the %s running ones may finish for %s s (Ctrl-C again stops at once)."},
    {kTxtStopHard, "Stopping at once: the checks still running are dropped and asked again when the run continues."},
    {kTxtRunSummary, "%s rows in %s s (%s/s): %s"},
    {kTxtRunOutput, "Results: %s"},
    {kTxtRunSafe, "Interrupted: %s rows are safe (%s in order in %s, %s more in %s)."},
    {kTxtRunContinue, "Continue with: %s"},
    {kTxtRunStdoutLost, "Interrupted: %s rows were written; a run to standard output cannot continue (use -o FILE)."},
    {kTxtResumedJournal, "Resuming: %s rows already done (%s in the result file, %s from its journal)."},
    {kTxtOptHeader, "With --csv: the first line is a header, not an address (without it, a first line with no \"@\" is taken as one)."},
    {kTxtOptStopWait, "Seconds the first Ctrl-C lets running checks finish before they are stopped (default 15)."},
    {kTxtOptVersion, "Print the version and exit."},
    {kTxtErrUnknownCommand, "unknown command \"%s\" (commands: %s)"},
    {kTxtErrUnknownCommandClosest, "unknown command \"%s\"; did you mean \"%s\"?"},


    {kTxtListsDescription, "Address quality lists: disposable domains, free providers, role names, well-known domains."},
    {kTxtListsShowDescription, "Show each list in use: version, date, entries, bytes and where it comes from."},
    {kTxtListsUpdateDescription, "Install newer list files from DIR (disposable.txt, free.txt, role.txt, wellknown.txt) for later runs."},
    {kTxtOptListsDir, "Folder that holds the new list files."},
    {kTxtOptListsForce, "Install a list even when it is older than the one in use."},
    {kTxtOptSkipDisposable, "Do not check addresses of disposable domains: their result is Unknown (reason disposable), no DNS or SMTP is spent."},
    {kTxtSkippedDisposable, "not checked: a disposable (throw-away) mail domain"},
    {kTxtListLine, "%s: version %s, date %s, %s entries, %s bytes, %s"},
    {kTxtListBuiltIn, "built in"},
    {kTxtListInstalled, "%s: installed version %s, date %s, %s entries into %s"},
    {kTxtListsNoFiles, "no list files in %s (expected disposable.txt, free.txt, role.txt or wellknown.txt)"},
    {kTxtListRefused, "%s refused: %s"},
    {kTxtListOlder, "%s is older (%s) than the list in use (%s); --force installs it anyway"},
    {kTxtListsNothingInstalled, "nothing was installed"},
    {kTxtListsInstalledUnusable, "installed list %s not used (the built-in lists are): %s"},
    {kTxtListNotText, "it holds a NUL byte"},
    {kTxtListNotAscii, "line %s: an entry that is not ASCII (write an IDN in its xn-- form): %s"},
    {kTxtListBadEntry, "line %s: not a valid entry: %s"},
    {kTxtListBadDate, "line %s: the date is not in YYYY-MM-DD form"},
    {kTxtListEmpty, "it holds no entry"},
    {kTxtListTooLarge, "it is larger than 64 MiB or 2,000,000 entries"},
    {kTxtListCannotRead, "cannot read it: %s"},
    {kTxtServeDescription, "Run the HTTP service: JSON API, web page, jobs that survive a restart."},
    {kTxtOptListen, "Address and port to listen on (default 127.0.0.1:8080)."},
    {kTxtOptNoAuth, "Take requests without a token (only when listening on loopback)."},
    {kTxtOptNewToken, "Make a new access token, show it and end."},
    {kTxtOptKeepDays, "Remove finished jobs after this many days (0 keeps them)."},
    {kTxtOptServeStopWait, "Seconds running checks may take to end on SIGTERM."},
    {kTxtOptMaxBody, "Largest request body in MiB."},
    {kTxtOptMaxList, "Most addresses in one job."},
    {kTxtOptMaxJobs, "Most jobs queued or running at once."},
    {kTxtOptMaxChecks, "Most one-address checks at once."},
    {kTxtWorkerDescription, "Check the batches of the service's jobs from the message broker and store the rows in its database."},
    {kTxtOptQueue, "Message broker address amqp://USER@HOST:PORT/VHOST; the password comes from the environment or the credentials file."},
    {kTxtOptDb, "PostgreSQL address postgresql://USER@HOST:PORT/DATABASE; the password comes from the environment or the credentials file."},
    {kTxtOptCredentials, "File with the broker's and the database's addresses and passwords (mode 0600)."},
    {kTxtOptQueueName, "Name of the broker queue the batches go through."},
    {kTxtOptPrefetch, "Batches taken from the broker at once (default: half the threads, at least 2)."},
    {kTxtWarnDnsServer, "the DNS server %s does not answer: %s"},
    {kTxtWarnNoDns, "no DNS server answers, so no check can get a result (see --dns and ambrelle update-dns)"},
    {kTxtWarnProxy, "the Socks5 proxy %s does not accept connections: %s"},
    {kTxtWarnSender, "the sender is the default %s, which many servers refuse (ambrelle config set YourEmail ADDRESS)"},
    {kTxtWarnHeloLocalhost, "the greeting fell back to HELO localhost, which many servers refuse (ambrelle config set YourDomain NAME and DetectDomain 1)"},
    {kTxtErrSetupFailed, "every check failed for the same reason: %s"},
    {kTxtSetupNoAnswer, "no answer within %s s"},
    {kTxtSetupNoSuchHost, "host %s not found (%s)"},
    {kTxtSetupBadPort, "the port is not a number from 1 to 65535"},
    {kTxtSetupProxyRefused, "it refused the greeting"},
    {kTxtWarning, "warning: %s"},

    {kTxtOptNoCatchAllProbe,
     "Do not ask an exchanger that accepted a mailbox for one that cannot exist (catch-all detection is on by default)."},
    {kTxtOptRetryAfter, "Seconds to wait before asking again after a temporary answer such as greylisting (default 300)."},
    {kTxtOptRetries, "How many times a temporary answer is asked again (default 1; 0 turns retries off)."},
    {kTxtOptPerExchanger, "Most SMTP sessions at once to one exchanger, 0 for no limit (default 5); a busy one (421) is paused 30 s and asked again."},
    {kTxtRunReasons, "Reasons: %s"},
};

}  // namespace

// Scans from the top and returns the first row with this id, so a second row for the same id would
// never be used. The result points at a string literal: the caller must not free or change it.
const char* EnglishText(TextId id) {
  for (const Entry& e : kEnglish)
    if (e.id == id) return e.english;
  // An id without a row gives an empty string, not null, because Text builds a std::string from
  // the result and a null pointer there is undefined behaviour.
  return "";
}

// Tries the language tables first and the English row second. Each call repeats the lookup and
// returns a string of its own, so the result does not depend on the local buffer.
std::string Text(TextId id) {
  // Room for 1023 bytes of text and the terminator; a longer translation cannot come through
  // whole.
  char buffer[1024];
  // Makes the buffer an empty string before the call, so that if InitString writes nothing the
  // test below sees empty text and not uninitialised bytes.
  buffer[0] = '\0';
  CLibStrings strings;
  strings.InitString(id, buffer, sizeof(buffer));
  // Ends the text inside the buffer whatever was written there, because FromLibrary measures it
  // with strlen, which would run past the end if no zero byte were present.
  buffer[sizeof(buffer) - 1] = '\0';
  // The tables' text is in the interface language's code page, so it is converted here; callers of
  // Text must not convert the result a second time.
  if (buffer[0] != '\0') return FromLibrary(buffer);
  // The English rows are plain ASCII, which is already valid UTF-8, so they skip the conversion.
  return EnglishText(id);
}

// Converts in one pass into a string sized for the worst case, then trims it to the length the
// converter reports. Text uses it for table entries; other library output can be passed to it
// directly.
std::string FromLibrary(const char* text) {
  // Null has to be caught before strlen, which must not be given it. Empty text returns here too,
  // without a call to the converter.
  if (text == nullptr || text[0] == '\0') return "";
  // A single-byte character becomes at most three bytes of UTF-8.
  std::string out(std::strlen(text) * 3 + 1, '\0');
  // The string was built full of zero bytes, not merely reserved, because the converter writes
  // through data() and only bytes within size() may be written that way. For a 4-byte text the
  // size passed is 4 * 3 + 1 = 13.
  int n = InterfaceTextToUtf8(text, out.data(), static_cast<int>(out.size()));
  // Drops the unused tail. If 4 input bytes became 6 bytes of UTF-8, the string shrinks from 13 to
  // 6; otherwise the zero fill would stay part of the text and travel into whatever it is joined
  // to.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Copies the template byte by byte and replaces directives as it meets them: "%s%% of %i" with
// {"40", "9"} becomes "40% of 9". Going by bytes works for UTF-8, because no byte of a multi-byte
// character equals the ASCII percent sign. Arguments are appended to the output and never scanned,
// so a file name that contains "%s" appears as it is.
std::string FormatTemplate(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  // Index of the argument the next directive takes. It only moves forward, so an argument is not
  // used twice and a translation cannot change the order.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no character after it to read, so it fails this test and
    // is copied as ordinary text.
    if (c == '%' && i + 1 < format.size()) {
      char d = format[i + 1];
      // The arguments are already strings, so the three letters mean the same and no number
      // formatting takes place. Widths are not recognised: in "%5s" the percent sign is followed
      // by "5", so the whole of it is copied literally.
      if (d == 's' || d == 'i' || d == 'd') {
        // A directive with no argument left vanishes from the output: "%s: %s" with only {"a"}
        // gives "a: ". Arguments beyond the last directive are ignored.
        if (next < args.size()) out += args[next];
        ++next;
        // Moves onto the directive's letter, and the loop's own increment then moves past it;
        // without this step "%s" would leave an "s" behind its argument.
        ++i;
        continue;
      }
      // Taken as a pair, so that the second percent sign cannot start a directive: "%%s" gives
      // "%s" and uses up no argument.
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // Reached by ordinary characters and by a percent sign that starts no known directive; only
    // the sign itself is copied, and the character after it is examined on its own turn.
    out += c;
  }
  return out;
}

// Looks the text up first and substitutes afterwards, so args miss the code-page conversion and
// have to be UTF-8 already; library text needs FromLibrary before it is passed here. With {"abc",
// "Threads"}, the English row of kTxtErrBadSettingValue gives: bad value "abc" for Threads.
std::string Format(TextId id, const std::vector<std::string>& args) {
  return FormatTemplate(Text(id), args);
}

}  // namespace ambrelle

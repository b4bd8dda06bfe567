// ambrelle: the command-line host of liborblib.
//
//   ambrelle verify [FILE...]      address lines in, one result row per line out
//   ambrelle check ADDRESS...      a few addresses, with their whole logs
//   ambrelle config show|get|set|reset
//   ambrelle update-dns
//   ambrelle lang list
//   ambrelle lists [update DIR]    the address quality lists
//   ambrelle demo
//   ambrelle serve                 the HTTP service (when built with it)
//   --lang NAME before or after any command: the interface language of the run
//
// Exit codes: 0 done, 1 runtime failure, 2 usage error, 130 interrupted.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/demo.h"
#include "cli/lists_cmd.h"
#include "cli/open_files.h"
#include "cli/preflight.h"
#include "cli/run.h"
#include "cli/settings_cmd.h"
#include "cli/signals.h"
#include "cli/suggest.h"
#include "cli/store_report.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#if AMBRELLE_HAVE_SERVICE
#include "service/serve_command.h"
#endif
#if AMBRELLE_HAVE_QUEUE
#include "queue/serve_backend.h"
#include "queue/worker_command.h"
#endif

namespace ambrelle {
namespace {

// Options that change settings for one run, never saved.
struct Overrides {
  int threads = -1;
  int timeout = -1;
  bool group = false;
  bool no_group = false;
  int group_size = -1;
  std::string dns;
  int smtp_port = -1;
  std::vector<std::string> sets;
  bool classic_dialogue = false;
  // Time limits of the dialogue's steps in seconds; -1: the library's.
  int connect_timeout = -1;
  int greeting_timeout = -1;
  int command_timeout = -1;
  bool no_catch_all_probe = false;
  int retry_after = 300;  // seconds
  int retries = 1;
};

void AddOverrides(CLI::App* cmd, Overrides* o) {
  cmd->add_option("--threads", o->threads, Text(kTxtOptThreads))->check(CLI::Range(1, 1000));
  cmd->add_option("--timeout", o->timeout, Text(kTxtOptTimeout))->check(CLI::Range(0, 100000));
  auto* group = cmd->add_flag("--group", o->group, Text(kTxtOptGroup));
  auto* no_group = cmd->add_flag("--no-group", o->no_group, Text(kTxtOptNoGroup));
  group->excludes(no_group);
  cmd->add_option("--group-size", o->group_size, Text(kTxtOptGroupSize))->check(CLI::Range(1, 101));
  cmd->add_option("--dns", o->dns, Text(kTxtOptDns));
  cmd->add_option("--smtp-port", o->smtp_port, Text(kTxtOptSmtpPort))->check(CLI::Range(1, 65535));
  cmd->add_option("--set", o->sets, Text(kTxtOptSet));
  cmd->add_flag("--classic-dialogue", o->classic_dialogue, Text(kTxtOptClassicDialogue));
  cmd->add_option("--connect-timeout", o->connect_timeout, Text(kTxtOptConnectTimeout))
      ->check(CLI::Range(1, 3600));
  cmd->add_option("--greeting-timeout", o->greeting_timeout, Text(kTxtOptGreetingTimeout))
      ->check(CLI::Range(1, 3600));
  cmd->add_option("--command-timeout", o->command_timeout, Text(kTxtOptCommandTimeout))
      ->check(CLI::Range(1, 3600));
  cmd->add_flag("--no-catch-all-probe", o->no_catch_all_probe, Text(kTxtOptNoCatchAllProbe));
  cmd->add_option("--retry-after", o->retry_after, Text(kTxtOptRetryAfter))->check(CLI::Range(0, 86400));
  cmd->add_option("--retries", o->retries, Text(kTxtOptRetries))->check(CLI::Range(0, 10));
}

// Applies the overrides to the library's settings in memory. Returns an exit
// code, kExitOk when every value was accepted.
int ApplyOverrides(const Overrides& o, RunOptions* run) {
  CM_settings* s = control.GetSettingsPtr();
  std::string error;
  for (const std::string& item : o.sets) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrBadSetOption, {item}).c_str());
      return kExitUsage;
    }
    if (!ApplySetting(s, item.substr(0, eq), item.substr(eq + 1), &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (o.threads > 0) s->Threads = o.threads;
  if (o.timeout >= 0) s->Timeout = o.timeout;
  if (o.group) s->MultipleCheck = 1;
  if (o.no_group) s->MultipleCheck = 0;
  if (o.group_size > 0) s->MultipleEmails = o.group_size;
  if (!o.dns.empty()) {
    size_t comma = o.dns.find(',');
    std::string primary = o.dns.substr(0, comma);
    std::string secondary = comma == std::string::npos ? "" : o.dns.substr(comma + 1);
    std::string host;
    int port = 0;
    bool ports_ok = SplitServer(primary, 53, &host, &port) && (secondary.empty() || SplitServer(secondary, 53, &host, &port));
    if (primary.empty() || !ports_ok || !ApplySetting(s, "PrimaryDNS", primary, &error) ||
        !ApplySetting(s, "SecondaryDNS", secondary, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrBadOptionValue, {"--dns", o.dns}).c_str());
      return kExitUsage;
    }
  }
  if (o.smtp_port > 0) SetDefaultSmtpPort(o.smtp_port);
  if (o.classic_dialogue) {
    SetExtendedSmtpDialogue(0);
    SetSmtpSessionReuse(0, 0);
  }
  // A limit not given keeps the library's (SetSmtpTimeouts refuses -1000).
  SetSmtpTimeouts(o.connect_timeout * 1000, o.greeting_timeout * 1000, o.command_timeout * 1000);
  // The verdict features this host turns on (library hosts choose their own).
  unsigned features = ORB_STRICT_LOCAL_PARTS | ORB_READ_ENHANCED_CODES;
  if (!o.no_catch_all_probe) features |= ORB_CATCH_ALL_PROBE;
  SetVerdictFeatures(features);
  SetCatchAllLifetime(0);  // a catch-all answer holds for the whole run
  run->retry_after_ms = static_cast<long>(o.retry_after) * 1000;
  run->retries = o.retries;
  run->threads = s->Threads > 0 ? s->Threads : 1;
  run->timeout_ms = s->Timeout > 0 ? static_cast<int64_t>(s->Timeout) * 60000 : 0;
  run->grouping = s->MultipleCheck != 0;
  run->group_size = s->MultipleEmails > 0 ? s->MultipleEmails : 1;
  if (run->group_size > 101) run->group_size = 101;
  return kExitOk;
}

bool ParseFormat(const std::string& text, OutputFormat* out) {
  if (text == "csv") *out = OutputFormat::kCsv;
  else if (text == "jsonl" || text == "json") *out = OutputFormat::kJsonl;
  else if (text == "table") *out = OutputFormat::kTable;
  else return false;
  return true;
}

// The value of --lang NAME / --lang=NAME anywhere on the command line. It is
// looked for before the options are parsed, since every help text is
// already in the chosen language. Empty when not given.
std::string LanguageArgument(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--lang" && i + 1 < argc) name = argv[++i];
    else if (arg.rfind("--lang=", 0) == 0) name = arg.substr(7);
  }
  return name;
}

// Lists the languages that have a table (built in, or a file beside the
// library).
int LangList() {
  int shown = 0;
  for (int i = 0; i < GetLanguageCount(); ++i) {
    if (!IsLanguageInstalled(i)) continue;
    std::printf("%s\n", GetLanguageName(i));
    ++shown;
  }
  if (shown == 0) {
    std::fprintf(stderr, "ambrelle: %s\n", Text(kTxtErrNoLanguages).c_str());
    return kExitFailure;
  }
  return kExitOk;
}

// Bounds of one SMTP session that goes on for the groups of several domains
// of one exchanger: RCPT TO asked in it, and its age.
constexpr int kSessionRecipients = 100;
constexpr int kSessionSeconds = 60;

int Main(int argc, char** argv) {
  // EHLO, and PIPELINING where the exchanger offers it: a session costs a
  // few round trips instead of one per command, and one session serves the
  // groups of several domains of one exchanger (--classic-dialogue: off).
  SetExtendedSmtpDialogue(1);
  SetSmtpSessionReuse(kSessionRecipients, kSessionSeconds);
  // A low soft limit of open files would make sockets fail under many
  // checks at once; the hard limit is what this user may have.
  RaiseOpenFileLimit();
  const std::string language = LanguageArgument(argc, argv);
  if (!language.empty() && !SetInterfaceLanguage(language.c_str())) {
    std::fprintf(stderr, "ambrelle: %s (see: ambrelle lang list)\n",
                 Format(kTxtErrBadOptionValue, {"--lang", language}).c_str());
    return kExitUsage;
  }

  CLI::App app{Text(kTxtAppDescription), "ambrelle"};
  std::string language_option;
  app.add_option("--lang", language_option, Text(kTxtOptLang));
  // Options of the top level (--lang) may also follow the command.
  app.fallthrough(true);
  app.footer(Text(kTxtExitCodesFooter));
  app.require_subcommand(1);
  // Set before the commands are added: each takes its help flags from here.
  app.set_help_flag("-h,--help", Text(kTxtOptHelp));
  app.set_help_all_flag("--help-all", Text(kTxtOptHelpAll));

  // verify
  RunOptions verify;
  Overrides verify_overrides;
  std::string verify_format;
  auto* verify_cmd = app.add_subcommand("verify", Text(kTxtVerifyDescription));
  verify_cmd->add_option("files", verify.files, Text(kTxtOptFiles));
  verify_cmd->add_flag("--csv", verify.csv, Text(kTxtOptCsv));
  verify_cmd->add_flag("--header", verify.header, Text(kTxtOptHeader));
  verify_cmd->add_option("--per-exchanger", verify.per_exchanger, Text(kTxtOptPerExchanger))->check(CLI::Range(0, 1000));
  verify_cmd->add_option("--stop-wait", verify.stop_wait_seconds, Text(kTxtOptStopWait))->check(CLI::Range(0, 86400));
  verify_cmd->add_option("--format", verify_format, Text(kTxtOptFormat))
      ->check(CLI::IsMember({"csv", "jsonl", "json", "table"}));
  verify_cmd->add_option("-o,--output", verify.output_path, Text(kTxtOptOutput));
  verify_cmd->add_flag("--resume", verify.resume, Text(kTxtOptResume));
  verify_cmd->add_flag("--log", verify.with_log, Text(kTxtOptLog));
  verify_cmd->add_flag("-q,--quiet", verify.quiet, Text(kTxtOptQuiet));
  verify_cmd->add_option("--max-line", verify.max_line_bytes, Text(kTxtOptMaxLine))
      ->check(CLI::Range(size_t{16}, size_t{1} << 30));
  verify_cmd->add_flag("--skip-disposable", verify.skip_disposable, Text(kTxtOptSkipDisposable));
  AddOverrides(verify_cmd, &verify_overrides);
  verify_cmd->footer(Text(kTxtExitCodesFooter));

  // check
  RunOptions check;
  Overrides check_overrides;
  std::string check_format;
  auto* check_cmd = app.add_subcommand("check", Text(kTxtCheckDescription));
  check_cmd->add_option("addresses", check.direct_lines, Text(kTxtOptAddresses))->required();
  check_cmd->add_option("--format", check_format, Text(kTxtOptFormat))
      ->check(CLI::IsMember({"csv", "jsonl", "json", "table"}));
  check_cmd->add_flag("-q,--quiet", check.quiet, Text(kTxtOptQuiet));
  check_cmd->add_flag("--skip-disposable", check.skip_disposable, Text(kTxtOptSkipDisposable));
  AddOverrides(check_cmd, &check_overrides);
  check_cmd->footer(Text(kTxtExitCodesFooter));

  // config
  auto* config_cmd = app.add_subcommand("config", Text(kTxtConfigDescription));
  // `ambrelle config` alone shows every setting, as `config show` does.
  config_cmd->require_subcommand(0, 1);
  auto* show_cmd = config_cmd->add_subcommand("show", Text(kTxtConfigShowDescription));
  std::string get_name, set_name, set_value;
  auto* get_cmd = config_cmd->add_subcommand("get", Text(kTxtConfigGetDescription));
  get_cmd->add_option("name", get_name, Text(kTxtOptSettingName))->required();
  auto* set_cmd = config_cmd->add_subcommand("set", Text(kTxtConfigSetDescription));
  set_cmd->add_option("name", set_name, Text(kTxtOptSettingName))->required();
  auto* set_value_opt = set_cmd->add_option("value", set_value, Text(kTxtOptSettingValue));
  auto* reset_cmd = config_cmd->add_subcommand("reset", Text(kTxtConfigResetDescription));

  // update-dns, demo
  auto* dns_cmd = app.add_subcommand("update-dns", Text(kTxtUpdateDnsDescription));
  bool demo_log = false;
  auto* demo_cmd = app.add_subcommand("demo", Text(kTxtDemoDescription));
  demo_cmd->add_flag("--log", demo_log, Text(kTxtOptLog));

  auto* lang_cmd = app.add_subcommand("lang", Text(kTxtLangDescription));
  // `ambrelle lang` alone lists the languages.
  lang_cmd->require_subcommand(0, 1);
  auto* lang_list_cmd = lang_cmd->add_subcommand("list", Text(kTxtLangListDescription));

  // lists: `ambrelle lists` alone shows them.
  auto* lists_cmd = app.add_subcommand("lists", Text(kTxtListsDescription));
  lists_cmd->require_subcommand(0, 1);
  auto* lists_show_cmd = lists_cmd->add_subcommand("show", Text(kTxtListsShowDescription));
  std::string lists_dir;
  bool lists_force = false;
  auto* lists_update_cmd = lists_cmd->add_subcommand("update", Text(kTxtListsUpdateDescription));
  lists_update_cmd->add_option("dir", lists_dir, Text(kTxtOptListsDir))->required();
  lists_update_cmd->add_flag("--force", lists_force, Text(kTxtOptListsForce));
#if AMBRELLE_HAVE_SERVICE
  // serve
  service::ServeOptions serve;
  RunOptions serve_run;
  Overrides serve_overrides;
  int serve_max_body_mb = 32;
  bool serve_log = false;
  auto* serve_cmd = app.add_subcommand("serve", Text(kTxtServeDescription));
  serve_cmd->add_option("--listen", serve.listen, Text(kTxtOptListen));
  serve_cmd->add_flag("--no-auth", serve.no_auth, Text(kTxtOptNoAuth));
  serve_cmd->add_flag("--new-token", serve.new_token, Text(kTxtOptNewToken));
  serve_cmd->add_option("--keep-days", serve.keep_days, Text(kTxtOptKeepDays))->capture_default_str()->check(CLI::Range(0, 36500));
  serve_cmd->add_option("--stop-wait", serve.stop_wait, Text(kTxtOptServeStopWait))->capture_default_str()->check(CLI::Range(0, 3600));
  serve_cmd->add_option("--max-body", serve_max_body_mb, Text(kTxtOptMaxBody))->capture_default_str()->check(CLI::Range(1, 4096));
  serve_cmd->add_option("--max-list", serve.limits.max_list, Text(kTxtOptMaxList))->capture_default_str()
      ->check(CLI::Range(1, 10000000));
  serve_cmd->add_option("--max-jobs", serve.limits.max_jobs, Text(kTxtOptMaxJobs))->capture_default_str()->check(CLI::Range(1, 100000));
  serve_cmd->add_option("--max-checks", serve.limits.max_checks, Text(kTxtOptMaxChecks))->capture_default_str()
      ->check(CLI::Range(1, 10000));
  serve_cmd->add_flag("--log", serve_log, Text(kTxtOptLog));
  AddOverrides(serve_cmd, &serve_overrides);
  serve_cmd->footer(Text(kTxtExitCodesFooter));
#endif
#if AMBRELLE_HAVE_QUEUE
  // serve --queue --db, and worker
  queue::WorkerOptions worker;
  RunOptions worker_run;
  Overrides worker_overrides;
  for (CLI::App* cmd : {serve_cmd, static_cast<CLI::App*>(nullptr)}) {
    if (cmd == nullptr) cmd = app.add_subcommand("worker", Text(kTxtWorkerDescription));
    cmd->add_option("--queue", worker.queue, Text(kTxtOptQueue));
    cmd->add_option("--db", worker.db, Text(kTxtOptDb));
    cmd->add_option("--credentials", worker.credentials, Text(kTxtOptCredentials));
    cmd->add_option("--queue-name", worker.queue_name, Text(kTxtOptQueueName))->capture_default_str();
  }
  auto* worker_cmd = app.get_subcommand("worker");
  worker_cmd->add_option("--prefetch", worker.prefetch, Text(kTxtOptPrefetch))->check(CLI::Range(1, 10000));
  worker_cmd->add_option("--stop-wait", worker.stop_wait, Text(kTxtOptServeStopWait))->capture_default_str()
      ->check(CLI::Range(0, 3600));
  AddOverrides(worker_cmd, &worker_overrides);
  worker_cmd->footer(Text(kTxtExitCodesFooter));
#endif

  app.set_version_flag("--version", std::string("ambrelle ") + AMBRELLE_VERSION, Text(kTxtOptVersion));

  // A command that is not one: name the closest (CLI11 would only say that
  // the word was not expected).
  CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--lang") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    std::vector<CLI::App*> commands = level->get_subcommands([](CLI::App*) { return true; });
    if (commands.empty()) break;
    CLI::App* found = nullptr;
    std::vector<std::string> names;
    for (CLI::App* c : commands) {
      names.push_back(c->get_name());
      if (c->get_name() == arg) found = c;
    }
    if (found == nullptr) {
      std::string closest = ClosestName(arg, names);
      std::string all;
      for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "ambrelle: %s\n",
                   closest.empty() ? Format(kTxtErrUnknownCommand, {arg, all}).c_str()
                                   : Format(kTxtErrUnknownCommandClosest, {arg, closest}).c_str());
      return kExitUsage;
    }
    level = found;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // One line, like every other error of ambrelle.
    std::fprintf(stderr, "ambrelle: %s (see --help)\n", e.what());
    return kExitUsage;
  }

  // The settings were loaded when the library attached; a store that
  // another user controls was left alone, and the user learns why.
  WarnIfStoreRefused();

  if (verify_cmd->parsed()) {
    if (verify.resume && verify.output_path.empty()) {
      std::fprintf(stderr, "ambrelle: %s\n", Text(kTxtErrResumeNeedsOutput).c_str());
      return kExitUsage;
    }
    int code = ApplyOverrides(verify_overrides, &verify);
    if (code != kExitOk) return code;
    if (!verify_format.empty()) {
      ParseFormat(verify_format, &verify.format);
      verify.format_given = true;
    } else {
      bool terminal = verify.output_path.empty() && isatty(1);
      verify.format = terminal ? OutputFormat::kTable : OutputFormat::kCsv;
    }
    if (verify.resume && verify.format == OutputFormat::kTable) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrResumeFormat, {verify.output_path}).c_str());
      return kExitUsage;
    }
    verify.argv.assign(argv, argv + argc);
    LoadInstalledLists(verify.quiet);
    InstallInterruptHandlers();
    return RunVerification(verify);
  }
  if (check_cmd->parsed()) {
    int code = ApplyOverrides(check_overrides, &check);
    if (code != kExitOk) return code;
    check.direct_line_numbers = false;
    check.grouping = false;
    check.threads = static_cast<int>(check.direct_lines.size());
    check.with_log = true;
    check.format = OutputFormat::kTable;
    if (!check_format.empty()) {
      ParseFormat(check_format, &check.format);
      check.format_given = true;
    }
    LoadInstalledLists(check.quiet);
    InstallInterruptHandlers();
    return RunVerification(check);
  }
  if (show_cmd->parsed() || (config_cmd->parsed() && config_cmd->get_subcommands().empty())) return ConfigShow();
  if (get_cmd->parsed()) return ConfigGet(get_name);
  if (set_cmd->parsed()) return ConfigSet(set_name, set_value_opt->count() > 0 ? &set_value : nullptr);
  if (reset_cmd->parsed()) return ConfigReset();
  if (dns_cmd->parsed()) {
    CM_settings* s = control.GetSettingsPtr();
    if (s->SetDns != 0) {
      std::printf("%s\n", Text(kTxtDnsFixed).c_str());
      return kExitOk;
    }
    std::string before_primary = s->PrimaryDNS, before_secondary = s->SecondaryDNS;
    control.UpdateDNS();
    bool changed = before_primary != s->PrimaryDNS || before_secondary != s->SecondaryDNS;
    if (changed && !SaveSucceeded()) return kExitFailure;
    std::printf("%s\n", Format(changed ? kTxtDnsUpdated : kTxtDnsUnchanged, {s->PrimaryDNS, s->SecondaryDNS}).c_str());
    return kExitOk;
  }
#if AMBRELLE_HAVE_SERVICE
  if (serve_cmd->parsed()) {
    int code = ApplyOverrides(serve_overrides, &serve_run);
    if (code != kExitOk) return code;
    serve.threads = serve_run.threads;
    serve.defaults.grouping = serve_run.grouping;
    serve.defaults.group_size = serve_run.group_size;
    serve.defaults.with_log = serve_log;
    serve.limits.max_body = static_cast<size_t>(serve_max_body_mb) << 20;
#if AMBRELLE_HAVE_QUEUE
    if (!worker.queue.empty() || !worker.db.empty() || !worker.credentials.empty()) {
      std::string error;
      serve.backend = queue::MakeQueueBackend(worker.queue, worker.db, worker.credentials, worker.queue_name, &error);
      if (!serve.backend) {
        std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
        return kExitUsage;
      }
    }
#endif
    return service::RunServe(serve);
  }
#endif
#if AMBRELLE_HAVE_QUEUE
  if (worker_cmd->parsed()) {
    int code = ApplyOverrides(worker_overrides, &worker_run);
    if (code != kExitOk) return code;
    worker.threads = worker_run.threads;
    return queue::RunWorker(worker);
  }
#endif
  if (lang_list_cmd->parsed() || (lang_cmd->parsed() && lang_cmd->get_subcommands().empty())) return LangList();
  if (lists_update_cmd->parsed()) return ListsUpdate(lists_dir, lists_force);
  if (lists_show_cmd->parsed() || (lists_cmd->parsed() && lists_cmd->get_subcommands().empty())) return ListsShow();
  if (demo_cmd->parsed()) {
    InstallInterruptHandlers();
    return RunDemo(demo_log);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace ambrelle

int main(int argc, char** argv) {
  int code = ambrelle::Main(argc, argv);
  // Sessions kept for a next group that will not come: QUIT now.
  CloseIdleSmtpSessions();
  // Balances the start of the socket layer made when the library attached.
  control.UninitializeLibrary();
  std::fflush(stdout);
  return code;
}

/*
 * Shows, changes, saves and resets the settings held in the one CM_settings object that the
 * library's global control hands out. A table of member pointers, looked up by name, lets the same
 * code print, parse and store each listed field. Changes go through Store, which checks the value
 * before it writes the field in memory; ConfigSet and ConfigReset then save and ask SaveSucceeded
 * how that went. ApplySetting stops at memory and refuses secrets, which ConfigSet takes only from
 * a prompt on the terminal.
 */
#include "cli/settings_cmd.h"

#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "cli/run.h"
#include "cli/store_report.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/settings.h"
#include "orblib/setting_names.h"

namespace ambrelle {
namespace {

// Longest text the settings store keeps for a text setting.
constexpr size_t kMaxTextValue = 297;

struct Setting {
  const char* name;
  // Exactly one of `number` and `text` is non-null, and that tells ValueOf and Store which kind of
  // field they deal with. Both are member pointers, so one entry works on any CM_settings object.
  int32_t CM_settings::*number;
  char (CM_settings::*text)[CM_settings::kTextSize];
  bool secret;
};

// The settings the config command shows and changes: the library's list
// (CmdDivider, read but never written, is left out).
#define NUM(field) {#field, &CM_settings::field, nullptr, false},
#define TXT(field) {#field, nullptr, &CM_settings::field, false},
#define SECRET(field) {#field, nullptr, &CM_settings::field, true},
#define NONE(field)

// The library's list calls one of the four macros per field, so names and member pointers come
// from a single place. The order of this table is also the order in which ConfigShow prints.
const Setting kSettings[] = {ORBLIB_SETTINGS(NUM, TXT, SECRET, NONE)};

#undef NUM
#undef TXT
#undef SECRET
#undef NONE

// Numbers outside these ranges are refused: a negative Timeout would end
// every check at once, Threads or MultipleEmails of 0 would run nothing.
struct Range {
  const char* name;
  int32_t min;
  int32_t max;
};
constexpr Range kRanges[] = {
    {"Threads", 1, 1000}, {"Timeout", 0, 100000}, {"MultipleEmails", 1, 101}, {"Socks5Port", 0, 65535}};

// A setting without an entry in kRanges gets the whole int32_t range. An exact comparison is
// enough, since s.name is the table's own spelling and not what the user typed.
Range RangeOf(const Setting& s) {
  for (const Range& r : kRanges) {
    if (std::strcmp(s.name, r.name) == 0) return r;
  }
  return Range{s.name, INT32_MIN, INT32_MAX};
}

constexpr char kCmdDivider[] = "CmdDivider";

// Case does not matter: "threads" finds Threads. The result points into the static table, or is
// null for an unknown name and for CmdDivider, which callers handle themselves.
const Setting* Find(const std::string& name) {
  for (const Setting& s : kSettings)
    if (strcasecmp(s.name, name.c_str()) == 0) return &s;
  return nullptr;
}

CM_settings* Global() { return control.GetSettingsPtr(); }

std::string ValueOf(const CM_settings& settings, const Setting& s) {
  // This test has to come first: a secret is also a text field and would otherwise be printed by
  // the last line.
  if (s.secret) return Text((settings.*s.text)[0] != '\0' ? kTxtSecretSet : kTxtSecretNotSet);
  if (s.number != nullptr) return std::to_string(settings.*s.number);
  return settings.*s.text;
}

bool ParseNumber(const std::string& text, int32_t* out) {
  // strtoll turns an empty string into 0 with `end` at the terminator, so the checks below would
  // take it for a valid 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // "10x" fails because `end` stops at the x; 3000000000 fits a long long but is above INT32_MAX,
  // so it is refused, not wrapped.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// On failure `error` is filled and `target` is left as it was, since each check comes before the
// write. With Threads, "0" parses but is below the minimum of 1 and is refused.
bool Store(CM_settings* target, const Setting& s, const std::string& value, std::string* error) {
  if (s.number != nullptr) {
    int32_t n;
    const Range range = RangeOf(s);
    if (!ParseNumber(value, &n) || n < range.min || n > range.max) {
      *error = Format(kTxtErrBadSettingValue, {value, s.name});
      return false;
    }
    target->*s.number = n;
    return true;
  }
  if (value.size() > kMaxTextValue || value.find_first_of("\r\n") != std::string::npos) {
    *error = Format(kTxtErrBadSettingValue, {value.substr(0, 40), s.name});
    return false;
  }
  char* field = target->*s.text;
  std::memcpy(field, value.data(), value.size());
  field[value.size()] = '\0';
  return true;
}

enum class SecretRead { kRead, kNoTerminal, kInterrupted };

// A handler may portably write only an object of this kind or a lock-free atomic; volatile makes
// the read loop look at it afresh each time.
volatile sig_atomic_t prompt_signal = 0;
void OnPromptSignal(int sig) { prompt_signal = sig; }

// While the prompt runs with echo off, the signals that end a process from
// the terminal (Ctrl-C, Ctrl-\, a hang-up, kill) only interrupt the read,
// so that echo is always turned back on; the old handlers return after.
class PromptSignals {
 public:
  PromptSignals() {
    // The variable outlives a prompt, so a signal from an earlier one would otherwise count as an
    // interruption of this one.
    prompt_signal = 0;
    struct sigaction action {};
    action.sa_handler = OnPromptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read returns with EINTR
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &action, &saved_[i]);
  }
  ~PromptSignals() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount];
};

// Reads one line from the terminal with echo off.
SecretRead ReadSecret(const std::string& prompt, std::string* out) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return SecretRead::kNoTerminal;
  termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return SecretRead::kNoTerminal;
  }
  // Installed before echo goes off and destroyed on return, after echo is back, so these signals
  // cannot end the process in between.
  PromptSignals signals;
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // ECHONL still echoes the newline of Enter, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  // TCSAFLUSH also drops input typed before the prompt, so it cannot become part of the secret.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  ssize_t ignored = write(fd, prompt.data(), prompt.size());
  out->clear();
  char c;
  SecretRead result = SecretRead::kNoTerminal;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    // An EINTR without a recorded signal came from some other handler, so the read is simply tried
    // again.
    if (n < 0 && errno == EINTR && prompt_signal == 0) continue;
    // End of input and read errors end here too and leave the result at kNoTerminal.
    if (n != 1) {
      if (prompt_signal != 0) result = SecretRead::kInterrupted;
      break;
    }
    if (c == '\n' || c == '\r') {
      result = SecretRead::kRead;
      break;
    }
    // Longer input is read to its end but not kept. The cap lies far above kMaxTextValue, so Store
    // refuses such a line instead of saving a shortened one.
    if (out->size() < 4096) *out += c;
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  if (result == SecretRead::kInterrupted) ignored = write(fd, "\n", 1);  // the echo of Enter never came
  (void)ignored;
  close(fd);
  // Overwrites what was typed before the prompt broke off; the string keeps its length, so callers
  // must go by the result and not by `out`.
  if (result != SecretRead::kRead) std::fill(out->begin(), out->end(), '\0');
  return result;
}

}  // namespace

bool ApplySetting(CM_settings* target, const std::string& name, const std::string& value,
                  std::string* error) {
  const Setting* s = Find(name);
  if (s == nullptr) {
    *error = strcasecmp(name.c_str(), kCmdDivider) == 0 ? Format(kTxtErrSettingReadOnly, {kCmdDivider})
                                                         : Format(kTxtErrUnknownSetting, {name});
    return false;
  }
  if (s->secret) {
    // Never from the command line: it would be visible to every process.
    *error = Text(kTxtErrSettingSecret);
    return false;
  }
  return Store(target, *s, value, error);
}

int ConfigShow() {
  CM_settings* settings = Global();
  for (const Setting& s : kSettings) std::printf("%s = %s\n", s.name, ValueOf(*settings, s).c_str());
  std::printf("%s = %s\n", kCmdDivider, settings->CmdDivider);
  return kExitOk;
}

int ConfigGet(const std::string& name) {
  CM_settings* settings = Global();
  if (strcasecmp(name.c_str(), kCmdDivider) == 0) {
    std::printf("%s\n", settings->CmdDivider);
    return kExitOk;
  }
  const Setting* s = Find(name);
  if (s == nullptr) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrUnknownSetting, {name}).c_str());
    return kExitUsage;
  }
  std::printf("%s\n", ValueOf(*settings, *s).c_str());
  return kExitOk;
}

int ConfigSet(const std::string& name, const std::string* value) {
  const Setting* s = Find(name);
  std::string error;
  if (s == nullptr) {
    // Called only for its error text: the name is unknown here, so it returns before changing
    // anything, and it tells the read-only CmdDivider from a name that does not exist.
    ApplySetting(Global(), name, "", &error);
    std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
    return kExitUsage;
  }
  std::string secret;
  if (s->secret) {
    // The password never travels on the command line (where every process
    // of the machine can read it) and is never echoed.
    if (value != nullptr) {
      std::fprintf(stderr, "ambrelle: %s\n", Text(kTxtErrSettingSecret).c_str());
      return kExitUsage;
    }
    const SecretRead read = ReadSecret(Format(kTxtPasswordPrompt, {s->name}), &secret);
    if (read == SecretRead::kInterrupted) return kExitInterrupted;
    if (read != SecretRead::kRead) {
      std::fprintf(stderr, "ambrelle: %s\n", Text(kTxtErrNoTerminal).c_str());
      return kExitFailure;
    }
    // From here on both kinds of setting take the same path; `secret` lives until the function
    // returns, so the pointer stays valid.
    value = &secret;
  } else if (value == nullptr) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrBadSettingValue, {"", s->name}).c_str());
    return kExitUsage;
  }
  CM_settings* settings = Global();
  if (!Store(settings, *s, *value, &error)) {
    std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
    return kExitUsage;
  }
  settings->SaveConfig();
  // Asks about the latest save, so it must directly follow SaveConfig. When the save failed, the
  // reason is already on stderr, and the new value stays in memory.
  if (!SaveSucceeded()) return kExitFailure;
  std::printf("%s\n", Format(kTxtSettingSaved, {s->name}).c_str());
  return kExitOk;
}

int ConfigReset() {
  CM_settings defaults;
  CM_settings* settings = Global();
  settings->CopyFrom(&defaults);
  settings->SaveConfig();
  if (!SaveSucceeded()) return kExitFailure;
  std::printf("%s\n", Text(kTxtSettingsReset).c_str());
  return kExitOk;
}

}  // namespace ambrelle

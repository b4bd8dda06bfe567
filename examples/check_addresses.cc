// A complete, small host of liborblib: checks the addresses given on the
// command line, a group per domain, and prints result, comment and log.
//
//   check_addresses [--dns HOST[:PORT]] [--smtp-port N] [--log] ADDRESS...
//
// It uses nothing but the installed headers and library.
#include <orblib/control.h>
#include <orblib/email_verify.h>
#include <orblib/extensions.h>
#include <orblib/settings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The library's texts are in its interface language's code page; the
// terminal wants UTF-8.
std::string Utf8(const char* text) {
  if (text == nullptr) return "";
  std::string out(std::strlen(text) * 3 + 1, '\0');
  out.resize(static_cast<size_t>(InterfaceTextToUtf8(text, out.data(), static_cast<int>(out.size()))));
  return out;
}

int main(int argc, char** argv) {
  CM_settings* settings = control.GetSettingsPtr();
  bool show_log = false;
  std::vector<std::unique_ptr<CEmailVerify>> addresses;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dns" && i + 1 < argc) {
      // Settings are plain fields; change them only while no check runs.
      std::snprintf(settings->PrimaryDNS, sizeof settings->PrimaryDNS, "%s", argv[++i]);
      settings->SecondaryDNS[0] = '\0';
    } else if (arg == "--smtp-port" && i + 1 < argc) {
      SetDefaultSmtpPort(std::atoi(argv[++i]));
    } else if (arg == "--log") {
      show_log = true;
    } else {
      auto address = std::make_unique<CEmailVerify>();
      address->SetEmail(argv[i], "", "", static_cast<int>(addresses.size()));
      addresses.push_back(std::move(address));
    }
  }
  if (addresses.empty()) {
    std::fprintf(stderr, "usage: %s [--dns HOST[:PORT]] [--smtp-port N] [--log] ADDRESS...\n", argv[0]);
    return 2;
  }

  // One check per domain: the first address is the master, the others share
  // its SMTP session.
  std::map<std::string, std::vector<CEmailVerify*>> by_domain;
  for (auto& address : addresses) {
    if (address->IsReadyToCheck()) by_domain[address->GetDomain()].push_back(address.get());
  }
  for (auto& [domain, group] : by_domain) {
    std::vector<void*> others;
    for (size_t i = 1; i < group.size(); ++i) others.push_back(group[i]->GetCMEmailPtr());
    group[0]->CheckBulkEmail(static_cast<int>(others.size()), others.data());
  }

  // The library never calls back: poll until every record holds a result.
  for (bool all_done = false; !all_done;) {
    all_done = true;
    for (auto& address : addresses) all_done = address->IsComplete() && all_done;
    if (!all_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  for (auto& address : addresses) {
    std::printf("%s\t%s\t%s\n", address->GetEmail() ? address->GetEmail() : "",
                Utf8(address->GetResultString()).c_str(), Utf8(address->GetCommentString()).c_str());
    if (show_log && address->GetLogString()) std::printf("%s\n", Utf8(address->GetLogString()).c_str());
  }
  control.UninitializeLibrary();
  return 0;
}

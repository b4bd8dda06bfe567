// Shared pieces of the engine and check-lifecycle tests: settings reset for
// every test, a scripted DNS server answering MX queries with loopback
// exchangers, a scripted SMTP server on 127.0.0.1 reached as the default SMTP
// port, and waits with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/verify_email.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/email.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "platform/format.h"
#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted_dns/scripted_dns_server.h"
#include "sim/scripted_smtp/smtp_script.h"

namespace check_test {

// Catalogue message `id` as the library loads it.
inline std::string Message(uint32_t id) {
  char text[1000] = "";
  LoadMessage(id, text, sizeof text);
  return text;
}

// Catalogue message `id` filled in with `arg` (its %s or %i).
inline std::string Formatted(uint32_t id, const char* arg) {
  char line[1000];
  platform::FormatText(line, sizeof line, Message(id).c_str(), arg);
  return line;
}
inline std::string Formatted(uint32_t id, int arg) {
  char line[1000];
  platform::FormatText(line, sizeof line, Message(id).c_str(), arg);
  return line;
}

inline void SetText(char* field, const std::string& text) {
  std::snprintf(field, CM_settings::kTextSize, "%s", text.c_str());
}

// Polls `done` until it holds or `timeout_ms` of real time pass.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lines split at CR LF (the last, empty piece dropped).
inline std::vector<std::string> LogLines(const char* log) {
  std::vector<std::string> lines;
  if (log == nullptr) return lines;
  std::string text = log;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A relay that greets and accepts HELO and MAIL FROM; the test adds the
// steps of the questions.
inline sim::Script SessionOpened() {
  return sim::Script()
      .Send(sim::smtp::Line("220 mx ready"))
      .Then(sim::smtp::ExpectCommand("HELO "))
      .Send(sim::smtp::Line("250 mx"))
      .Then(sim::smtp::ExpectCommand("MAIL FROM:"))
      .Send(sim::smtp::Line("250 Ok"));
}

// A relay that greets, refuses HELO with "501 go away" and waits for the
// client to go.
inline sim::Script HeloRefused() {
  return sim::Script()
      .Send(sim::smtp::Line("220 mx ready"))
      .Then(sim::smtp::ExpectCommand("HELO "))
      .Send(sim::smtp::Line("501 go away"))
      .Then(sim::smtp::WaitClientClose());
}

class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    settings = CM_settings();
    SetText(settings.YourEmail, "verifier@client.test");
    SetText(settings.YourDomain, "client.test");
    settings.DetectDomain = 1;
    settings.PrimaryDNS[0] = '\0';
    settings.SecondaryDNS[0] = '\0';
    settings.DontUseCache = 1;  // every test asks its own DNS server
    settings.DirectDelivery = 0;
    settings.Timeout = 0;
    settings.LogsOff = 0;
    settings.OnlyOneSmtp = 0;
    settings.DoRset = 1;
    settings.UseVrfy = 0;
    settings.UseSocks5 = 0;
    settings.CmdDivider[0] = '\0';
    GetSmtpTimeouts(&saved_limits_[0], &saved_limits_[1], &saved_limits_[2]);
  }

  void TearDown() override {
    SetSmtpTimeouts(saved_limits_[0], saved_limits_[1], saved_limits_[2]);
    // Every worker of the test has left and freed its engine.
    EXPECT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }))
        << VerifyEmail::LiveCount() << " engines still alive";
    smtp.Stop();
    dns.reset();
    settings = saved_;
    SetDefaultSmtpPort(25);
  }

  // A DNS server answering every query with these MX records.
  void ServeMx(std::vector<std::pair<uint16_t, std::string>> mx) {
    ServeDns(scripted_dns::MxScript(std::move(mx)));
  }
  void ServeDns(scripted_dns::Script script) {
    dns = std::make_unique<scripted_dns::ScriptedDnsServer>(std::move(script));
    ASSERT_TRUE(dns->ok());
    SetText(settings.PrimaryDNS, dns->spec());
  }
  // The SMTP server on 127.0.0.1; every relay without a port reaches it
  // (127.0.0.2 and 127.0.0.3 on the same port refuse the connection).
  void ServeSmtp(sim::Script script) {
    smtp.AddScript(std::move(script));
    ASSERT_TRUE(smtp.Start("127.0.0.1"));
    SetDefaultSmtpPort(smtp.port());
  }
  void ServeMailboxes(std::map<std::string, std::string> mailboxes) {
    sim::smtp::MailServerOptions options;
    options.mailboxes = std::move(mailboxes);
    ServeSmtp(sim::smtp::MailServer(options));
  }
  // The command lines SMTP connection i received, once it has finished.
  std::string Commands(int i = 0) {
    EXPECT_TRUE(smtp.WaitForFinished(i + 1));
    return smtp.vars(i)["commands"];
  }

  std::unique_ptr<scripted_dns::ScriptedDnsServer> dns;
  sim::TcpScriptServer smtp;

 private:
  CM_settings saved_;
  int saved_limits_[3] = {0, 0, 0};
};

}  // namespace check_test

// Shared pieces of the SMTP tests: a log that collects the client's lines,
// and a fixture that resets the settings the dialogue reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted_smtp/smtp_script.h"
#include "smtp/smtp_client.h"

namespace smtp_test {

// The lines an SMTPClient logs, in order, with the code of each.
class LogSink {
 public:
  static void Callback(void* user, int32_t code, const char* text) {
    static_cast<LogSink*>(user)->Add(code, text);
  }
  void Add(int32_t code, const char* text) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
    codes_.push_back(code);
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<int32_t> codes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_;
  }
  // Waits until some line equals `text`; false after `timeout_ms`.
  bool WaitFor(const std::string& text, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& line : lines_) {
        if (line == text) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int32_t> codes_;
};

// Catalogue message `id` as the library loads it.
inline std::string Message(uint32_t id) {
  char text[500] = "";
  LoadMessage(id, text, sizeof text);
  return text;
}

// Resets every setting the SMTP client reads to the built-in defaults, with
// the greeting domain taken from the caller (DetectDomain on), so that no
// test depends on the machine's name or reverse DNS.
class SmtpTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    settings = CM_settings();
    settings.DetectDomain = 1;
    settings.UseSocks5 = 0;
    settings.UseVrfy = 0;
    settings.DoRset = 1;
    settings.CmdDivider[0] = '\0';
    // A client that waits for a reply that never comes (a fault in the
    // reader) is stopped, so the test fails instead of hanging.
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(watch_mu_);
      if (!watch_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return test_over_; })) {
        client.Abort();
        ADD_FAILURE() << "the test took too long: its client was stopped";
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(watch_mu_);
      test_over_ = true;
    }
    watch_cv_.notify_all();
    watchdog_.join();
    settings = saved_;
    SetDefaultSmtpPort(25);
  }

  // Starts `server` with `script` for every connection and points `client`
  // at it.
  void Serve(sim::Script script) {
    server.AddScript(std::move(script));
    ASSERT_TRUE(server.Start());
    client.SetTarget(server.spec().c_str(), &LogSink::Callback, &log);
  }
  // The command lines connection 0 received, once it has finished.
  std::string Commands() {
    EXPECT_TRUE(server.WaitForFinished(1));
    return server.vars(0)["commands"];
  }
  int Start(const char* sender = "verifier@client.test") {
    return client.StartSession(sender, "client.test", comment, sizeof comment);
  }

  sim::TcpScriptServer server;
  SMTPClient client;
  LogSink log;
  char comment[620] = "";

 private:
  CM_settings saved_;
  std::thread watchdog_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool test_over_ = false;
};

}  // namespace smtp_test

#include "service/serve_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "cli/lists_cmd.h"
#include "cli/run.h"
#include "orblib/control.h"
#include "orblib/settings.h"
#include "service/access_token.h"
#include "service/check_pool.h"
#include "service/local_job_runner.h"
#include "service/service_paths.h"
#include "service/sqlite_job_store.h"

namespace ambrelle::service {
namespace {

constexpr const char* kTokenFile = "service-token";

void Fail(const std::string& message) { std::fprintf(stderr, "ambrelle: %s\n", message.c_str()); }

void RemoveOldJobs(JobStore* store, int keep_days) {
  if (keep_days <= 0) return;
  store->RemoveFinishedBefore(static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(keep_days) * 86400);
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.find(':') != std::string::npos && (h.front() != '[' || h.back() != ']')) return false;
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p < 0 || p > 65535) return false;
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

int RunServe(const ServeOptions& options) {
  std::string error;
  std::string token_dir = SettingsDirectory();
  AccessToken token(token_dir + "/" + kTokenFile);
  if (options.new_token) {
    if (!MakeDirectories(token_dir, &error) || !token.Renew(&error)) {
      Fail(error);
      return kExitFailure;
    }
    std::printf("%s\n", token.token().c_str());
    std::fprintf(stderr, "ambrelle: new access token saved in %s; a running service takes it within a second\n",
                 token.path().c_str());
    return kExitOk;
  }

  ServiceConfig config;
  if (!ParseListen(options.listen, &config.host, &config.port)) {
    Fail("bad value \"" + options.listen + "\" for --listen (ADDRESS:PORT)");
    return kExitUsage;
  }
  if (options.no_auth && !IsLoopbackHost(config.host)) {
    Fail("--no-auth is only allowed when listening on loopback (127.0.0.1, ::1)");
    return kExitUsage;
  }
  if (!options.no_auth) {
    bool made = false;
    if (!MakeDirectories(token_dir, &error) || !token.Load(&made, &error)) {
      Fail(error);
      return kExitFailure;
    }
    if (made) {
      // Shown this once, to a person at a terminal; it stays in the file for
      // the applications. A service started by systemd or with its output
      // redirected would write the secret into a journal or a log file, so
      // there only the file is named.
      if (isatty(STDOUT_FILENO)) {
        std::printf("access token (saved in %s):\n%s\n", token.path().c_str(), token.token().c_str());
      } else {
        std::printf("access token made and saved in %s (readable only by this user)\n", token.path().c_str());
      }
      std::fflush(stdout);
    }
    config.token = &token;
  }

  std::unique_ptr<JobStore> store;
  std::string where;
  if (options.backend) {
    store = options.backend->OpenStore(&where, &error);
  } else {
    std::string data_dir = DataDirectory();
    where = data_dir + "/jobs.sqlite";
    if (MakeDirectories(data_dir, &error)) store = SqliteJobStore::Open(where, &error);
  }
  if (!store) {
    Fail(error);
    return kExitFailure;
  }
  RemoveOldJobs(store.get(), options.keep_days);
  // The address quality lists installed with `ambrelle lists update`.
  LoadInstalledLists(false);

  // Signals are taken by this thread alone (sigtimedwait below); every
  // thread made from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config.limits = options.limits;
  config.defaults = options.defaults;
  CheckPool pool(options.threads);
  LocalJobRunner local(store.get(), &pool);
  std::unique_ptr<JobRunner> remote = options.backend ? options.backend->MakeRunner(store.get(), &local) : nullptr;
  JobRunner& runner = remote ? *remote : local;
  HttpApi api(config, store.get(), &runner);
  if (!api.Bind(&error)) {
    Fail(error);
    return kExitFailure;
  }
  std::vector<std::string> unfinished = store->UnfinishedJobs();
  for (const std::string& id : unfinished) runner.StartJob(id);
  std::thread server([&api] { api.Serve(); });
  std::string shown_host = config.host.find(':') != std::string::npos && config.host.front() != '['
                               ? "[" + config.host + "]"
                               : config.host;
  std::fprintf(stderr, "ambrelle: serving on http://%s:%d/ (%s; jobs in %s, %zu continued)\n",
               shown_host.c_str(), api.port(), options.no_auth ? "no authentication" : "bearer token",
               where.c_str(), unfinished.size());

  time_t last_cleanup = std::time(nullptr);
  for (;;) {
    struct timespec tick {1, 0};
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (std::time(nullptr) - last_cleanup >= 3600) {
      RemoveOldJobs(store.get(), options.keep_days);
      last_cleanup = std::time(nullptr);
    }
  }

  std::fprintf(stderr, "ambrelle: stopping (running checks may take up to %d s; a second signal stops at once)\n",
               options.stop_wait);
  api.BeginStopping();
  std::thread stopper([&] { runner.SoftStop(std::chrono::seconds(options.stop_wait)); });
  // A second signal while the checks wind down: what is stored stays stored.
  std::atomic<bool> stopped{false};
  std::thread watcher([&] {
    while (!stopped.load()) {
      struct timespec tick {0, 100000000};
      int sig = sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) _exit(kExitInterrupted);
    }
  });
  stopper.join();
  stopped = true;
  watcher.join();
  api.Stop();
  server.join();
  std::fprintf(stderr, "ambrelle: stopped\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // Every row is committed to the database (write-ahead log). Workers of
  // checks that were stopped may still be winding down; the library waits
  // for them at exit before its own global objects go.
  return kExitOk;
}

}  // namespace ambrelle::service

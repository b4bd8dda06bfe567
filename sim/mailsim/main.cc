// mailsim: serves a simulated mail world on loopback until SIGINT or
// SIGTERM (or, with --dump-world or --sample, prints it and exits). Prints
// one line when ready:
//   mailsim: dns=127.0.0.1:5353 smtp-port=25 domains=12 exchangers=13
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "sim/world/demo_world.h"
#include "sim/world/mail_world.h"
#include "sim/world/verdict.h"
#include "sim/world/world_generate.h"
#include "sim/world/world_json.h"

namespace {

bool SplitEndpoint(const std::string& text, std::string* address, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *address = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  // Digits only and at most five of them, so stoi can neither throw nor overflow; 99999 gets
  // through here and is refused by the range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(p);
  return *port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A simulated mail world on loopback: an authoritative DNS server and SMTP exchangers"};
  std::string world_file, dns = "127.0.0.1:5353", smtp_port = "auto", mix;
  // 0 means the option was not given, which the lower bound of 1 on `--generate` keeps
  // unambiguous. `--sample` works the same way.
  uint32_t generate = 0;
  mailsim::GenerateOptions gen;
  bool demo = false, dump = false;
  size_t sample = 0;
  uint64_t sample_seed = 1;
  int threads = 2;

  auto* world_opt =
      app.add_option("--world", world_file, "world description (JSON)")->check(CLI::ExistingFile);
  auto* gen_opt = app.add_option("--generate", generate, "generate a world of N domains")
                      ->check(CLI::Range(1u, 200000u));
  auto* demo_opt = app.add_flag("--demo", demo, "serve the built-in demo world");
  // At most one source of the world can be named; that at least one is named is checked after
  // parsing.
  world_opt->excludes(gen_opt)->excludes(demo_opt);
  gen_opt->excludes(demo_opt);
  app.add_option("--mailboxes", gen.mailboxes, "mailboxes per generated domain")
      ->check(CLI::Range(0u, 100000u));
  app.add_option("--seed", gen.seed, "seed of the generated world");
  app.add_option("--mix", mix, "behaviour weights, e.g. mailboxes=60,catch_all=10,silent=1");
  app.add_option("--latency-ms", gen.latency_ms, "delay before every SMTP reply (generated world)");
  app.add_option("--dns-latency-ms", gen.dns_latency_ms,
                 "delay before every DNS answer (generated world)");
  // A flag can only switch something on, so the negative is collected here and turned into
  // `gen.pipelining` later.
  bool no_pipelining = false;
  app.add_flag("--no-pipelining", no_pipelining,
               "exchangers do not list PIPELINING and answer one command at a time (generated "
               "world)");
  app.add_option("--dns", dns, "DNS address:port (port 0: a free one)")->capture_default_str();
  app.add_option("--smtp-port", smtp_port,
                 "SMTP port of every exchanger: a number, 0 for a free one, or auto (25 as root, "
                 "else free)")
      ->capture_default_str();
  app.add_option("--threads", threads, "SMTP threads")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_flag("--dump-world", dump, "print the world as JSON and exit");
  app.add_option("--sample", sample,
                 "print N addresses of the world with the verdict each should get (address TAB "
                 "verdict) and exit")
      ->check(CLI::Range(size_t{1}, size_t{100000000}));
  app.add_option("--sample-seed", sample_seed, "seed of --sample");
  // Returns from main by itself on a parse error and after `--help`.
  CLI11_PARSE(app, argc, argv);

  // Exit codes from here on: 2 for arguments that make no sense, 1 when the world cannot be
  // loaded, built, served or printed.
  mailsim::WorldSpec spec;
  std::string error;
  if (!world_file.empty()) {
    if (!mailsim::LoadWorldFile(world_file, &spec, &error)) {
      std::cerr << "mailsim: " << error << "\n";
      return 1;
    }
  } else if (generate > 0) {
    // The options in `gen`, and `--mix`, take effect in this branch alone; with `--world` or
    // `--demo` they are accepted and ignored.
    gen.domains = generate;
    gen.pipelining = !no_pipelining;
    if (!mix.empty() && !mailsim::ParseMix(mix, &gen.mix, &error)) {
      std::cerr << "mailsim: --mix: " << error << "\n";
      return 2;
    }
    spec = mailsim::GenerateWorld(gen);
  } else if (demo) {
    spec = mailsim::BuiltinDemoWorld().spec;
  } else {
    std::cerr << "mailsim: one of --world, --generate or --demo is needed (see --help)\n";
    return 2;
  }
  // Comes before sampling, so with both flags only the JSON is printed. Neither mode looks at
  // `--dns` or `--smtp-port`, and neither opens a socket here.
  if (dump) {
    std::cout << mailsim::WorldToJson(spec);
    return 0;
  }
  if (sample > 0) {
    auto world = mailsim::World::Build(spec, &error);
    if (!world) {
      std::cerr << "mailsim: bad world: " << error << "\n";
      return 1;
    }
    for (const auto& a : mailsim::SampleAddresses(*world, sample, sample_seed)) {
      std::cout << a.address << '\t' << mailsim::VerdictName(a.expected.verdict) << '\n';
    }
    // The flush brings out a failed write, such as a full disk, and turns it into exit code 1.
    return std::cout.flush() ? 0 : 1;
  }

  mailsim::ServerOptions options;
  if (!SplitEndpoint(dns, &options.dns_address, &options.dns_port)) {
    std::cerr << "mailsim: --dns wants ADDRESS:PORT, not " << dns << "\n";
    return 2;
  }
  // The order of the tests matters: stoi is reached only with one to five digits. "70000" passes
  // the length test and fails the range, and an empty value is refused before it could make stoi
  // throw.
  if (smtp_port == "auto") {
    options.smtp_port = mailsim::kSmtpPortAuto;
  } else if (!smtp_port.empty() && smtp_port.size() <= 5 &&
             smtp_port.find_first_not_of("0123456789") == std::string::npos &&
             std::stoi(smtp_port) <= 65535) {
    options.smtp_port = std::stoi(smtp_port);
  } else {
    std::cerr << "mailsim: --smtp-port wants a port number, 0 or auto, not " << smtp_port << "\n";
    return 2;
  }
  options.smtp_threads = threads;

  // The server threads inherit this mask, so the signals reach sigwait only.
  sigset_t signals;
  // Must stay ahead of Start, because a thread takes its mask from its creator. A signal that
  // arrives during Start stays pending and is picked up by sigwait.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mailsim::MailWorld world;
  if (!world.Start(spec, options, &error)) {
    std::cerr << "mailsim: " << error << "\n";
    return 1;
  }
  // The endpoint and port are asked of the running world and not copied from the options, where
  // they may be 0 or auto.
  std::printf("mailsim: dns=%s smtp-port=%u domains=%zu exchangers=%zu\n",
              world.dns_endpoint().c_str(), world.smtp_port(), world.world()->spec().domains.size(),
              world.world()->exchangers().size());
  // Into a pipe stdout is fully buffered, and the program is about to block: without the flush a
  // parent waiting for this line would not see it.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  // The counters are read after the stop, and the summary goes to stderr so that stdout keeps just
  // the ready line.
  world.Stop();
  mailsim::CounterSnapshot c = world.counters();
  std::fprintf(stderr, "mailsim: stopped; %llu sessions, %llu replies, %llu DNS queries\n",
               static_cast<unsigned long long>(c.sessions),
               static_cast<unsigned long long>(c.replies),
               static_cast<unsigned long long>(c.dns_queries));
  return 0;
}

// Bulk harness: drives liborblib as a host does (one CEmailVerify per
// address, CheckBulkEmail groups of one domain, polling IsComplete, reading
// the results) against a generated mailsim world with a set latency per
// SMTP reply and per DNS answer, and sets the throughput beside the limit
// that latency alone imposes.
//
// The world runs in a child process, so that the CPU time, instructions and
// memory measured here are the library's (and this host loop's) alone.
//
//   orblib_bulk --addresses 10000 --domains 1000 --concurrency 100
//               [--group 10] [--grouping on|off] [--cache on|off]
//               [--latency-ms 20] [--dns-latency-ms 20] [--markdown]
//
// See bench/README.md for the ideal's formula and the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orblib/control.h"
#include "orblib/email_verify.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "sim/world/mail_world.h"
#include "sim/world/world_generate.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint32_t addresses = 10000;
  uint32_t domains = 1000;
  uint32_t mailboxes = 100;
  int concurrency = 100;
  int group = 10;  // addresses per session when grouping
  bool grouping = true;
  bool cache = true;
  uint32_t latency_ms = 20;
  uint32_t dns_latency_ms = 20;
  int missing_every = 10;  // every n-th address names a mailbox that does not exist
  int smtp_threads = 4;
  int probes = 4;  // raw connections timing the world's replies during the run
  uint64_t seed = 1;
  bool markdown = false;
  std::string label;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "orblib_bulk: %s\n"
               "usage: orblib_bulk [--addresses N] [--domains D] [--mailboxes M] [--concurrency C]\n"
               "                   [--group G] [--grouping on|off] [--cache on|off] [--latency-ms L]\n"
               "                   [--dns-latency-ms L] [--missing-every K] [--smtp-threads T]\n"
               "                   [--probes P] [--seed S] [--label TEXT] [--markdown]\n",
               why);
  std::exit(2);
}

bool OnOff(const char* v) {
  if (std::strcmp(v, "on") == 0) return true;
  if (std::strcmp(v, "off") == 0) return false;
  Usage("expected on or off");
}

uint64_t Number(const char* v, uint64_t min, uint64_t max) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || n < min || n > max) Usage("number out of range");
  return n;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--markdown") {
      o.markdown = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value");
    const char* v = argv[++i];
    if (a == "--addresses") o.addresses = static_cast<uint32_t>(Number(v, 1, 100000000));
    else if (a == "--domains") o.domains = static_cast<uint32_t>(Number(v, 1, 99999));
    else if (a == "--mailboxes") o.mailboxes = static_cast<uint32_t>(Number(v, 1, 999));
    else if (a == "--concurrency") o.concurrency = static_cast<int>(Number(v, 1, 10000));
    else if (a == "--group") o.group = static_cast<int>(Number(v, 1, CEmailVerify::kMaxBulk + 1));
    else if (a == "--grouping") o.grouping = OnOff(v);
    else if (a == "--cache") o.cache = OnOff(v);
    else if (a == "--latency-ms") o.latency_ms = static_cast<uint32_t>(Number(v, 0, 60000));
    else if (a == "--dns-latency-ms") o.dns_latency_ms = static_cast<uint32_t>(Number(v, 0, 60000));
    else if (a == "--missing-every") o.missing_every = static_cast<int>(Number(v, 0, 1000000));
    else if (a == "--smtp-threads") o.smtp_threads = static_cast<int>(Number(v, 1, 64));
    else if (a == "--probes") o.probes = static_cast<int>(Number(v, 0, 64));
    else if (a == "--seed") o.seed = Number(v, 0, UINT64_MAX);
    else if (a == "--label") o.label = v;
    else Usage("unknown option");
  }
  if (!o.grouping) o.group = 1;
  return o;
}

// ---- the world, in a child process ----

struct WorldChild {
  pid_t pid = -1;
  int to_child = -1;    // closing it tells the child to stop
  int from_child = -1;  // "endpoint port\n", later the counters
  std::string dns_endpoint;
  int smtp_port = 0;
};

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct ReadyMessage {
  char dns_endpoint[64];
  int32_t smtp_port;
  int32_t ok;
  char error[200];
};

// Must run before this process starts any thread.
bool StartWorldChild(const Options& o, WorldChild* w) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    mailsim::RaiseFileLimit(1u << 20);
    mailsim::GenerateOptions g;
    g.domains = o.domains;
    g.mailboxes = o.mailboxes;
    g.seed = o.seed;
    g.mix = {{mailsim::Behaviour::kMailboxes, 1}};
    g.latency_ms = o.latency_ms;
    g.dns_latency_ms = o.dns_latency_ms;
    mailsim::ServerOptions so;
    so.smtp_threads = o.smtp_threads;
    ReadyMessage m{};
    std::string error;
    {
      mailsim::MailWorld world;
      m.ok = world.Start(mailsim::GenerateWorld(g), so, &error) ? 1 : 0;
      std::snprintf(m.dns_endpoint, sizeof m.dns_endpoint, "%s", world.dns_endpoint().c_str());
      m.smtp_port = world.smtp_port();
      std::snprintf(m.error, sizeof m.error, "%s", error.c_str());
      WriteAll(up[1], &m, sizeof m);
      char c;
      while (read(down[0], &c, 1) > 0) {
      }
      mailsim::CounterSnapshot counters = world.counters();
      world.Stop();
      WriteAll(up[1], &counters, sizeof counters);
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  w->pid = pid;
  w->to_child = down[1];
  w->from_child = up[0];
  ReadyMessage m{};
  if (!ReadAll(w->from_child, &m, sizeof m) || m.ok == 0) {
    std::fprintf(stderr, "orblib_bulk: the world did not start: %s\n", m.error);
    return false;
  }
  w->dns_endpoint = m.dns_endpoint;
  w->smtp_port = m.smtp_port;
  return true;
}

mailsim::CounterSnapshot StopWorldChild(WorldChild* w) {
  mailsim::CounterSnapshot c;
  close(w->to_child);
  if (!ReadAll(w->from_child, &c, sizeof c)) c = mailsim::CounterSnapshot();
  close(w->from_child);
  int status = 0;
  waitpid(w->pid, &status, 0);
  return c;
}

// ---- measurements ----

// Instructions retired in user space by this process and every thread it
// starts from now on (inherit), or -1 when the kernel does not let us count.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.disabled = 1;
    a.inherit = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) why_ = std::strerror(errno);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  void Start() {
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  int64_t Stop() {
    if (fd_ < 0) return -1;
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t v = 0;
    if (read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return static_cast<int64_t>(v);
  }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident bytes now, from /proc/self/statm.
int64_t ResidentBytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  long long size = 0, resident = 0;
  if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return 0;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---- a probe of the world's own reply latency ----

// A few raw SMTP connections that send NOOP after NOOP while the run goes
// on and time each reply. What a reply takes beyond the set latency is the
// world's (and the kernel's) part of any delay: a client cannot do better
// than a thread blocked in recv on one socket.
class ReplyProbe {
 public:
  void Start(int connections, uint16_t port, uint32_t latency_ms) {
    latency_ms_ = latency_ms;
    for (int i = 0; i < connections; ++i) threads_.emplace_back([this, port, i] { Run(port, i); });
  }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // Excess over the set latency, in ms: mean, 99th percentile; count.
  void Summary(double* mean, double* p99, size_t* count) {
    std::lock_guard<std::mutex> hold(mu_);
    *count = excess_.size();
    *mean = 0;
    *p99 = 0;
    if (excess_.empty()) return;
    double sum = 0;
    for (double e : excess_) sum += e;
    *mean = sum / static_cast<double>(excess_.size());
    std::vector<double> sorted = excess_;
    std::sort(sorted.begin(), sorted.end());
    *p99 = sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(sorted.size())))];
  }

 private:
  void Run(uint16_t port, int index) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(index));  // the first exchangers
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[1024];
    if (!ReadReplyLine(fd, buf, sizeof buf)) {  // the greeting
      close(fd);
      return;
    }
    std::vector<double> mine;
    while (!stop_) {
      auto sent = Clock::now();
      if (send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL) != 6 || !ReadReplyLine(fd, buf, sizeof buf)) break;
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      mine.push_back(ms - latency_ms_);
    }
    close(fd);
    std::lock_guard<std::mutex> hold(mu_);
    excess_.insert(excess_.end(), mine.begin(), mine.end());
  }
  // Reads until a line ends (the world's NOOP reply is one line).
  static bool ReadReplyLine(int fd, char* buf, size_t size) {
    size_t have = 0;
    while (have < size) {
      ssize_t n = recv(fd, buf + have, size - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
      if (buf[have - 1] == '\n') return true;
    }
    return false;
  }

  uint32_t latency_ms_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<double> excess_;
};

// ---- the host's side ----

struct Address {
  std::unique_ptr<CEmailVerify> verify;
  bool exists = false;  // what the world says
};

// One session's worth of work: a master and the records it invites.
struct Group {
  std::vector<uint32_t> members;  // indices into the address list; [0] is the master
  uint32_t domain = 0;
  bool first_of_domain = false;  // the first session of its domain to start
  Clock::time_point started;
};

struct Tally {
  uint64_t exist = 0, not_exist = 0, other = 0, wrong = 0, regrouped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  // Every check holds a TCP and a UDP socket; lift the descriptor limit.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(o.concurrency) * 3 + 64)
    std::fprintf(stderr, "orblib_bulk: warning: descriptor limit %llu is low for %d checks\n",
                 static_cast<unsigned long long>(nofile.rlim_cur), o.concurrency);
  signal(SIGPIPE, SIG_IGN);

  WorldChild world;
  if (!StartWorldChild(o, &world)) return 1;

  CM_settings* s = control.GetSettingsPtr();
  std::snprintf(s->PrimaryDNS, sizeof s->PrimaryDNS, "%s", world.dns_endpoint.c_str());
  s->SecondaryDNS[0] = '\0';
  s->DontUseCache = o.cache ? 0 : 1;
  s->UseSocks5 = 0;
  s->DirectDelivery = 0;
  s->DetectDomain = 0;
  s->MultipleCheck = o.grouping ? 1 : 0;
  s->MultipleEmails = o.group;
  s->Timeout = 30;  // minutes: only a hung check would reach it
  SetDefaultSmtpPort(world.smtp_port);
  control.FlushDnsCache();

  mailsim::GenerateOptions names;
  // The address list: address i is in domain i mod D, so that neighbours in
  // the list are in different domains, as in a real list.
  const int64_t rss_start = ResidentBytes();
  double cpu_before_parse = CpuSeconds(RUSAGE_SELF);
  auto parse_start = Clock::now();
  std::vector<Address> list(o.addresses);
  std::vector<std::vector<uint32_t>> by_domain(o.domains);
  for (uint32_t i = 0; i < o.addresses; ++i) {
    uint32_t d = i % o.domains;
    uint32_t m = (i / o.domains) % o.mailboxes + 1;
    bool missing = o.missing_every > 0 && i % static_cast<uint32_t>(o.missing_every) ==
                                              static_cast<uint32_t>(o.missing_every) - 1;
    std::string line = (missing ? "nobody" + std::to_string(i) : mailsim::GeneratedMailboxName(names, m)) +
                       "@" + mailsim::GeneratedDomainName(names, d + 1);
    list[i].verify = std::make_unique<CEmailVerify>();
    list[i].exists = !missing;
    if (list[i].verify->SetEmail(line.c_str(), nullptr, nullptr, static_cast<int>(i)) == 0 ||
        list[i].verify->IsReadyToCheck() == 0) {
      std::fprintf(stderr, "orblib_bulk: %s was not parsed\n", line.c_str());
      return 1;
    }
    by_domain[d].push_back(i);
  }
  double parse_seconds = std::chrono::duration<double>(Clock::now() - parse_start).count();
  double parse_cpu = CpuSeconds(RUSAGE_SELF) - cpu_before_parse;

  // Sessions in the order they start: the groups of every domain, taken
  // round-robin over the domains (the first group of each domain first).
  std::deque<Group> pending;
  {
    std::vector<size_t> next(o.domains, 0);
    bool any = true;
    for (size_t round = 0; any; ++round) {
      any = false;
      for (uint32_t d = 0; d < o.domains; ++d) {
        std::vector<uint32_t>& addrs = by_domain[d];
        if (next[d] >= addrs.size()) continue;
        any = true;
        Group g;
        g.domain = d;
        g.first_of_domain = round == 0;
        size_t end = std::min(addrs.size(), next[d] + static_cast<size_t>(o.group));
        g.members.assign(addrs.begin() + static_cast<long>(next[d]), addrs.begin() + static_cast<long>(end));
        next[d] = end;
        pending.push_back(std::move(g));
      }
    }
  }

  // The latency-bound ideal: every session waits for its DNS answer (none
  // when the cache already holds the domain), the greeting, HELO, MAIL FROM,
  // one RCPT per address and RSET; QUIT is sent without waiting. C sessions
  // run at once, so the whole list needs at least the sum over C.
  double session_ms_sum = 0;
  size_t sessions_planned = pending.size();
  for (const Group& g : pending) {
    int dns = (!o.cache || g.first_of_domain) ? 1 : 0;
    session_ms_sum += static_cast<double>(dns) * o.dns_latency_ms +
                      static_cast<double>(4 + g.members.size()) * o.latency_ms;
  }
  double ideal_seconds = session_ms_sum / 1000.0 / o.concurrency;

  double load_before[1] = {0};
  getloadavg(load_before, 1);
  // The probes start before the baseline, so that their memory is not
  // counted as the checks'.
  ReplyProbe probe;
  if (o.probes > 0) probe.Start(o.probes, static_cast<uint16_t>(world.smtp_port), o.latency_ms);
  InstructionCounter instructions;
  const int64_t rss_base = ResidentBytes();
  int64_t rss_peak = rss_base;
  int peak_running = 0;
  Tally tally;
  std::vector<Group> running;
  running.reserve(static_cast<size_t>(o.concurrency));
  std::vector<void*> invited;
  double session_ms_seen = 0, session_ms_max = 0;
  uint64_t sessions_seen = 0;
  double starting_seconds = 0, polling_seconds = 0;
  size_t log_bytes_seen = 0, log_lines_seen = 0;
  std::vector<double> start_us;  // how long each Start or CheckBulkEmail took
  start_us.reserve(pending.size());
  uint64_t passes = 0;

  double cpu_start = CpuSeconds(RUSAGE_SELF);
  double main_cpu_start = CpuSeconds(RUSAGE_THREAD);
  instructions.Start();
  auto start = Clock::now();
  auto next_sample = start;
  // The moment the last session started, and how many addresses had their
  // results then: the run before it is the steady state, after it the drain
  // (fewer than C sessions left, each slot idle once its last one ends).
  double drain_at = -1;
  double ramp_seconds = -1;  // until C checks ran at once for the first time
  uint64_t done_at_drain = 0;
  std::vector<Group> finished;
  while (!pending.empty() || !running.empty()) {
    bool progressed = false;
    if (pending.empty() && drain_at < 0) {
      drain_at = std::chrono::duration<double>(Clock::now() - start).count();
      done_at_drain = tally.exist + tally.not_exist + tally.other;
    }
    ++passes;
    // 1. Which checks have ended? A group has ended when its master is
    // Complete and no member is still Checking.
    auto t_poll = Clock::now();
    for (size_t r = 0; r < running.size();) {
      Group& g = running[r];
      CEmailVerify* master = list[g.members[0]].verify.get();
      bool ended = master->IsComplete() != 0;
      for (size_t k = 1; k < g.members.size() && ended; ++k)
        ended = list[g.members[k]].verify->IsChecking() == 0;
      if (!ended) {
        ++r;
        continue;
      }
      double ms = std::chrono::duration<double, std::milli>(t_poll - g.started).count();
      session_ms_seen += ms;
      session_ms_max = std::max(session_ms_max, ms);
      ++sessions_seen;
      finished.push_back(std::move(g));
      running[r] = std::move(running.back());
      running.pop_back();
      progressed = true;
    }
    // 2. Refill the free slots at once, before reading any result, so that
    // a wave of checks ending together does not wait for the reading.
    auto t_start = Clock::now();
    while (static_cast<int>(running.size()) < o.concurrency && !pending.empty()) {
      Group g = std::move(pending.front());
      pending.pop_front();
      CEmailVerify* master = list[g.members[0]].verify.get();
      auto before_start = Clock::now();
      if (g.members.size() == 1) {
        master->Start();
      } else {
        invited.clear();
        for (size_t k = 1; k < g.members.size(); ++k) invited.push_back(list[g.members[k]].verify->GetCMEmailPtr());
        master->CheckBulkEmail(static_cast<int>(invited.size()), invited.data());
      }
      g.started = Clock::now();
      start_us.push_back(std::chrono::duration<double, std::micro>(g.started - before_start).count());
      running.push_back(std::move(g));
      progressed = true;
    }
    peak_running = std::max(peak_running, static_cast<int>(running.size()));
    auto t_read = Clock::now();
    if (ramp_seconds < 0 &&
        static_cast<int>(running.size()) >= std::min<int>(o.concurrency, static_cast<int>(sessions_planned)))
      ramp_seconds = std::chrono::duration<double>(t_read - start).count();
    // 3. Read the results of the ended checks, as a host writes its rows.
    for (Group& g : finished) {
      for (uint32_t index : g.members) {
        Address& a = list[index];
        if (a.verify->GetObjectStatus() != Complete) {
          // Back from the group without a result: check it alone.
          ++tally.regrouped;
          Group alone;
          alone.members = {index};
          alone.domain = g.domain;
          pending.push_front(std::move(alone));
          continue;
        }
        if (log_bytes_seen == 0) {
          // What one record's log holds at the end (its earlier, shorter
          // copies were kept alive until now for readers on other threads).
          const char* text = a.verify->GetLogString();
          log_bytes_seen = text != nullptr ? std::strlen(text) : 0;
          for (const char* p = text; p != nullptr && *p != '\0'; ++p) log_lines_seen += *p == '\n';
        }
        a.verify->GetResultString();  // as a host reads it; frees the engine
        int result = a.verify->GetObjectResult();
        if (result == Exist) ++tally.exist;
        else if (result == NotExistSmtp) ++tally.not_exist;
        else ++tally.other;
        if ((result == Exist) != a.exists || (result != Exist && result != NotExistSmtp)) ++tally.wrong;
        a.verify.reset();  // the row is written; the host lets the record go
      }
    }
    finished.clear();
    auto now = Clock::now();
    starting_seconds += std::chrono::duration<double>(t_read - t_start).count();
    polling_seconds += std::chrono::duration<double>(t_start - t_poll).count() +
                       std::chrono::duration<double>(now - t_read).count();
    if (now >= next_sample) {
      rss_peak = std::max(rss_peak, ResidentBytes());
      next_sample = now + std::chrono::milliseconds(5);
    }
    if (!progressed) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t instr = instructions.Stop();
  double cpu = CpuSeconds(RUSAGE_SELF) - cpu_start;
  double main_cpu = CpuSeconds(RUSAGE_THREAD) - main_cpu_start;
  rss_peak = std::max(rss_peak, ResidentBytes());
  probe.Stop();
  double probe_mean = 0, probe_p99 = 0;
  size_t probe_count = 0;
  probe.Summary(&probe_mean, &probe_p99, &probe_count);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  mailsim::CounterSnapshot c = StopWorldChild(&world);

  double rate = o.addresses / seconds;
  double ideal_rate = o.addresses / ideal_seconds;
  double per_check_kib = static_cast<double>(rss_peak - rss_base) / 1024.0 / std::max(1, peak_running);
  std::printf("orblib_bulk %s\n", o.label.c_str());
  std::printf("  work        %u addresses over %u domains, C=%d, grouping %s (group %d), cache %s,\n"
              "              %u ms per SMTP reply, %u ms per DNS answer, every %d-th mailbox missing\n",
              o.addresses, o.domains, o.concurrency, o.grouping ? "on" : "off", o.group,
              o.cache ? "on" : "off", o.latency_ms, o.dns_latency_ms, o.missing_every);
  double load_after[1] = {0};
  getloadavg(load_after, 1);
  std::printf("  machine     %ld cores online, load average %.1f before the run, %.1f after\n",
              sysconf(_SC_NPROCESSORS_ONLN), load_before[0], load_after[0]);
  std::printf("  sessions    %zu planned, %" PRIu64 " at the servers (peak %" PRIu64 " open), %" PRIu64
              " DNS queries, %" PRIu64 " RCPT, %" PRIu64 " regrouped\n",
              sessions_planned, c.sessions, c.sessions_peak, c.dns_queries, c.command(mailsim::Verb::kRcpt),
              tally.regrouped);
  std::printf("  verdicts    %" PRIu64 " exist, %" PRIu64 " not exist, %" PRIu64 " other, %" PRIu64 " wrong\n",
              tally.exist, tally.not_exist, tally.other, tally.wrong);
  std::printf("  time        %.3f s; ideal %.3f s\n", seconds, ideal_seconds);
  std::printf("  sessions    %.1f ms on average from start to result seen (ideal %.1f), longest %.1f ms;\n"
              "              the C slots were busy %.1f%% of the time\n",
              session_ms_seen / std::max<uint64_t>(1, sessions_seen), session_ms_sum / std::max<size_t>(1, sessions_planned),
              session_ms_max, 100.0 * session_ms_seen / 1000.0 / (seconds * o.concurrency));
  if (o.probes > 0)
    std::printf("  world       a bare client's reply took %.2f ms beyond the set latency on average, p99 %.2f ms"
                " (%zu NOOPs on %d probe connections)\n",
                probe_mean, probe_p99, probe_count, o.probes);
  std::printf("  ramp        C checks were running %.3f s after the first start\n", ramp_seconds);
  std::printf("  host loop   %" PRIu64 " passes; %.3f s starting checks, %.3f s polling and reading results\n",
              passes, starting_seconds, polling_seconds);
  std::sort(start_us.begin(), start_us.end());
  auto at = [&](double q) {
    return start_us.empty() ? 0.0 : start_us[std::min(start_us.size() - 1, static_cast<size_t>(q * static_cast<double>(start_us.size())))];
  };
  std::printf("  starts      one start took %.0f us (median), %.0f us (p99), %.0f us (max)\n", at(0.5), at(0.99),
              start_us.empty() ? 0.0 : start_us.back());
  std::printf("  throughput  %.1f addresses/s; ideal %.1f; ratio %.3f\n", rate, ideal_rate, rate / ideal_rate);
  if (drain_at > 0) {
    // Each slot runs whole sessions: the steady state's ideal rate is that of
    // the average session, C at a time.
    double steady_rate = static_cast<double>(done_at_drain) / drain_at;
    double steady_ideal = static_cast<double>(o.addresses) / (session_ms_sum / 1000.0) * o.concurrency;
    std::printf("  steady      %.1f addresses/s until the last session started (%.3f s, %" PRIu64
                " results); ratio %.3f; the drain took %.3f s\n",
                steady_rate, drain_at, done_at_drain, steady_rate / steady_ideal, seconds - drain_at);
  }
  std::printf("  cpu         %.1f us per address (process, %.3f s; the polling thread %.3f s)\n",
              cpu / o.addresses * 1e6, cpu, main_cpu);
  if (instr >= 0)
    std::printf("  instr       %.0f per address (user space, every thread)\n",
                static_cast<double>(instr) / o.addresses);
  else
    std::printf("  instr       not counted: perf_event_open: %s\n", instructions.why().c_str());
  std::printf("  parse       %.3f s wall, %.2f us CPU per address\n", parse_seconds, parse_cpu / o.addresses * 1e6);
  std::printf("  memory      peak RSS %.1f MiB (ru_maxrss %.1f MiB); start %.1f MiB, before the run %.1f MiB;\n"
              "              %.1f KiB per concurrent check (peak %d running)\n",
              rss_peak / 1048576.0, self.ru_maxrss / 1024.0, rss_start / 1048576.0, rss_base / 1048576.0,
              per_check_kib, peak_running);
  std::printf("  log         the first record read had a log of %zu bytes in %zu lines\n", log_bytes_seen, log_lines_seen);
  if (o.markdown) {
    // One row of the table scripts/bench.sh writes (header in bench/README.md).
    char instr_text[32];
    if (instr >= 0) std::snprintf(instr_text, sizeof instr_text, "%.0f", static_cast<double>(instr) / o.addresses);
    else std::snprintf(instr_text, sizeof instr_text, "n/a");
    std::printf("| %s | %u | %u | %d | %s | %s | %.2f | %.2f | %.0f | %.0f | **%.3f** | %.0f (%.0f) | %.2f | %.0f | %s |"
                " %.0f | %.0f | %.1f | %" PRIu64 " |\n",
                o.label.c_str(), o.addresses, o.domains, o.concurrency, o.grouping ? "on" : "off",
                o.cache ? "on" : "off", seconds, ideal_seconds, rate, ideal_rate, rate / ideal_rate,
                session_ms_seen / std::max<uint64_t>(1, sessions_seen),
                session_ms_sum / std::max<size_t>(1, sessions_planned), probe_mean, cpu / o.addresses * 1e6,
                instr_text, std::max<double>(rss_peak, self.ru_maxrss * 1024.0) / 1048576.0, per_check_kib,
                std::max(load_before[0], load_after[0]), tally.wrong + tally.other);
  }
  return tally.wrong == 0 && tally.other == 0 ? 0 : 3;
}

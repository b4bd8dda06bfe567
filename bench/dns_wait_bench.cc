// The DNS wait: how soon after a reply datagram arrives does the resolver
// notice it? A responder of our own answers each MX query after a chosen
// delay and notes the moment it sends; DNSClient::Resolve returning marks
// the moment the worker had the reply (read, parsed and logged: an upper
// bound of the notice time). Delays are spread over the resolver's 100 ms
// wait step and its poll slice, so that a reply arriving in any phase of
// them is seen.
//
//   orblib_dns_wait [--trials N] [--max-delay-ms D] [--markdown]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_client.h"
#include "dns/dns_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every query with one MX record (exchange 127.0.0.2) after
// `delay_us`, and remembers when it sent.
class DelayedResponder {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void set_delay_us(int64_t us) { delay_us_ = us; }
  Clock::time_point sent_at() const { return Clock::time_point(Clock::duration(sent_at_.load())); }
  int replies() const { return replies_.load(); }

 private:
  void Loop() {
    uint8_t q[600];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12 || stop_) continue;
      auto arrived = Clock::now();
      // Header and question as received; one answer pointing at the question.
      std::vector<uint8_t> r(q, q + n);
      r[2] = 0x85;  // QR, AA, RD
      r[3] = 0x80;
      r[7] = 1;  // ANCOUNT 1
      r[9] = 0;
      r[11] = 0;
      const uint8_t answer[] = {0xc0, 12, 0, 15, 0, 1, 0, 0, 14, 16, 0, 15, 0, 10,
                                3, '1', '2', '7', 1, '0', 1, '0', 1, '2', 0};
      r.insert(r.end(), answer, answer + sizeof answer);
      std::this_thread::sleep_until(arrived + std::chrono::microseconds(delay_us_.load()));
      // Counted before the send: the client may be back before sendto returns.
      sent_at_ = Clock::now().time_since_epoch().count();
      ++replies_;
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> delay_us_{0};
  std::atomic<Clock::rep> sent_at_{0};
  std::atomic<int> replies_{0};
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 100;
  int max_delay_ms = 250;
  bool markdown = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--markdown") markdown = true;
    else if (a == "--trials" && i + 1 < argc) trials = std::max(1, std::atoi(argv[++i]));
    else if (a == "--max-delay-ms" && i + 1 < argc) max_delay_ms = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: orblib_dns_wait [--trials N] [--max-delay-ms D] [--markdown]\n");
      return 2;
    }
  }
  DelayedResponder responder;
  if (!responder.Start()) {
    std::fprintf(stderr, "orblib_dns_wait: no loopback socket\n");
    return 1;
  }
  char server[64];
  std::snprintf(server, sizeof server, "127.0.0.1:%u", responder.port());
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> delay(0, int64_t{max_delay_ms} * 1000);
  std::vector<double> notice_ms;
  int failures = 0;
  for (int t = 0; t < trials; ++t) {
    int64_t delay_us = delay(random);
    responder.set_delay_us(delay_us);
    auto client = std::make_unique<DNSClient>();
    client->Init(server, "", nullptr, nullptr, 1);
    char result_text[DNSClient::kResultTextSize] = "";
    int before = responder.replies();
    int n = client->Resolve("user@wait.bench.test", result_text);
    auto returned = Clock::now();
    if (n != 1 || responder.replies() != before + 1) {
      std::fprintf(stderr, "orblib_dns_wait: delay %.3f ms: %d relays, %d replies sent: %s\n", delay_us / 1000.0, n,
                   responder.replies() - before, result_text);
      ++failures;
      continue;
    }
    notice_ms.push_back(std::chrono::duration<double, std::milli>(returned - responder.sent_at()).count());
    client->Release();
  }
  responder.Stop();
  double p50 = Percentile(notice_ms, 0.5), p99 = Percentile(notice_ms, 0.99);
  double max = notice_ms.empty() ? 0 : *std::max_element(notice_ms.begin(), notice_ms.end());
  std::printf("orblib_dns_wait: %zu replies delayed 0-%d ms; noticed after p50 %.3f ms, p99 %.3f ms, max %.3f ms;"
              " %d failed\n",
              notice_ms.size(), max_delay_ms, p50, p99, max, failures);
  if (markdown)
    std::printf("| DNS wait | %zu | 0-%d | %.3f | %.3f | %.3f | %d |\n", notice_ms.size(), max_delay_ms, p50, p99,
                max, failures);
  return failures == 0 ? 0 : 3;
}

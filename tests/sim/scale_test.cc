// Many sessions at once, bursts of DNS queries, and a stop that is prompt
// whatever the sessions are doing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sim/world/mail_world.h"
#include "sim/world/world_generate.h"
#include "tests/sim/sim_clients.h"

namespace mailsim {
namespace {

using mailsim_test::SmtpClient;
using Clock = std::chrono::steady_clock;

TEST(Scale, AThousandConcurrentSessions) {
  constexpr int kSessions = 1000;
  // Both ends of each connection live in this process, so a session costs at least two
  // descriptors. The request here comes to 3 * 1000 + 512 = 3512.
  RaiseFileLimit(3 * kSessions + 512);
  GenerateOptions g;
  g.domains = 100;
  g.mailboxes = 3;
  g.mix = {{Behaviour::kMailboxes, 1}};
  g.latency_ms = 5;  // every reply goes through the timers
  MailWorld world;
  std::string error;
  ServerOptions options;
  options.smtp_threads = 3;
  ASSERT_TRUE(world.Start(GenerateWorld(g), options, &error)) << error;
  const auto& spec = world.world()->spec();

  std::vector<std::unique_ptr<SmtpClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<SmtpClient>());
    // Round robin over the 100 domains gives each of them ten sessions. The hosts are read from
    // the running world's spec, not from the generator's options.
    const DomainSpec& d = spec.domains[i % spec.domains.size()];
    ASSERT_TRUE(clients.back()->Connect(d.mx[0].host, world.smtp_port())) << i;
  }
  // Every session is greeted while all of them are open.
  for (auto& c : clients) ASSERT_EQ(c->ReadReply(10000).substr(0, 4), "220 ");
  // The exact count holds because every greeting has been read by now and no client has sent QUIT
  // or hung up.
  EXPECT_EQ(world.counters().sessions_open, static_cast<uint64_t>(kSessions));
  EXPECT_GE(world.counters().sessions_peak, static_cast<uint64_t>(kSessions));

  // The whole dialogue pipelined on each, then every answer read.
  for (int i = 0; i < kSessions; ++i) {
    const DomainSpec& d = spec.domains[i % spec.domains.size()];
    std::string box = i % 2 ? "user001" : "nobody";
    // Send adds the final CR LF, so QUIT carries none of its own. Odd sessions ask for a mailbox
    // that exists and even ones for a mailbox that does not, which settles the RCPT TO code
    // expected below.
    ASSERT_TRUE(clients[i]->Send("HELO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<" +
                                 box + "@" + d.name + ">\r\nRSET\r\nQUIT"));
  }
  int accepted = 0, refused = 0;
  for (int i = 0; i < kSessions; ++i) {
    SmtpClient& c = *clients[i];
    // Answers must come in the order of the commands: HELO, MAIL FROM, RCPT TO, RSET, QUIT.
    // Several may arrive in one read; the client keeps the surplus for the next ReadReply.
    ASSERT_EQ(c.ReadReply(10000).substr(0, 3), "250");
    ASSERT_EQ(c.ReadReply(10000).substr(0, 3), "250");
    std::string rcpt = c.ReadReply(10000);
    (rcpt.substr(0, 3) == "250" ? accepted : refused) += 1;
    EXPECT_EQ(rcpt.substr(0, 3), i % 2 ? "250" : "550") << i;
    ASSERT_EQ(c.ReadReply(10000), "250 2.0.0 Ok");
    ASSERT_EQ(c.ReadReply(10000), "221 2.0.0 Bye");
  }
  EXPECT_EQ(accepted, kSessions / 2);
  EXPECT_EQ(refused, kSessions / 2);
  CounterSnapshot c = world.counters();
  EXPECT_EQ(c.sessions, static_cast<uint64_t>(kSessions));
  EXPECT_EQ(c.command(Verb::kRset), static_cast<uint64_t>(kSessions));
  EXPECT_EQ(c.command(Verb::kQuit), static_cast<uint64_t>(kSessions));
  // Six replies per session, the greeting and one for each of the five commands, make 6000.
  EXPECT_EQ(c.replies, static_cast<uint64_t>(6 * kSessions));
}

TEST(Scale, BurstsOfDnsQueriesAreAllAnswered) {
  GenerateOptions g;
  g.domains = 50;
  g.mailboxes = 1;
  MailWorld world;
  std::string error;
  ASSERT_TRUE(world.Start(GenerateWorld(g), {}, &error)) << error;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  // All 100 queries of a burst go out before any answer is read, and the kernel drops datagrams
  // that do not fit the receive buffer. The forced option can exceed the system limit but needs
  // privilege; the plain one is capped at that limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(world.dns_port());
  // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and recv
  // yields datagrams from the DNS port alone.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  constexpr int kBursts = 10, kPerBurst = 100;
  for (int b = 0; b < kBursts; ++b) {
    std::vector<bool> seen(kPerBurst, false);
    for (int i = 0; i < kPerBurst; ++i) {
      // The first ID byte numbers the query and the second the burst, so an answer can be matched
      // without parsing it. Domain numbers start at 1: with 50 domains, i = 49 asks for number 50
      // and i = 50 for number 1 again, so each is asked twice per burst.
      auto q = mailsim_test::BuildQuery(static_cast<uint8_t>(i), static_cast<uint8_t>(b),
                                        GeneratedDomainName(g, 1 + i % g.domains), 15);
      ASSERT_GT(send(fd, q.data(), q.size(), 0), 0);
    }
    int got = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got < kPerBurst && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits of 100 ms bring the loop back to its deadline check, so a lost answer ends in
      // a failed count and not in a hang.
      if (poll(&p, 1, 100) != 1) continue;
      uint8_t buf[1024];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // A DNS header alone takes 12 bytes, so a shorter datagram cannot be an answer.
      ASSERT_GE(n, 12);
      // A late answer from an earlier burst would carry that burst's number and fail here.
      ASSERT_EQ(buf[1], b);
      ASSERT_FALSE(seen[buf[0]]) << "duplicate answer";
      seen[buf[0]] = true;
      ++got;
    }
    EXPECT_EQ(got, kPerBurst) << "burst " << b;
  }
  close(fd);
  EXPECT_TRUE(mailsim_test::WaitFor(
      [&] { return world.counters().dns_replies == static_cast<uint64_t>(kBursts * kPerBurst); }));
}

TEST(Scale, StopIsPromptWhateverTheSessionsAreDoing) {
  WorldSpec spec;
  DomainSpec silent, slow;
  silent.name = "silent.test";
  silent.behaviour = Behaviour::kSilent;
  slow.name = "slow.test";
  slow.mailboxes = {"sam"};
  // The delay is far longer than the two seconds allowed to Stop below, so a Stop that waited for
  // pending timers would fail the test.
  slow.latency_ms = 60 * 1000;  // every greeting is a minute away
  slow.dns_latency_ms = 60 * 1000;
  spec.domains = {silent, slow};
  auto world = std::make_unique<MailWorld>();
  std::string error;
  ASSERT_TRUE(world->Start(spec, {}, &error)) << error;
  EXPECT_FALSE(world->Start(spec, {}, &error));  // already running
  EXPECT_NE(error.find("already"), std::string::npos);

  std::vector<std::unique_ptr<SmtpClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<SmtpClient>());
    // Even clients go to the silent domain and odd ones to the slow one, 20 each. The local spec
    // names no exchangers, so the host has to come from the world that was started.
    ASSERT_TRUE(clients.back()->Connect(world->world()->spec().domains[i % 2].mx[0].host,
                                        world->smtp_port()));
    ASSERT_TRUE(clients.back()->Send("HELO client.test"));
  }
  // A DNS answer held back for a minute, too.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(world->dns_port());
  auto q = mailsim_test::BuildQuery(1, 1, "slow.test", 15);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Stop must meet the server with all 40 sessions open and the DNS query received. Without this
  // wait it might run before the server had taken them on, and the test would prove little.
  while (world->counters().sessions_open < 40 || world->counters().dns_queries < 1) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Another thread reads the counters all along (for the race detector).
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)world->counters();
      (void)world->smtp_port();
    }
  });
  // The reader overlaps the whole of Stop and is joined only afterwards, so both accessors are
  // called while the server shuts down. The time is taken before the join to leave the reader out
  // of it.
  auto start = Clock::now();
  world->Stop();
  auto took = Clock::now() - start;
  done = true;
  reader.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(world->running());
  for (auto& c : clients) {
    // An empty reply alone could also mean a time-out; closed() shows that the connection ended.
    // It also means that no held-back greeting was flushed on the way out.
    EXPECT_EQ(c->ReadReply(2000), "");
    EXPECT_TRUE(c->closed());
  }
  close(fd);
  EXPECT_EQ(world->counters().sessions_open, 0u);
  world->Stop();  // twice is harmless

  // And the same object starts again.
  ASSERT_TRUE(world->Start(spec, {}, &error)) << error;
  SmtpClient c;
  EXPECT_TRUE(c.Connect(world->world()->spec().domains[0].mx[0].host, world->smtp_port()));
}

TEST(Scale, RefusesBadServerOptions) {
  // An empty spec is enough to start a world, as `first` shows below, so the refusals come from
  // the options.
  WorldSpec spec;
  MailWorld world;
  std::string error;
  ServerOptions o;
  o.dns_address = "192.0.2.1";
  EXPECT_FALSE(world.Start(spec, o, &error));
  EXPECT_NE(error.find("loopback"), std::string::npos) << error;
  // Starting from fresh options each time leaves one fault per case.
  o = ServerOptions();
  // Ports are 16 bits wide, so 65535 is the highest.
  o.smtp_port = 70000;
  EXPECT_FALSE(world.Start(spec, o, &error));
  // A DNS port that is taken.
  MailWorld first;
  ASSERT_TRUE(first.Start(spec, {}, &error)) << error;
  o = ServerOptions();
  // `first` stays alive to the end of the test and holds this port throughout.
  o.dns_port = first.dns_port();
  EXPECT_FALSE(world.Start(spec, o, &error));
  EXPECT_NE(error.find("cannot bind DNS"), std::string::npos) << error;
  EXPECT_FALSE(world.running());
}

}  // namespace
}  // namespace mailsim

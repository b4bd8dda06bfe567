/*
 * Brings up an authoritative DNS server and, on request, a resolver in front of it. For each one
 * StartOne picks ports, fills the template, launches the program and sends real DNS queries until
 * one is answered, with up to three attempts. The authoritative server must start first, because
 * its port is written into the resolver's configuration. The destructor stops both in the reverse
 * order.
 */
#include "tests/real/support/dns_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "tests/real/support/config_template.h"
#include "tests/real/support/loopback.h"

namespace real_servers {

namespace {

// Asks 127.0.0.1:port for the SOA of "test." and waits up to 200 ms for a
// reply without error.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                           4,    't',  'e',  's',  't', 0, 0, 6, 0, 1};
  sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  bool ok = false;
  // The UDP socket is not connected, so an absent server shows up as a timeout here and not as an
  // error. That is also why the result of sendto is not needed.
  if (poll(&p, 1, 200) == 1) {
    uint8_t reply[512];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    // A usable reply holds at least the 12-byte DNS header, repeats the query's id and has
    // response code 0 in the low four bits of its fourth byte. A server that answers SERVFAIL
    // (code 2) therefore counts as not ready yet.
    ok = n >= 12 && reply[0] == 0x12 && reply[1] == 0x34 && (reply[3] & 0x0F) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

DnsServers::DnsServers(std::string zone_dir) : zone_dir_(std::move(zone_dir)) {}

DnsServers::~DnsServers() {
  unbound_.Stop(std::chrono::seconds(5), true);
  // NSD's main process stops its children before it ends.
  nsd_.Stop(std::chrono::seconds(5), true);
}

bool DnsServers::Installed(bool with_resolver) {
  return !FindProgram("nsd").empty() && (!with_resolver || !FindProgram("unbound").empty());
}

std::string DnsServers::nsd_spec() const { return LoopbackSpec(nsd_port_); }

std::string DnsServers::unbound_spec() const { return LoopbackSpec(unbound_port_); }

std::string DnsServers::Start(bool with_resolver) {
  const std::string nsd = FindProgram("nsd");
  if (nsd.empty()) return "nsd is not installed";
  std::string why = StartOne(nsd, "nsd.conf", "nsd.log", &nsd_, &nsd_port_);
  // If the resolver fails after this point, NSD keeps running until the destructor stops it.
  if (!why.empty() || !with_resolver) return why;
  const std::string unbound = FindProgram("unbound");
  if (unbound.empty()) return "unbound is not installed";
  return StartOne(unbound, "unbound.conf", "unbound.log", &unbound_, &unbound_port_);
}

std::string DnsServers::StartOne(const std::string& program, const std::string& conf_name,
                                 const std::string& log_name, ServerProcess* process, int* port) {
  std::string why;
  // A port free a moment ago may be taken by the time the server binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeUdpTcpPort();
    // This port is only looked up and nothing here binds it, so a template can use it as an
    // address where no server is expected.
    const int dead_port = FreeUdpTcpPort();
    const std::string conf_path = dir_.File(conf_name);
    WriteFilled(zone_dir_ + "/" + conf_name + ".in", conf_path,
                {{"@DIR@", dir_.path().string()},
                 {"@ZONES@", zone_dir_},
                 {"@PORT@", std::to_string(*port)},
                 {"@NSD_PORT@", std::to_string(nsd_port_)},
                 {"@DEAD_PORT@", std::to_string(dead_port)}});
    const std::string out_path = dir_.File(conf_name + ".out");
    // A program that cannot be launched ends the attempts at once, since another port would not
    // help.
    if (!process->Start({program, "-d", "-c", conf_path}, out_path)) return "cannot start " + program;
    // Up to 10 s of real time for the server to answer.
    if (process->WaitReady([port] { return Answers(*port); }, std::chrono::seconds(10))) return "";
    // The same process object serves the next attempt, so the old server has to be stopped first.
    // The reason is overwritten each time, which leaves the caller with the last attempt's output.
    process->Stop(std::chrono::seconds(5), true);
    why = program + " did not come up: " + ReadFile(out_path) + ReadFile(dir_.File(log_name));
  }
  return why;
}

}  // namespace real_servers

/*
 * Builds SOCKS5 messages as byte strings and supplies the steps of a scripted proxy that reads
 * them. ProxyScript chains the steps: agree on a method, check the login if one is set, read the
 * request, then serve it as a TCP connection or a UDP relay. The steps share data through
 * `c.vars`: the reading steps fill in names such as "host" and "port", and the serving steps look
 * them up, so they have to run in that order. Addresses are passed around in network byte order,
 * ports in host order.
 */
#include "sim/scripted/socks5_script.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace sim::socks5 {

namespace {

// High byte first, whatever the machine's own order: 1080 is 0x0438 and gives 04 38.
std::string PortBytes(uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// The value is in network order already, so its bytes are copied as they lie in memory.
std::string AddressBytes(uint32_t address) {
  return std::string(reinterpret_cast<const char*>(&address), 4);
}

// IPv4 of a dotted text or a loopback name ("localhost"); false when none.
bool Lookup(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Greeting(bool with_login) {
  // The lengths are spelled out because the messages contain zero bytes, at which a plain C string
  // would end.
  return with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

// The arguments are in the opposite order to the bytes: the version goes out first.
std::string MethodReply(uint8_t method, uint8_t version) {
  return std::string{static_cast<char>(version), static_cast<char>(method)};
}

// Each length travels in one byte, so login and password must not exceed 255 bytes.
std::string AuthRequest(const std::string& login, const std::string& password) {
  std::string out(1, '\x01');
  out += static_cast<char>(login.size());
  out += login;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

std::string AuthReply(uint8_t status) { return std::string{'\x01', static_cast<char>(status)}; }

// `address` is in network order, `port` in host order. The result is 10 bytes: 4 of head, 4 of
// address, 2 of port.
std::string Reply(uint8_t rep, uint32_t address, uint16_t port, uint8_t version) {
  std::string out{static_cast<char>(version), static_cast<char>(rep), '\0', '\x01'};
  return out + AddressBytes(address) + PortBytes(port);
}

std::string NameReply(uint8_t rep, const std::string& name, uint16_t port) {
  std::string out{'\x05', static_cast<char>(rep), '\0', '\x03', static_cast<char>(name.size())};
  return out + name + PortBytes(port);
}

std::string UdpHeader(uint32_t address, uint16_t port) {
  return std::string("\0\0\0\x01", 4) + AddressBytes(address) + PortBytes(port);
}

Step ReadAuth() {
  return [](ScriptConn& c) {
    std::string ver, len, login, password;
    // The lengths are read as unsigned: as a signed char, a length of 200 would turn negative.
    if (!c.ReadExact(1, &ver) || ver[0] != '\x01' || !c.ReadExact(1, &len) ||
        !c.ReadExact(static_cast<unsigned char>(len[0]), &login) || !c.ReadExact(1, &len) ||
        !c.ReadExact(static_cast<unsigned char>(len[0]), &password)) {
      c.Fail("malformed user name/password sub-negotiation");
      return false;
    }
    c.vars["login"] = login;
    c.vars["password"] = password;
    return true;
  };
}

// Leaves "cmd", "atyp", "host" and "port" as decimal or dotted text for the serving step, and the
// exact bytes in "request". A name is stored unresolved. Nothing is stored unless the whole
// request was read.
Step ReadRequest() {
  return [](ScriptConn& c) {
    std::string head, addr, port;
    if (!c.ReadExact(4, &head) || head[0] != '\x05' || head[2] != '\0') {
      c.Fail("malformed request head");
      return false;
    }
    std::string raw = head;
    std::string host;
    if (head[3] == '\x01') {
      if (!c.ReadExact(4, &addr)) {
        c.Fail("request cut in the address");
        return false;
      }
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, addr.data(), text, sizeof text);
      host = text;
      raw += addr;
    } else if (head[3] == '\x03') {
      std::string len;
      if (!c.ReadExact(1, &len) || !c.ReadExact(static_cast<unsigned char>(len[0]), &addr)) {
        c.Fail("request cut in the name");
        return false;
      }
      host = addr;
      raw += len + addr;
    } else {
      c.Fail("request with address type " + std::to_string(head[3]));
      return false;
    }
    if (!c.ReadExact(2, &port)) {
      c.Fail("request cut in the port");
      return false;
    }
    raw += port;
    c.vars["cmd"] = std::to_string(head[1]);
    c.vars["atyp"] = std::to_string(head[3]);
    c.vars["host"] = host;
    // The bytes 1f 90 give 31 * 256 + 144 = 8080. Without the casts a byte above 127 would be
    // sign-extended and spoil the sum.
    c.vars["port"] = std::to_string((static_cast<unsigned char>(port[0]) << 8) |
                                    static_cast<unsigned char>(port[1]));
    c.vars["request"] = raw;
    return true;
  };
}

// Needs the "host" and "port" that ReadRequest stored. The result is false on every path, after an
// orderly relay too.
Step ServeConnect() {
  return [](ScriptConn& c) {
    in_addr dest_ip{};
    int dest = -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(c.vars["port"])));
    if (Lookup(c.vars["host"], &dest_ip)) {
      sa.sin_addr = dest_ip;
      dest = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (dest >= 0 && connect(dest, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(dest);
        dest = -1;
      }
    }
    // A name that does not resolve, a missing socket and a refused connection all end in the same
    // reply code 5.
    if (dest < 0) {
      c.Send(Reply(5));
      return false;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(dest, reinterpret_cast<sockaddr*>(&local), &len);
    c.Send(Reply(0, local.sin_addr.s_addr, ntohs(local.sin_port)));
    // Pending bytes go to the destination before the loop, which reads straight from the socket
    // and would not see them.
    std::string early = c.TakePending();
    bool open = SendAll(dest, early.data(), early.size());
    char buf[8192];
    while (open) {
      // Bit 1 stands for the client's connection, bit 2 for the destination; both can be set at
      // once, and 0 ends the relay. The end of either side closes both directions.
      int ready = c.WaitReadable(dest, -1);
      if (ready == 0) break;
      if (ready & 1) {
        ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(dest, buf, static_cast<size_t>(n))) break;
        // Only what the client sends is recorded, and only after it was passed on.
        c.received.append(buf, static_cast<size_t>(n));
      }
      if (ready & 2) {
        ssize_t n = recv(dest, buf, sizeof buf, 0);
        if (n <= 0 || !c.Send(std::string(buf, static_cast<size_t>(n)))) break;
      }
    }
    close(dest);
    return false;
  };
}

// Works in one of two ways. With `options.answer` set, each datagram goes to that function whole,
// SOCKS header included, and a non-empty result is sent back as it is. Otherwise datagrams are
// unwrapped, forwarded, and the replies wrapped again.
Step ServeUdpAssociate(RelayOptions options) {
  return [options](ScriptConn& c) {
    int relay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (relay < 0 || bind(relay, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(relay, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (relay >= 0) close(relay);
      c.Send(Reply(1));
      return false;
    }
    c.Send(Reply(0, sa.sin_addr.s_addr, ntohs(sa.sin_port)));
    sockaddr_in client{};
    bool have_client = false;
    std::set<std::pair<uint32_t, uint16_t>> destinations;
    int relayed = 0;
    // Larger than any UDP datagram, so nothing is cut off.
    std::string buf(70000, '\0');
    for (;;) {
      int ready = c.WaitReadable(relay, -1);
      if (ready == 0) break;
      // Data on the control connection is read and dropped; the read serves to notice its end.
      if (ready & 1) {
        char b[512];
        ssize_t n = recv(c.fd(), b, sizeof b, 0);
        if (n <= 0) break;  // the control connection ended: so does the association
      }
      if (!(ready & 2)) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got < 0) continue;
      std::string datagram(buf.data(), static_cast<size_t>(got));
      if (options.answer) {
        ++relayed;
        std::string answer = options.answer(datagram);
        if (!answer.empty()) {
          sendto(relay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
        continue;
      }
      // One socket serves both sides, so the sender decides the direction: an address already
      // forwarded to is a destination answering, anyone else counts as the client. The set holds
      // address and port in network order, as recvfrom delivers them.
      if (destinations.count({from.sin_addr.s_addr, from.sin_port}) && have_client) {
        std::string wrapped = UdpHeader(from.sin_addr.s_addr, ntohs(from.sin_port)) + datagram;
        sendto(relay, wrapped.data(), wrapped.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof client);
        continue;
      }
      // From the client: RSV RSV FRAG ATYP DST.ADDR DST.PORT data.
      client = from;
      have_client = true;
      // A fragment number other than 0 is dropped, as fragments are not reassembled. Seven bytes
      // also guarantee that the length byte at index 4 can be read.
      if (datagram.size() < 7 || datagram[0] || datagram[1] || datagram[2]) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      size_t header;
      if (datagram[3] == '\x01') {
        if (datagram.size() < 10) continue;
        std::memcpy(&to.sin_addr, datagram.data() + 4, 4);
        header = 10;
      } else if (datagram[3] == '\x03') {
        size_t n = static_cast<unsigned char>(datagram[4]);
        // Four bytes, the length byte, the name and two bytes of port. For "localhost" n is 9 and
        // the header 16 bytes: the name from index 5, the port at 14 and 15.
        header = 7 + n;
        if (datagram.size() < header || !Lookup(datagram.substr(5, n), &to.sin_addr)) continue;
      } else {
        continue;
      }
      // In both address forms the port is the last two bytes of the header, and it is copied
      // without swapping because `sin_port` wants network order.
      std::memcpy(&to.sin_port, datagram.data() + header - 2, 2);
      destinations.insert({to.sin_addr.s_addr, to.sin_port});
      // Counts datagrams from the client that got this far; dropped ones and replies are left out.
      ++relayed;
      sendto(relay, datagram.data() + header, datagram.size() - header, 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Set only once the association has ended, so it cannot be read while the relay runs.
    c.vars["relayed"] = std::to_string(relayed);
    close(relay);
    return false;
  };
}

Script ProxyScript(ProxyOptions options) {
  Script s;
  s.Then([options](ScriptConn& c) {
    std::string head, methods;
    if (!c.ReadExact(2, &head) || head[0] != '\x05' ||
        !c.ReadExact(static_cast<unsigned char>(head[1]), &methods)) {
      c.Fail("malformed method selection");
      return false;
    }
    // With a login set the client has to offer method 2, without one method 0. If it did not, the
    // answer is 0xff and the script goes no further.
    char wanted = options.login.empty() ? '\x00' : '\x02';
    if (methods.find(wanted) == std::string::npos) {
      c.Send(MethodReply(0xff));
      return false;
    }
    c.Send(MethodReply(static_cast<uint8_t>(wanted)));
    if (options.login.empty()) return true;
    // Steps are plain callables, so one can run inside another on the same connection.
    if (!ReadAuth()(c)) return false;
    bool good = c.vars["login"] == options.login && c.vars["password"] == options.password;
    c.Send(AuthReply(good ? 0 : 1));
    return good;
  });
  s.Then(ReadRequest());
  s.Then([options](ScriptConn& c) {
    if (c.vars["cmd"] == "1") return ServeConnect()(c);
    if (c.vars["cmd"] == "3") return ServeUdpAssociate(options.relay)(c);
    // Any command but 1 and 3 is refused with code 7.
    c.Send(Reply(7));
    return false;
  });
  return s;
}

}  // namespace sim::socks5

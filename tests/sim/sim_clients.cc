/*
 * Builds and takes apart DNS messages byte by byte, and holds SMTP dialogues over blocking IPv4
 * sockets. For DNS, a query from BuildQuery goes through Exchange, and the datagram that comes
 * back can be given to ParseReply, which moves one position through the message with Name and
 * Records. For SMTP, Send writes, and ReadReply cuts whole replies out of buffer_, calling Fill
 * when it needs more bytes. What lies past a reply stays in buffer_, so pipelined answers can be
 * read one by one. Connect comes first and resets that state.
 */
#include "tests/sim/sim_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace mailsim_test {
namespace {

// Network byte order: 0x00 0x0F gives 15. There is no bounds check here, so callers make sure that
// both bytes exist.
uint16_t U16(const std::vector<uint8_t>& m, size_t at) {
  return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

// A name at `pos`; `*end` is set past it in the record. False when malformed.
bool Name(const std::vector<uint8_t>& m, size_t pos, std::string* out, size_t* end,
          bool* pointer_first) {
  out->clear();
  bool jumped = false;
  *pointer_first = pos < m.size() && m[pos] >= 0xC0;
  // The step limit ends pointer loops, as a pointer may lead back to itself. Each label, pointer
  // and closing zero takes one step.
  for (int steps = 0; steps < 64; ++steps) {
    if (pos >= m.size()) return false;
    uint8_t len = m[pos];
    if (len == 0) {
      // After a jump, `*end` already points past the pointer in the record and must not follow the
      // name to its target.
      if (!jumped) *end = pos + 1;
      return true;
    }
    if (len >= 0xC0) {
      if (pos + 1 >= m.size()) return false;
      if (!jumped) *end = pos + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12, the first
      // byte after the header.
      pos = static_cast<size_t>((len & 0x3F) << 8 | m[pos + 1]);
      continue;
    }
    if (pos + 1 + len > m.size()) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(&m[pos + 1]), len);
    pos += 1 + len;
  }
  return false;
}

// Reads `count` records from `*pos` and moves it past each one. On a malformed record it returns
// false, with the earlier ones still in `out`.
bool Records(const std::vector<uint8_t>& m, size_t* pos, int count,
             std::vector<ParsedRecord>* out) {
  for (int i = 0; i < count; ++i) {
    ParsedRecord r;
    size_t end = 0;
    // Ten fixed bytes follow the owner: type, class, a four-byte TTL that is not kept, and the
    // data length. With `end` at 40, the length is at 48 and the data starts at 50.
    if (!Name(m, *pos, &r.owner, &end, &r.owner_is_pointer) || end + 10 > m.size()) return false;
    r.type = U16(m, end);
    r.klass = U16(m, end + 2);
    size_t rdlength = U16(m, end + 8);
    size_t rdata = end + 10;
    if (rdata + rdlength > m.size()) return false;
    bool dummy;
    size_t skip;
    std::string name;
    if (r.type == 15) {
      // Names in the data are read against the whole message, since pointers count from its start.
      // The next record is found by the data length, so `skip` goes unused.
      if (!Name(m, rdata + 2, &name, &skip, &dummy)) return false;
      r.text = std::to_string(U16(m, rdata)) + " " + name;
    } else if (r.type == 5 || r.type == 12) {
      if (!Name(m, rdata, &name, &skip, &dummy)) return false;
      r.text = name;
    } else if (r.type == 6) {
      if (!Name(m, rdata, &name, &skip, &dummy)) return false;
      r.text = name;  // the primary server's name is enough here
    } else if (r.type == 1 && rdlength == 4) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", m[rdata], m[rdata + 1], m[rdata + 2],
                    m[rdata + 3]);
      r.text = buf;
    }
    out->push_back(r);
    *pos = rdata + rdlength;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildQuery(uint8_t id0, uint8_t id1, const std::string& name, uint16_t type,
                                uint16_t klass) {
  std::vector<uint8_t> q = {id0, id1, 0x01, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  // Each pass writes a length byte and a label: "a.test" becomes 1 a 4 test, and then `pos` is 7,
  // past the size of 6. Labels must not exceed 63 bytes, and a trailing dot would add a second
  // zero byte.
  while (pos <= name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - pos));
    q.insert(q.end(), name.begin() + static_cast<long>(pos), name.begin() + static_cast<long>(dot));
    pos = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(static_cast<uint8_t>(klass >> 8));
  q.push_back(static_cast<uint8_t>(klass));
  return q;
}

// Each early return leaves `ok` false but keeps the fields and records read so far.
ParsedReply ParseReply(const std::vector<uint8_t>& m) {
  ParsedReply r;
  if (m.size() < 12) return r;
  r.id0 = m[0];
  r.id1 = m[1];
  r.flags0 = m[2];
  r.flags1 = m[3];
  r.rcode = m[3] & 0x0F;
  r.qdcount = U16(m, 4);
  r.ancount = U16(m, 6);
  r.nscount = U16(m, 8);
  r.arcount = U16(m, 10);
  size_t pos = 12;
  for (int i = 0; i < r.qdcount; ++i) {
    std::string name;
    size_t end = 0;
    bool pointer;
    if (!Name(m, pos, &name, &end, &pointer)) return r;
    // The question's type and class, two bytes each, are skipped.
    pos = end + 4;
  }
  if (!Records(m, &pos, r.ancount, &r.answers)) return r;
  if (!Records(m, &pos, r.nscount, &r.authority)) return r;
  if (!Records(m, &pos, r.arcount, &r.additional)) return r;
  // The counted records must use up the message exactly; bytes left over make it malformed.
  r.ok = pos == m.size();
  return r;
}

std::vector<uint8_t> Exchange(uint16_t port, const std::vector<uint8_t>& query, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(port);
  std::vector<uint8_t> reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, query.data(), query.size(), 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      reply.resize(4096);
      ssize_t n = recv(fd, reply.data(), reply.size(), 0);
      // An error from recv gives an empty vector, just like a time-out.
      reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  close(fd);
  return reply;
}

SmtpClient::~SmtpClient() {
  Close();
}

// Can be called repeatedly, as fd_ is reset. closed_ stays as it was because it records the
// server's hang-up, not this one.
void SmtpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SmtpClient::Connect(const std::string& address, uint16_t port) {
  Close();
  closed_ = false;
  buffer_.clear();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Takes a dotted IPv4 address; no host name is looked up.
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  to.sin_port = htons(port);
  return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// Makes one wait and one read. False means a time-out if closed_ is still unset, otherwise an end
// of file or a read error.
bool SmtpClient::Fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string SmtpClient::ReadReply(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string reply;
  size_t scan = 0;
  while (true) {
    size_t lf;
    while ((lf = buffer_.find('\n', scan)) != std::string::npos) {
      std::string line = buffer_.substr(scan, lf - scan);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      scan = lf + 1;
      reply += (reply.empty() ? "" : "\n") + line;
      // A hyphen after the three-digit code announces another line: "250-mx" goes on, "250
      // 8BITMIME" ends the reply.
      if (line.size() < 4 || line[3] != '-') {
        buffer_.erase(0, scan);
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole reply, however many reads it takes. On failure nothing is
    // erased, so a partial reply is still there for a later call.
    if (closed_ || left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return {};
  }
}

bool SmtpClient::Send(const std::string& line) {
  std::string data = line + "\r\n";
  // Without MSG_NOSIGNAL, writing to a connection the server has closed could kill the test
  // process with SIGPIPE.
  return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Returns the oldest unread reply, so earlier ones must be read first for it to match this
// command.
std::string SmtpClient::Command(const std::string& line, int timeout_ms) {
  if (!Send(line)) return {};
  return ReadReply(timeout_ms);
}

bool SmtpClient::AnythingWithin(int timeout_ms) {
  if (!buffer_.empty() || closed_) return true;
  pollfd p{fd_, POLLIN, 0};
  // Nothing is consumed, so a following ReadReply still sees the data or the end of file.
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace mailsim_test

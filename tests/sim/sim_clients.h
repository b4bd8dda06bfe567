// Plain-socket clients for the mailsim tests: a tiny DNS query builder and
// reader, and a line-based SMTP client. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mailsim_test {

// Waits (bounded) until `predicate` holds; false on time-out.
template <typename F>
bool WaitFor(F predicate, int timeout_ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A DNS query as a client builds it: the ID bytes as given, flags 0x01 0x80,
// one question with an uncompressed name.
std::vector<uint8_t> BuildQuery(uint8_t id0, uint8_t id1, const std::string& name, uint16_t type,
                                uint16_t klass = 255);

struct ParsedRecord {
  std::string owner;
  uint16_t type = 0;
  uint16_t klass = 0;
  bool owner_is_pointer = false;  // the owner name is a two-byte compression pointer
  std::string text;               // MX: "pref host", CNAME/PTR: name, A: dotted
};

struct ParsedReply {
  bool ok = false;  // well-formed
  uint8_t id0 = 0, id1 = 0, flags0 = 0, flags1 = 0;
  int rcode = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::vector<ParsedRecord> answers, authority, additional;
};

ParsedReply ParseReply(const std::vector<uint8_t>& m);

// Sends `query` to 127.0.0.1:port over UDP and waits up to `timeout_ms`
// for one datagram. Empty on time-out.
std::vector<uint8_t> Exchange(uint16_t port, const std::vector<uint8_t>& query,
                              int timeout_ms = 3000);

// A blocking SMTP client with time-outs.
class SmtpClient {
 public:
  SmtpClient() = default;
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  bool Connect(const std::string& address, uint16_t port);
  // One whole reply (all lines of a multi-line reply, joined by "\n").
  // Empty on time-out or when the server closed (see closed()).
  std::string ReadReply(int timeout_ms = 3000);
  bool Send(const std::string& line);  // adds CR LF
  std::string Command(const std::string& line, int timeout_ms = 3000);
  // True once the server closed the connection (a read gave end of file).
  bool closed() const { return closed_; }
  // Waits up to `timeout_ms` for any byte or an end of file; true if one came.
  bool AnythingWithin(int timeout_ms);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

}  // namespace mailsim_test

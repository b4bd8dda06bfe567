// The SMTP reply reader over a real loopback connection: a peer sends the
// input and ends the stream.
//
// The first byte picks what reads it. Bit 6 clear: ReadReply alone, reading
// replies until the connection ends (or an empty line gives 0), into the
// dialogue's full buffer or, with bit 7, a small one (4..67 bytes) so that
// lines cut at the buffer's end are read too. Bit 6 set: the whole
// dialogue (greeting, HELO, MAIL FROM, RCPT TO for two addresses, RSET
// and QUIT), with VRFY (bit 0) and RSET (bit 1) switched on, so that the
// replies are also classified. The rest is what the server sends.
#include <cstring>
#include <vector>

#include "frame/globals.h"
#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "orblib/settings.h"
#include "smtp/smtp_client.h"

namespace {

constexpr int kGuard = 16;
constexpr char kGuardByte = '#';

fuzz::LoopbackPeer* Peer() {
  static fuzz::LoopbackPeer* peer = [] {
    auto* p = new fuzz::LoopbackPeer();
    if (!p->Start()) FUZZ_CHECK(!"no loopback listener");
    return p;
  }();
  return peer;
}

void ReadReplies(fuzz::LoopbackPeer* peer, int capacity, size_t input_size) {
  SMTPClient client;
  client.connection.Initialize(nullptr, 0, nullptr, nullptr);
  const bool connected = client.connection.CreateSocket(peer->spec().c_str(), 25, 0) == 0;
  if (connected) {
    peer->WaitSent();
    std::vector<char> buffer(static_cast<size_t>(capacity) + kGuard, kGuardByte);
    // Every call takes at least one byte or ends the loop; the input bounds it.
    for (size_t calls = 0; calls <= input_size + 1; ++calls) {
      const int n = client.ReadReply(buffer.data(), capacity);
      // Nothing past the capacity is touched, and the reply is terminated.
      for (int i = 0; i < kGuard; ++i) FUZZ_CHECK(buffer[static_cast<size_t>(capacity + i)] == kGuardByte);
      FUZZ_CHECK(std::memchr(buffer.data(), '\0', static_cast<size_t>(capacity)) != nullptr);
      if (n < 1) break;
      FUZZ_CHECK(n < capacity);
      FUZZ_CHECK(static_cast<size_t>(n) == std::strlen(buffer.data()));
    }
  }
  peer->Finish(connected);
  client.connection.Shutdown();
}

// Every log line is a terminated text of a bounded size.
void CheckLogLine(void* user, int32_t code, const char* text) {
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(strnlen(text, SMTPClient::kReplySize + 1) <= static_cast<size_t>(SMTPClient::kReplySize));
  ++*static_cast<int*>(user);
}

void CheckComment(const char* comment) {
  FUZZ_CHECK(std::memchr(comment, '\0', SMTPClient::kMinCommentSize) != nullptr);
}

void Dialogue(fuzz::LoopbackPeer* peer, uint8_t selector) {
  // The settings the dialogue reads; the greeting domain comes from the
  // caller, so nothing asks the machine's name or the DNS.
  const CM_settings saved = settings;
  settings.DetectDomain = 1;
  settings.UseSocks5 = 0;
  settings.UseVrfy = selector & 1;
  settings.DoRset = (selector >> 1) & 1;

  int lines = 0;
  SMTPClient client;
  client.SetTarget(peer->spec().c_str(), CheckLogLine, &lines);
  char comment[SMTPClient::kMinCommentSize];
  std::memset(comment, kGuardByte, sizeof comment);
  const int session = client.StartSession("check@example.test", "client.example.test", comment, sizeof comment);
  FUZZ_CHECK(session == SMTPClient::kSessionReady || session == SMTPClient::kSessionRefused ||
             session == SMTPClient::kSessionFailed);
  CheckComment(comment);
  // The connection is made before anything is read: it always exists.
  const bool connected = true;
  if (session == SMTPClient::kSessionReady) {
    for (const char* address : {"first@example.test", "postmaster@[192.0.2.25]"}) {
      std::memset(comment, kGuardByte, sizeof comment);
      const int verdict = client.CheckMailbox(address, comment, sizeof comment, 7);
      FUZZ_CHECK(verdict >= SMTPClient::kMailboxFailed && verdict <= SMTPClient::kMailboxUndetermined);
      CheckComment(comment);
      if (verdict == SMTPClient::kMailboxFailed) break;
    }
    client.EndSession();
  }
  FUZZ_CHECK(lines > 0);
  peer->Finish(connected);
  client.Disconnect();
  settings = saved;
}

}  // namespace

FUZZ_ENTRY(smtp_reply) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  fuzz::LoopbackPeer* peer = Peer();
  peer->Arm(in.rest(), in.rest_size());
  if (selector & 0x40) {
    Dialogue(peer, selector);
  } else {
    const int capacity = (selector & 0x80) ? 4 + (selector & 0x3f) : SMTPClient::kReplySize;
    ReadReplies(peer, capacity, in.rest_size());
  }
  return 0;
}

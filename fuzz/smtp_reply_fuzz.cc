// The SMTP reply reader over a real loopback connection: a peer sends the
// input and ends the stream, and ReadReply reads replies until the
// connection ends (or an empty line gives 0).
//
// The first byte picks the reply buffer: the dialogue's full size, or a
// small one (4..67 bytes) so that lines cut at the buffer's end are read
// too. The rest is what the server sends.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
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

}  // namespace

FUZZ_ENTRY(smtp_reply) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const int capacity = (selector & 0x80) ? 4 + (selector & 0x3f) : SMTPClient::kReplySize;

  fuzz::LoopbackPeer* peer = Peer();
  peer->Arm(in.rest(), in.rest_size());
  SMTPClient client;
  client.connection.Initialize(nullptr, 0, nullptr, nullptr);
  const bool connected = client.connection.CreateSocket(peer->spec().c_str(), 25, 0) == 0;
  if (connected) {
    peer->WaitSent();
    std::vector<char> buffer(static_cast<size_t>(capacity) + kGuard, kGuardByte);
    // Every call takes at least one byte or ends the loop; the input bounds it.
    for (size_t calls = 0; calls <= in.rest_size() + 1; ++calls) {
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
  return 0;
}

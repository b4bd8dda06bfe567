// The authoritative answers of the world's DNS server, as bytes: a pure
// function of the query and the world, so that it can be tested without a
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/world/world.h"

namespace mailsim {

struct DnsReply {
  bool send = false;  // false: no reply at all (garbage, a response, a dns_silent name)
  std::vector<uint8_t> bytes;
  uint32_t delay_ms = 0;  // the name's dns_latency_ms
};

// Replies larger than this are cut at a record boundary and marked
// truncated, as a server without EDNS does; over TCP the limit is the
// message's 16-bit length.
constexpr size_t kMaxUdpReply = 512;
constexpr size_t kMaxTcpReply = 65535;

// Builds the reply to one query datagram. Queries of class IN (1) and ANY
// (255) are answered; other classes get REFUSED. The ID bytes and the
// question are echoed as received; the owner name of every answer record
// is a compression pointer.
DnsReply AnswerQuery(const World& world, const uint8_t* query, size_t length,
                     size_t max_reply = kMaxUdpReply);

}  // namespace mailsim

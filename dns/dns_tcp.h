// One DNS exchange over TCP (RFC 7766): the query with its two-byte length,
// then the reply with its own, from the same server as the datagram that
// came back truncated. Through the Socks5 proxy's CONNECT when the DNS
// datagrams go through the proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class CM_settings;
class ClientTCPSock;

enum class TcpDnsOutcome { kReply, kFailed, kNoReply, kStopped };

// Waits at most `wait_ms` of real time for the whole reply, in steps of
// 100 ms that look at `stop`. `reply` gets the message without its length.
TcpDnsOutcome TcpDnsExchange(ClientTCPSock* tcp, const CM_settings& s, const char* server,
                             uint16_t default_port, const uint8_t* query, int query_len,
                             const std::atomic<int>* stop, uint32_t wait_ms,
                             std::vector<uint8_t>* reply);

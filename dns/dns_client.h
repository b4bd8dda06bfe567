// DNSClient: finds the mail relays (SMTP servers) of the domain of one e-mail
// address. It asks the two configured DNS servers itself, over UDP (directly,
// or through the Socks5 proxy unless UseMapping keeps DNS off it), for the
// domain's MX records, and leaves an ordered relay list in its own fields for
// the verification driver to walk. Three address forms need no DNS at all
// (mailbox@[server], mailbox@localhost, mailbox@1.2.3.4), repeated domains
// come from the exchanger cache, and with DirectDelivery a domain DNS says
// does not exist is tried as its own mail host.
//
// Every verification engine begins with a DNSClient (the engine derives from
// it). One client serves one check: Init when the check starts, one Resolve
// on the worker thread, the driver reads the relays, Release at the end.
// Progress goes out as log lines through the engine's callback.
//
// Threads: Stop may run on another thread while Resolve runs; it sets the
// stop flag and shuts the socket, and Resolve returns 0 within 100 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "transport/client_tcp_sock.h"
#include "transport/client_udp_sock.h"

class CM_settings;

// (log_ctx, code, one log line). The client always passes the code 0.
using DnsLogCallback = void (*)(void* ctx, int32_t code, const char* text);

enum DnsState {
  kDnsUnset = 0,     // constructed, not initialised
  kDnsIdle = 1,      // initialised, no relays held
  kDnsResolved = 3,  // holds a relay list
};

class DNSClient {
 public:
  static constexpr int kTextSize = 300;         // server and error texts
  static constexpr int kMaxRelays = 100;
  static constexpr int kResultTextSize = 1200;  // the caller's result_text
  static constexpr uint16_t kDnsPort = 53;
  // Per send: this many rounds of ten 100 ms steps before a resend.
  static constexpr int kWaitRounds = 12;
  static constexpr int kStepsPerRound = 10;
  static constexpr uint32_t kStepMs = 100;
  static constexpr int kMaxSends = 5;
  static constexpr int kAttemptsPerServer = 2;
  // How long the TCP exchange after a truncated reply may take, in all.
  static constexpr uint32_t kTcpWaitMs = 12000;

  DNSClient();
  ~DNSClient();  // Release, then the socket's own destruction
  DNSClient(const DNSClient&) = delete;
  DNSClient& operator=(const DNSClient&) = delete;

  // Only when Unset or Idle: copies the server texts ("host" or "host:port",
  // cut to 299 characters), keeps the callback, its context and the
  // DontUseCache flag; no relays; Idle.
  void Init(const char* primary, const char* secondary, DnsLogCallback log_fn, void* log_ctx,
            int dont_use_cache);
  // Finds the relays of `address` (its domain is the text after the first
  // "@"). `result_text` is the caller's buffer of kResultTextSize characters.
  // Returns n > 0 relays held (Resolved); 0 no relays and a definite answer
  // (the domain does not exist), also when not Idle or stopped; -1 no relays
  // and no definite answer.
  int Resolve(const char* address, char* result_text);
  // Frees the relays (Resolved -> Idle), then shuts the socket when Idle.
  void Release();
  // Sets the stop flag for good and shuts the socket. Any thread.
  void Stop();

  // The steps of Resolve.
  // Up to two attempts against one server; returns the relay count.
  int QueryServer(const char* address, const char* server);
  // One query exchange of up to five sends; returns the relay count.
  int QueryOnce(const char* address, const char* server);
  // 1 when the address names its server itself (no network).
  int TrySpecialForm(const char* address, char* result_text);
  // 1 when the domain was taken as its own relay (preference 512).
  int DirectFallback(const char* address);

  // Hands one line to log_fn(log_ctx, 0, text) when both are set.
  void Log(const char* text);
  // Logs catalogue message 90 + n.
  void LogMessage(int n);
  // Loads catalogue message 400 + n into dns_error.
  void SetError(int n);
  // Loads the text of DNS reply code `rcode` into dns_error (81-85, or 86
  // with the code); code 3 also sets not_found.
  void SetRcodeError(int rcode);

  bool stopped() const { return dns_stop.load(std::memory_order_acquire) != 0; }

  // The settings a lookup reads (the proxy route, DirectDelivery): the
  // check's own snapshot once UseSettings names one, else the process's
  // settings. The snapshot must outlive the client's use of it.
  void UseSettings(const CM_settings* snapshot) { config_ = snapshot; }
  const CM_settings& config() const;

  int dns_state;                 // DnsState
  std::atomic<int> dns_stop;     // set by Stop, never cleared
  char primary_dns[kTextSize];
  char secondary_dns[kTextSize];
  ClientUDPSock udp;
  ClientTCPSock tcp;             // for a reply that came back truncated
  DnsLogCallback log_fn;
  void* log_ctx;
  uint16_t query_id;             // identifier of the current exchange
  char dns_error[kTextSize];     // text of the last failure
  int32_t dns_reason;            // verdict::Reason of the last failure
  int not_found;                 // 1: the server last asked said "no such domain"
  int dont_use_cache;
  int relay_count;               // 0 to 100
  char* relays[kMaxRelays];      // owned; free with FreeRelayText
  uint16_t relay_prefs[kMaxRelays];

 private:
  // Appends one owned copy of `host` (of `length` bytes); false when full or
  // out of memory.
  bool AddRelay(const char* host, size_t length, uint16_t pref);
  // Logs that a host text of a DNS answer is no name to dial (shown with
  // its control bytes escaped).
  void LogSkippedName(const char* host, size_t length);
  // The socket's error text into dns_error, or catalogue message 400 + n
  // when it has none.
  void SetSocketError(int fallback);
  // Catalogue message `id` into dns_error, with its reason.
  void SetErrorMessage(uint32_t id, int32_t reason);
  // The exchange again over TCP after a truncated reply: true with the
  // reply in `out`; false with dns_error set.
  bool AskOverTcp(const char* server, const uint8_t* query, int query_len, std::vector<uint8_t>* out);
  // Opens the route and socket for `server`; false with dns_error set.
  bool OpenExchange(const char* server);

  const CM_settings* config_ = nullptr;
};

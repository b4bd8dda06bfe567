// The dialogue of one SMTP session with a world's exchanger: command lines
// in, replies out. No sockets and no clock of its own, so every behaviour
// can be tested line by line; the server (smtp_server.h) adds the network,
// the latency and the hang-ups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/world/counters.h"
#include "sim/world/greylist.h"
#include "sim/world/world.h"

namespace mailsim {

struct SmtpAction {
  std::string reply;   // whole reply, every line ended by CR LF; empty: say nothing
  bool close = false;  // hang up once `reply` (if any) is sent
};

class SmtpSession {
 public:
  // `world`, `exchanger`, `greylist` and `counters` must outlive the session.
  SmtpSession(const World& world, const Exchanger& exchanger, Greylist& greylist,
              Counters& counters, std::string client_ip);

  // What the server says when the connection is accepted.
  SmtpAction Open();
  // One command line, without its line end. `now_ms` is a monotonic time,
  // read only by greylisting.
  SmtpAction OnLine(std::string_view line, uint64_t now_ms);

 private:
  SmtpAction Helo(bool extended, std::string_view arg);
  SmtpAction Mail(std::string_view arg);
  SmtpAction Rcpt(std::string_view arg, uint64_t now_ms);
  SmtpAction Vrfy(std::string_view arg);
  SmtpAction Say(std::string text) const;  // one reply line

  const World& world_;
  const Exchanger& exchanger_;
  Greylist& greylist_;
  Counters& counters_;
  std::string client_ip_;
  bool refused_ = false;  // the greeting refused the session: only QUIT is served
  bool helo_ = false;
  bool in_mail_ = false;
  std::string sender_;
  int recipients_ = 0;
};

// The reply texts that the client side's classification looks for.
extern const char kBlocklistDomain[];  // "spamhaus.org"
extern const char kDynamicPhrase[];    // "no longer accepts connections from dynamically assigned"
extern const char kOverQuotaPhrase[];  // "over quota"

}  // namespace mailsim

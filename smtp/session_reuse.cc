// Sessions of SMTPClient kept for the next group of the same exchanger
// (smtp/session_pool.h): the key a session is kept under, going on in a
// kept one (RSET in front of the next group's MAIL FROM), and keeping one.
#include <unistd.h>

#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "smtp/extended_dialogue.h"
#include "smtp/session_pool.h"
#include "smtp/smtp_client.h"

std::string SMTPClient::ReuseKey(const char* sender, const char* own_domain,
                                 const char* divider) const {
  // Through a proxy the connection is the proxy's; without RSET a second
  // transaction could not be started in it.
  if (!smtp_reuse::Enabled() || !smtp_extended::Enabled() || config().UseSocks5 != 0 ||
      config().DoRset == 0) {
    return std::string();
  }
  std::string key = relay;
  key += '\n';
  key += std::to_string(GetDefaultSmtpPort());
  key += '\n';
  key += sender;
  key += '\n';
  // With DetectDomain off the greeting domain comes from the connection's
  // own address, the same for every session of this host.
  key += config().DetectDomain != 0 ? own_domain : "\x01";
  key += '\n';
  key += divider;
  return key;
}

bool SMTPClient::ResumeKeptSession(const char* sender, const char* own_domain,
                                   const char* divider, char* comment, int comment_size,
                                   int* result) {
  const bool skip = skip_kept_;
  skip_kept_ = false;
  if (skip || !PipeliningAllowed()) return false;
  const std::string key = ReuseKey(sender, own_domain, divider);
  smtp_reuse::ParkedSession kept;
  if (key.empty() || !smtp_reuse::Take(key, &kept)) return false;
  connection.Shutdown();
  connection.Initialize(nullptr, 0, nullptr, nullptr);
  if (!connection.AdoptDirect(kept.fd)) {
    close(kept.fd);
    return false;
  }
  ResetInbox();
  *result = 0;
  if (stopped()) {
    connection.Shutdown();
    return true;
  }
  reuse_key_ = key;
  opening_log_ = std::move(kept.opening);
  session_domain_ = kept.domain;
  session_recipients_ = kept.recipients;
  session_opened_ = kept.opened;
  pipelining_listed_ = true;
  stream_.Reset();
  // The group's log shows how the session was opened, as if it were new.
  for (const std::string& line : opening_log_) LogLine(line.c_str(), 0);

  char command[kReplySize];
  FormatMailFrom(sender, divider, session_domain_.c_str(), command, kReplySize);
  *result = StartPipelinedGroup(command, divider, sender, own_domain, comment, comment_size, true);
  return true;
}

int SMTPClient::ReopenSession(const char* sender, const char* own_domain, char* comment,
                              int comment_size) {
  ForgetGroup();
  connection.Shutdown();
  skip_kept_ = true;
  return StartSession(sender, own_domain, comment, comment_size);
}

bool SMTPClient::KeepSession() {
  if (reuse_key_.empty() || stopped()) return false;
  smtp_reuse::ParkedSession kept;
  kept.key = reuse_key_;
  kept.domain = session_domain_;
  kept.opening = opening_log_;
  kept.recipients = session_recipients_;
  kept.opened = session_opened_;
  if (!smtp_reuse::MayGoOn(kept)) return false;
  kept.fd = connection.ReleaseDirect();
  if (kept.fd < 0) return false;
  const int fd = kept.fd;
  if (!smtp_reuse::Park(std::move(kept))) {
    // No room: this session ends as any other.
    if (!connection.AdoptDirect(fd)) close(fd);
    return false;
  }
  ForgetGroup();
  return true;
}

// The verification dialogue of SMTPClient: greeting, HELO, MAIL FROM, RCPT TO
// (with an optional VRFY for the log), RSET and QUIT. No message is ever sent.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "dns/own_domain.h"
#include "frame/messages.h"
#include "frame/globals.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "platform/format.h"
#include "smtp/extended_dialogue.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"
#include "verdict/features.h"
#include "verdict/reply_verdict.h"

using smtp_text::BeginsWith;
using smtp_text::Contains;
using smtp_text::CopyComment;
using smtp_text::CopyText;
using smtp_text::HasLineBreak;
using smtp_text::kBlockListDomains;
using smtp_text::ReplyCode;
using smtp_text::ToLowerAscii;

namespace {

constexpr int kDomainSize = 300;
// Catalogue offsets inside the SMTP error group (message 70 + n).
constexpr int kErrBadState = 1;
constexpr int kErrLineBreak = 5;
constexpr uint32_t kMsgProtocol = 73;
constexpr uint32_t kMsgStepTimeout = 541;     // no reply in time
constexpr uint32_t kMsgConnectTimeout = 542;  // no connection in time

// CmdDivider holds at most two characters; read it bounded in case the
// field was filled without its NUL.
void CopyDivider(const CM_settings& s, char (&out)[CM_settings::kDividerSize + 1]) {
  size_t n = strnlen(s.CmdDivider, CM_settings::kDividerSize);
  std::memcpy(out, s.CmdDivider, n);
  out[n] = '\0';
}

bool IsRcptAccepted(int code) { return code == 250 || code == 251; }

}  // namespace

void SMTPClient::NoteReply(const char* reply, int step) {
  const verdict::ReplyVerdict v =
      verdict::ClassifyReply(reply, static_cast<verdict::Step>(step),
                             verdict::FeatureOn(verdict::kReadEnhancedCodes));
  last_verdict.Clear();
  last_verdict.SetReason(v.reason);
  last_verdict.reply_code = v.reply_code;
  verdict::FormatEnhancedCode(v.enhanced, last_verdict.enhanced_code, verdict::VerdictInfo::kEnhancedSize);
}

void SMTPClient::NoteFailure(verdict::Reason reason) {
  last_verdict.Clear();
  last_verdict.SetReason(reason);
}

verdict::Reason SMTPClient::ConnectFailureReason() {
  if (connection.use_proxy == 0) return verdict::Reason::kMxUnreachable;
  // Through the proxy: its replies about the target (network or host
  // unreachable, connection refused) mean the exchanger cannot be reached;
  // anything else is the proxy's own failure.
  for (uint32_t id = 513; id <= 515; ++id) {
    char text[kTextSize] = "";
    LoadMessage(id, text, sizeof text);
    if (text[0] != '\0' && std::strcmp(text, last_error) == 0) return verdict::Reason::kMxUnreachable;
  }
  return verdict::Reason::kProxyFailure;
}

int SMTPClient::Fail(uint32_t id, int32_t code, char* comment, int comment_size, int result) {
  // A reply that was read keeps the reason it gave; a lost connection, an
  // unreadable reply or a step that ran out of time is the exchanger's fault.
  if (id == kMsgStepTimeout) {
    NoteFailure(verdict::Reason::kSmtpTimeout);
  } else if (id == kMsgConnectTimeout) {
    NoteFailure(verdict::Reason::kMxUnreachable);
  } else if (id != kMsgProtocol || last_verdict.reason == 0) {
    NoteFailure(verdict::Reason::kProtocolError);
  }
  SetErrorMessage(id, code);
  connection.Shutdown();
  CopyText(comment, comment_size, last_error);
  return result;
}

bool SMTPClient::ReadSessionReply(char* reply, char* comment, int comment_size, int* result) {
  int got = ReadReply(reply, kReplySize);
  if (got < 1) {
    *result = Fail(FaultMessage(0), 0, comment, comment_size, kSessionFailed);
    return false;
  }
  if (got < 3) {
    *result = Fail(kMsgProtocol, 0, comment, comment_size, kSessionFailed);
    return false;
  }
  if (stopped()) {
    *result = 0;
    return false;
  }
  LogLine(reply, 0);
  return true;
}

void SMTPClient::ChooseGreetingDomain(const char* own_domain, char* out, int out_size) {
  out[0] = '\0';
  if (config().DetectDomain != 0) {
    CopyText(out, out_size, own_domain);
  } else {
    int fd = connection.GetSocket();
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET) {
      char name[NI_MAXHOST];
      if (getnameinfo(reinterpret_cast<sockaddr*>(&local), length, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) == 0) {
        CopyText(out, out_size, name);
      }
      if (IsDomainName(out) == 0) DetectOwnDomain(local.sin_addr.s_addr, out, out_size);
      // A name found in DNS is outside input like any other: one that would
      // break the HELO line is not a name we can announce.
      if (HasLineBreak(out)) out[0] = '\0';
    }
  }
  if (out[0] == '\0') CopyText(out, out_size, "localhost");
}

int SMTPClient::StartSession(const char* sender, const char* own_domain, char* comment,
                             int comment_size) {
  if (sender == nullptr) sender = "";
  if (own_domain == nullptr) own_domain = "";
  if (state != 1) {
    SetError(kErrBadState, 0);
    CopyText(comment, comment_size, last_error);
    return kSessionFailed;
  }
  CopyText(comment, comment_size, "");
  NoteFailure(verdict::Reason::kProtocolError);

  char divider[CM_settings::kDividerSize + 1];
  CopyDivider(config(), divider);
  // A sender, domain or divider with a line break would let a setting add
  // commands of its own to the dialogue. Refuse before anything is sent: the
  // same refusal would follow on every relay, so the session is refused.
  if (HasLineBreak(sender) || HasLineBreak(divider) ||
      (config().DetectDomain != 0 && HasLineBreak(own_domain))) {
    SetError(kErrLineBreak, 0);
    connection.Shutdown();
    CopyText(comment, comment_size, last_error);
    return kSessionRefused;
  }

  int resumed = 0;
  if (ResumeKeptSession(sender, own_domain, divider, comment, comment_size, &resumed)) {
    return resumed;
  }
  // The opening of a session that may be kept is logged again for each
  // group that goes on in it.
  struct StopRecording {
    SMTPClient* client;
    ~StopRecording() { client->recording_opening_ = false; }
  } stop_recording{this};
  reuse_key_ = ReuseKey(sender, own_domain, divider);
  opening_log_.clear();
  recording_opening_ = !reuse_key_.empty();

  int opened = OpenConnection(comment, comment_size);
  if (opened != 1) {
    if (opened == -1) NoteFailure(ConnectFailureReason());
    return opened;
  }

  char reply[kReplySize];
  int result = 0;
  last_verdict.Clear();
  if (!ReadSessionReply(reply, comment, comment_size, &result)) return result;
  NoteReply(reply, static_cast<int>(verdict::Step::kGreeting));
  CopyComment(comment, comment_size, reply);
  ToLowerAscii(reply);
  if (!BeginsWith(reply, "220")) {
    if (Contains(reply, kBlockListDomains[0]) || Contains(reply, smtp_text::kDynamicPhrase)) {
      connection.Shutdown();
      return kSessionRefused;
    }
    return Fail(kMsgProtocol, 0, comment, comment_size, kSessionFailed);
  }

  char domain[kDomainSize];
  ChooseGreetingDomain(own_domain, domain, kDomainSize);

  if (!Greet(domain, reply, comment, comment_size, &result)) return result;
  recording_opening_ = false;
  session_domain_ = domain;

  char command[kReplySize];
  FormatMailFrom(sender, divider, domain, command, kReplySize);
  if (MayPipeline()) {
    return StartPipelinedGroup(command, divider, sender, own_domain, comment, comment_size, false);
  }
  if (stopped()) return 0;
  LogLine(command, 0);
  if (SendCommand(command) == 0) return FailToSend(comment, comment_size);

  if (stopped()) return 0;
  int got = ReadReply(reply, kReplySize);
  if (stopped()) return 0;
  return MailReplyResult(reply, got, comment, comment_size);
}

int SMTPClient::MailReplyResult(char* reply, int got, char* comment, int comment_size) {
  if (got < 1) return Fail(FaultMessage(0), 0, comment, comment_size, kSessionFailed);
  if (got < 3) return Fail(kMsgProtocol, 0, comment, comment_size, kSessionFailed);
  if (stopped()) return 0;
  LogLine(reply, 0);
  NoteReply(reply, static_cast<int>(verdict::Step::kMailFrom));
  CopyComment(comment, comment_size, reply);
  ToLowerAscii(reply);
  if (Contains(reply, kBlockListDomains[0])) {
    last_verdict.SetReason(verdict::Reason::kSenderBlocked);
    connection.Shutdown();
    return kSessionRefused;
  }
  if (!BeginsWith(reply, "250")) return Fail(kMsgProtocol, 0, comment, comment_size, kSessionRefused);
  last_verdict.Clear();
  return kSessionReady;
}

int SMTPClient::FailToSend(char* comment, int comment_size) {
  // A session out of step would be read out of step on any exchanger the
  // same way: its addresses get the protocol error as their answer.
  const int result = fault_ == kOutOfStep ? kSessionRefused : kSessionFailed;
  return Fail(FaultMessage(0), 0, comment, comment_size, result);
}

bool SMTPClient::SendGreeting(const char* verb, const char* domain, char* reply, char* comment,
                              int comment_size, int* result) {
  *result = 0;
  if (stopped()) return false;
  char command[kReplySize];
  platform::FormatText(command, kReplySize, "%s %s", verb, domain);
  if (SendCommand(command) == 0) {
    *result = FailToSend(comment, comment_size);
    return false;
  }
  if (stopped()) return false;
  LogLine(command, 0);
  last_verdict.Clear();
  if (!ReadSessionReply(reply, comment, comment_size, result)) return false;
  NoteReply(reply, static_cast<int>(verdict::Step::kHelo));
  return true;
}

bool SMTPClient::Greet(const char* domain, char* reply, char* comment, int comment_size,
                       int* result) {
  pipelining_listed_ = false;
  if (smtp_extended::Enabled()) {
    if (!SendGreeting("EHLO", domain, reply, comment, comment_size, result)) return false;
    if (BeginsWith(reply, "250")) {
      pipelining_listed_ = smtp_extended::ListsExtension(reply, "PIPELINING");
      return true;
    }
    // A server that does not know EHLO, or refuses it as such, is greeted
    // the old way in the same session; any other refusal is one of HELO's.
    if (!smtp_extended::AsksForHelo(ReplyCode(reply))) {
      *result = Fail(kMsgProtocol, 0, comment, comment_size, kSessionRefused);
      return false;
    }
  }
  if (!SendGreeting("HELO", domain, reply, comment, comment_size, result)) return false;
  if (!BeginsWith(reply, "250")) {
    *result = Fail(kMsgProtocol, 0, comment, comment_size, kSessionRefused);
    return false;
  }
  return true;
}

void SMTPClient::FormatMailFrom(const char* sender, const char* divider, const char* domain,
                                char* out, int out_size) {
  if (sender[0] == '\0') {
    platform::FormatText(out, out_size, "MAIL FROM:%s<postmaster@%s>", divider, domain);
  } else {
    platform::FormatText(out, out_size, "MAIL FROM:%s<%s>", divider, sender);
  }
}

bool SMTPClient::FormatRcpt(const char* address, const char* divider, char* out, int out_size) {
  if (HasLineBreak(address) || HasLineBreak(divider)) return false;
  char mailbox[kReplySize];
  const char* asked = address;
  if (strnlen(address, kReplySize) < static_cast<size_t>(kReplySize) &&
      ParseBracketAddress(mailbox, kReplySize, address) == 1) {
    asked = mailbox;
  }
  platform::FormatText(out, out_size, "RCPT TO:%s<%s>", divider, asked);
  return true;
}

int SMTPClient::CheckMailbox(const char* address, char* comment, int comment_size, int32_t code) {
  if (connection.GetSocket() == kInvalidSocket) return kMailboxFailed;
  if (stopped()) return 0;
  if (address == nullptr) address = "";
  NoteFailure(verdict::Reason::kProtocolError);

  char divider[CM_settings::kDividerSize + 1];
  CopyDivider(config(), divider);
  // An address from a list must not carry a second command in with it.
  // Nothing is sent; the session stays open for the next address.
  char buffer[kReplySize];
  if (!FormatRcpt(address, divider, buffer, kReplySize)) {
    NoteFailure(verdict::Reason::kSyntax);
    SetError(kErrLineBreak, code);
    CopyText(comment, comment_size, last_error);
    return kMailboxUndetermined;
  }
  LogLine(buffer, code);
  int got = 0;
  if (!TakeGroupReply(buffer, buffer, kReplySize, &got)) {
    if (SendCommand(buffer) == 0) return Fail(FaultMessage(code), code, comment, comment_size, kMailboxFailed);
    if (stopped()) return 0;
    got = ReadReply(buffer, kReplySize);
  }
  if (got < 1) return Fail(FaultMessage(code), code, comment, comment_size, kMailboxFailed);
  if (stopped()) return 0;
  if (got < 3) return Fail(kMsgProtocol, code, comment, comment_size, kMailboxFailed);
  if (stopped()) return 0;
  LogLine(buffer, code);

  int reply_code = ReplyCode(buffer);
  if (config().UseVrfy != 0 && IsRcptAccepted(reply_code)) {
    // For the log only: the VRFY answer never changes the result.
    char mailbox[kReplySize];
    platform::FormatText(mailbox, kReplySize, "VRFY %s", address);
    LogLine(mailbox, code);
    const bool sent = SendCommand(mailbox) != 0;
    if (stopped()) return 0;
    // Unsent (the connection failed, or stray data waits, which the next
    // command finds again): there is no reply to read.
    if (sent && ReadReply(mailbox, kReplySize) > 0) LogLine(mailbox, code);
  }

  CopyComment(comment, comment_size, buffer);
  if (stopped()) return 0;
  const char* comment_source = buffer;

  // Block lists and "over quota" undetermined, 250/251 exists, 550-553 does
  // not exist, except where the reply says it is not about the mailbox
  // (verdict/reply_verdict.h).
  const verdict::ReplyVerdict v = verdict::ClassifyReply(
      comment_source, verdict::Step::kRcpt, verdict::FeatureOn(verdict::kReadEnhancedCodes));
  last_verdict.Clear();
  last_verdict.SetReason(v.reason);
  last_verdict.reply_code = v.reply_code;
  verdict::FormatEnhancedCode(v.enhanced, last_verdict.enhanced_code, verdict::VerdictInfo::kEnhancedSize);
  return v.outcome;
}

void SMTPClient::EndSession(uint32_t reply_wait_ms) {
  if (connection.GetSocket() == kInvalidSocket) return;
  if (pipelining_) {
    EndPipelinedSession(reply_wait_ms);
    return;
  }
  // The answers are in: nothing read from here on changes them, so these
  // commands go whatever waits unread.
  if (config().DoRset != 0) {
    const bool sent = SendCommand("RSET", false) != 0;
    if (stopped()) return;
    LogLine("RSET", 0);
    if (stopped()) return;
    int command_ms = 0;
    GetSmtpTimeouts(nullptr, nullptr, &command_ms);
    if (reply_wait_ms < static_cast<uint32_t>(command_ms)) connection.SetTimeLimit(reply_wait_ms);
    char reply[kReplySize];
    int got = sent && reply_wait_ms > 0 ? ReadReply(reply, kReplySize) : 0;
    if (stopped()) return;
    if (got > 0) LogLine(reply, 0);
    if (stopped()) return;
  }
  SendCommand("QUIT", false);
  if (stopped()) return;
  LogLine("QUIT", 0);
  connection.Shutdown();
}

int SMTPClient::ParseBracketAddress(char* out, int out_size, const char* address) {
  if (address == nullptr) return 0;
  size_t length = std::strlen(address);
  if (length < 5 || address[length - 1] != ']') return 0;
  const char* at = std::strchr(address, '@');
  if (at == nullptr || at[1] != '[') return 0;
  size_t at_index = static_cast<size_t>(at - address);
  // '@', '[', one character at least, ']'.
  if (length - at_index < 4) return 0;
  if (out == nullptr || out_size < 1) return 1;
  size_t n = at_index < static_cast<size_t>(out_size - 1) ? at_index : static_cast<size_t>(out_size - 1);
  std::memcpy(out, address, n);
  out[n] = '\0';
  return 1;
}

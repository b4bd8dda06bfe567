// The pipelined group of SMTPClient (RFC 2920): MAIL FROM and the RCPT TO of
// every planned address in one write, then their replies, each handed to the
// step that would have read it one command at a time, so that logs, comments
// and results are those of the classic dialogue.
//
// The replies of a group are read and checked before any of them is used: a
// reply that names another recipient of the group than the one it answers,
// replies that stop coming while the connection stays open, or more replies
// than commands mean that the server's answers cannot be matched to the
// commands. Then no answer of the group is taken, the relay is remembered as
// one that breaks PIPELINING, and the session is opened again and asked one
// command at a time. A connection that closes in the middle of the group is
// a lost connection, as it is one command at a time: the replies that came
// are used, the first address without one fails with message 72.
#include <cstring>

#include "frame/globals.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "smtp/extended_dialogue.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"

namespace {

// Catalogue offset inside the SMTP error group (message 70 + n), and the
// message of a lost connection.
constexpr int kErrProtocol = 3;
constexpr uint32_t kMsgConnectionLost = 72;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(const char* a, size_t a_length, const std::string& b) {
  if (a_length != b.size()) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The path of a command line: the text between its first '<' and the next
// '>' ("RCPT TO:<bob@x.test>" gives "bob@x.test").
std::string CommandPath(const std::string& line) {
  size_t open = line.find('<');
  size_t close = open == std::string::npos ? open : line.find('>', open);
  if (close == std::string::npos) return std::string();
  return line.substr(open + 1, close - open - 1);
}

// True when `reply` names, in angle brackets, one of `paths` other than
// paths[own] and not paths[own] itself: an answer to another command.
bool NamesAnotherPath(const char* reply, const std::vector<std::string>& paths, size_t own) {
  for (const char* open = std::strchr(reply, '<'); open != nullptr;
       open = std::strchr(open + 1, '<')) {
    const char* close = std::strchr(open + 1, '>');
    if (close == nullptr) return false;
    const size_t length = static_cast<size_t>(close - open - 1);
    if (length == 0 || SameNoCase(open + 1, length, paths[own])) continue;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i != own && !paths[i].empty() && SameNoCase(open + 1, length, paths[i])) return true;
    }
  }
  return false;
}

}  // namespace

void SMTPClient::PlanGroup(const char* const* addresses, int count) {
  planned_.clear();
  for (int i = 0; i < count && addresses != nullptr; ++i) planned_.push_back(addresses[i]);
}

void SMTPClient::ForgetGroup() {
  pipelining_ = false;
  group_lines_.clear();
  group_replies_.clear();
  group_taken_.clear();
  stream_.Reset();
}

int SMTPClient::GroupWaitMs() const {
  // Never longer than a command's own time limit.
  int command_ms = 0;
  GetSmtpTimeouts(nullptr, nullptr, &command_ms);
  return command_ms > 0 && command_ms < pipeline_wait_ms ? command_ms : pipeline_wait_ms;
}

bool SMTPClient::PipeliningAllowed() const {
  // VRFY waits for the answer to its RCPT TO, so a group with VRFY is asked
  // one command at a time.
  return smtp_extended::Enabled() && config().UseVrfy == 0 && !planned_.empty() &&
         !smtp_extended::IsDistrusted(relay);
}

bool SMTPClient::MayPipeline() const { return pipelining_listed_ && PipeliningAllowed(); }

int SMTPClient::StartPipelinedGroup(const char* mail_line, const char* divider,
                                    const char* sender, const char* own_domain, char* comment,
                                    int comment_size, bool rset_first) {
  ForgetGroup();
  // The wire text of the group, and the path each reply must not name
  // another one of (index 0: MAIL FROM).
  std::string wire = rset_first ? "RSET\r\n" : "";
  wire += mail_line;
  wire += "\r\n";
  std::vector<std::string> paths{CommandPath(mail_line)};
  char line[kReplySize];
  for (const char* address : planned_) {
    // An address with a line break is not sent; CheckMailbox refuses it.
    if (!FormatRcpt(address != nullptr ? address : "", divider, line, kReplySize)) continue;
    group_lines_.emplace_back(line);
    group_taken_.push_back(false);
    paths.push_back(CommandPath(line));
    wire += line;
    wire += "\r\n";
  }

  if (stopped()) return 0;
  // Bytes already waiting answer none of the group's commands: a fresh
  // session is out of step; a kept one is not trusted, and the group goes
  // to a new session.
  if (InputWaiting()) {
    ForgetGroup();
    if (rset_first) return ReopenSession(sender, own_domain, comment, comment_size);
    LogLine(mail_line, 0);
    fault_ = kOutOfStep;
    return FailToSend(comment, comment_size);
  }
  if (rset_first) LogLine("RSET", 0);
  if (connection.SendAll(wire.data(), static_cast<int>(wire.size())) == 0) {
    ForgetGroup();
    if (rset_first) return ReopenSession(sender, own_domain, comment, comment_size);
    LogLine(mail_line, 0);
    return Fail(kMsgConnectionLost, 0, comment, comment_size, kSessionFailed);
  }
  StartReplyLimit();
  pipelining_ = true;
  session_recipients_ += static_cast<int>(group_lines_.size());

  char reply[kReplySize];
  if (rset_first) {
    int got = stream_.Next(connection, reply, kReplySize, GroupWaitMs());
    if (got == SmtpReplyStream::kStopped || stopped()) return 0;
    if (got > 0) LogLine(reply, 0);
    // A kept session the server closed while it waited, or that it no
    // longer serves: the group goes to a new session.
    if (got < 0 || !smtp_text::BeginsWith(reply, "250")) {
      return ReopenSession(sender, own_domain, comment, comment_size);
    }
  }

  // Every reply first; none is used before all of them are known to match.
  std::string mail_reply;
  int mail_got = 0;
  bool matched = true;
  const size_t expected = group_lines_.size() + 1;
  for (size_t i = 0; i < expected; ++i) {
    int got = stream_.Next(connection, reply, kReplySize, GroupWaitMs());
    if (got == SmtpReplyStream::kStopped || stopped()) return 0;
    if (got == SmtpReplyStream::kLost) {
      if (i == 0) mail_got = -1;
      break;  // a lost connection: CheckMailbox fails where the replies end
    }
    // A line that is no reply, like a reply that does not come, leaves the
    // group's answers unmatched; asked again one command at a time, the
    // classic reader ends the session on it as a protocol error.
    if (got == SmtpReplyStream::kTimedOut || got == SmtpReplyStream::kNoReply ||
        NamesAnotherPath(reply, paths, i)) {
      matched = false;
      break;
    }
    if (i == 0) {
      mail_got = got;
      mail_reply = reply;
    } else {
      group_replies_.emplace_back(reply);
    }
  }
  if (matched && group_replies_.size() + 1 == expected && stream_.HasMore(connection)) {
    matched = false;  // more replies than commands
  }
  if (stopped()) return 0;

  if (!matched) {
    // Nothing of this group can be trusted: ask it again, one command at a
    // time, in a new session (StartSession no longer pipelines this relay).
    DistrustRelay();
    connection.Shutdown();
    return StartSession(sender, own_domain, comment, comment_size);
  }

  LogLine(mail_line, 0);
  smtp_text::CopyText(reply, kReplySize, mail_reply.c_str());
  int result = MailReplyResult(reply, mail_got, comment, comment_size);
  if (result != kSessionReady) ForgetGroup();
  return result;
}

void SMTPClient::DistrustRelay() {
  smtp_extended::Distrust(relay);
  SetError(kErrProtocol, 0);  // logs message 73
  ForgetGroup();
}

bool SMTPClient::TakeGroupReply(const char* rcpt_line, char* out, int out_size, int* got) {
  if (!pipelining_) return false;
  // Every reply of the group has been read and matched to its command, so
  // the driver may take them in any order (a catch-all probe sent with the
  // group is taken only when it is asked for). A line the group did not
  // send, or one taken already, is asked one command at a time.
  size_t index = 0;
  while (index < group_lines_.size() && (group_taken_[index] || group_lines_[index] != rcpt_line)) {
    ++index;
  }
  if (index == group_lines_.size()) return false;
  group_taken_[index] = true;
  if (index >= group_replies_.size()) {
    *got = -1;  // the connection was lost before this reply
    return true;
  }
  smtp_text::CopyText(out, out_size, group_replies_[index].c_str());
  *got = static_cast<int>(std::strlen(out));
  return true;
}

void SMTPClient::EndPipelinedSession(uint32_t reply_wait_ms) {
  if (stream_.HasMore(connection)) {
    // Replies nobody asked for: the server does not keep to the group.
    DistrustRelay();
    SendCommand("QUIT", false);
    if (stopped()) return;
    LogLine("QUIT", 0);
    connection.Shutdown();
    return;
  }
  if (KeepSession()) return;
  if (config().DoRset != 0) {
    static constexpr char kRsetQuit[] = "RSET\r\nQUIT\r\n";
    connection.SendAll(kRsetQuit, static_cast<int>(sizeof kRsetQuit - 1));
    StartReplyLimit();
    if (stopped()) return;
    LogLine("RSET", 0);
    if (stopped()) return;
    char reply[kReplySize];
    const int group_wait_ms = GroupWaitMs();
    const int wait_ms = reply_wait_ms < static_cast<uint32_t>(group_wait_ms)
                            ? static_cast<int>(reply_wait_ms)
                            : group_wait_ms;
    int got = wait_ms > 0 ? stream_.Next(connection, reply, kReplySize, wait_ms) : 0;
    if (stopped()) return;
    if (got > 0) LogLine(reply, 0);
    if (stopped()) return;
  } else {
    SendCommand("QUIT", false);
    if (stopped()) return;
  }
  LogLine("QUIT", 0);
  ForgetGroup();
  connection.Shutdown();
}

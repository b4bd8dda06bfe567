/*
 * Turns each command line of one connection into reply text and a hang-up flag. OnLine splits off
 * the verb, counts it, lets the exchanger's scripted behaviour pre-empt the answer, and then hands
 * the argument to Helo, Mail, Rcpt or Vrfy. The session flags enforce the order: HELO or EHLO
 * before MAIL, and an accepted MAIL before RCPT or DATA. Rcpt and Vrfy both ask World::Decide
 * about a mailbox, but only Rcpt goes on to greylisting and the full-mailbox replies.
 */
#include "sim/world/smtp_session.h"

namespace mailsim {

const char kBlocklistDomain[] = "spamhaus.org";
const char kDynamicPhrase[] = "no longer accepts connections from dynamically assigned";
const char kOverQuotaPhrase[] = "over quota";

namespace {

// Counts accepted recipients only: after 1000 replies of 250 within one mail, the next well-formed
// RCPT gets 452.
constexpr int kMaxRecipients = 1000;

// Indexed by the numeric value of Verb, so the order must match the enum, with the entry for
// kOther last.
constexpr const char* kVerbNames[kVerbCount] = {"HELO", "EHLO", "MAIL", "RCPT", "VRFY",
                                                "RSET", "QUIT", "NOOP", "DATA", "OTHER"};

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The search leaves out the last name, which is the fallback. An empty word matches nothing and
// also ends up as kOther.
Verb ParseVerb(std::string_view word) {
  for (int i = 0; i < kVerbCount - 1; ++i) {
    if (EqualsNoCase(word, kVerbNames[i])) return static_cast<Verb>(i);
  }
  return Verb::kOther;
}

// The result is a view into the caller's buffer, valid only as long as that buffer is.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "FROM:<path> params" or "TO: <path>" -> the path without brackets and
// source route. False when the keyword or the brackets are wrong.
bool ParsePath(std::string_view arg, std::string_view keyword, std::string* path) {
  arg = TrimBlanks(arg);
  if (arg.size() < keyword.size() || !EqualsNoCase(arg.substr(0, keyword.size()), keyword))
    return false;
  arg = TrimBlanks(arg.substr(keyword.size()));
  std::string_view p;
  // The null path "<>" is accepted here and yields an empty string, which MAIL needs for bounces;
  // Rcpt rejects an empty path itself.
  if (!arg.empty() && arg.front() == '<') {
    size_t close = arg.find('>');
    if (close == std::string_view::npos) return false;
    // In "<a@b> SIZE=10" the closing bracket is at index 4, so three characters from index 1 give
    // "a@b"; the parameters behind it are ignored.
    p = arg.substr(1, close - 1);
  } else {
    // Without brackets the path ends at the first blank, or at the end of the argument. Nothing at
    // all is an error in this form.
    size_t end = arg.find_first_of(" \t");
    p = arg.substr(0, end);
    if (p.empty()) return false;
  }
  if (!p.empty() && p.front() == '@') {  // source route "@a,@b:user@domain"
    size_t colon = p.find(':');
    if (colon == std::string_view::npos) return false;
    p = p.substr(colon + 1);
  }
  // Keeps spaces and stray brackets out of the path, which Rcpt echoes between brackets of its
  // own.
  for (char c : p) {
    if (c == ' ' || c == '<' || c == '>') return false;
  }
  *path = std::string(p);
  return true;
}

}  // namespace

const char* VerbName(Verb v) {
  return kVerbNames[static_cast<int>(v)];
}

SmtpSession::SmtpSession(const World& world, const Exchanger& exchanger, Greylist& greylist,
                         Counters& counters, std::string client_ip)
    : world_(world),
      exchanger_(exchanger),
      greylist_(greylist),
      counters_(counters),
      client_ip_(std::move(client_ip)) {}

// Adds the line end itself, so callers pass text without one. `close` stays false; OnLine sets it
// afterwards for QUIT.
SmtpAction SmtpSession::Say(std::string text) const {
  SmtpAction a;
  a.reply = std::move(text) + "\r\n";
  return a;
}

SmtpAction SmtpSession::Open() {
  switch (exchanger_.behaviour) {
    case Behaviour::kSilent:
      return {};
    case Behaviour::kCloseMidDialogue:
      // An empty reply with `close` set hangs up without a greeting. The other closing points get
      // the normal greeting and are handled in OnLine.
      if (exchanger_.close_at == CloseAt::kGreeting) return {"", true};
      break;
    case Behaviour::kDynamicIp:
      // Nothing resets this flag, so it holds for the rest of the session. The connection stays
      // open until the client quits or drops it.
      refused_ = true;
      return Say("554 5.7.1 " + exchanger_.host_name + ": this server " + kDynamicPhrase +
                 " IP addresses; your address [" + client_ip_ + "] is listed as dynamic");
    default:
      break;
  }
  return Say("220 " + exchanger_.host_name + " ESMTP mailsim");
}

SmtpAction SmtpSession::OnLine(std::string_view line, uint64_t now_ms) {
  // Only the first space splits the line: "MAIL FROM:<a@b>" gives "MAIL" and "FROM:<a@b>". A
  // leading space leaves an empty word, which is answered as an unknown command.
  size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string_view arg =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  Verb verb = ParseVerb(word);
  // Counted before the behaviour is looked at, so commands that get silence or a hang-up are
  // counted too.
  counters_.Command(verb);

  if (exchanger_.behaviour == Behaviour::kSilent) return {};
  if (exchanger_.behaviour == Behaviour::kCloseMidDialogue) {
    // The verb alone triggers the hang-up, even when the command is malformed or out of order.
    bool at =
        (exchanger_.close_at == CloseAt::kHelo && (verb == Verb::kHelo || verb == Verb::kEhlo)) ||
        (exchanger_.close_at == CloseAt::kMail && verb == Verb::kMail) ||
        (exchanger_.close_at == CloseAt::kRcpt && verb == Verb::kRcpt);
    if (at) return {"", true};
  }
  // Must come before the refused_ test, so that a refused session can still end with a 221.
  if (verb == Verb::kQuit) {
    SmtpAction a = Say("221 2.0.0 Bye");
    a.close = true;
    return a;
  }
  if (refused_) return Say("503 5.5.1 Error: no service, send QUIT");

  switch (verb) {
    case Verb::kHelo:
      return Helo(false, arg);
    case Verb::kEhlo:
      return Helo(true, arg);
    case Verb::kMail:
      return Mail(arg);
    case Verb::kRcpt:
      return Rcpt(arg, now_ms);
    case Verb::kVrfy:
      return Vrfy(arg);
    case Verb::kRset:
      // HELO stays in force. sender_ may keep its old value, because it is read only while
      // in_mail_ is set and Mail overwrites it then.
      in_mail_ = false;
      recipients_ = 0;
      return Say("250 2.0.0 Ok");
    case Verb::kNoop:
      return Say("250 2.0.0 Ok");
    case Verb::kData:
      // Nothing is ever delivered here: this world only answers questions.
      if (!in_mail_) return Say("503 5.5.1 Error: need MAIL command");
      return Say("554 5.7.0 Error: this server verifies addresses and takes no mail");
    default:
      if (line.empty()) return Say("500 5.5.2 Error: bad syntax");
      return Say("502 5.5.2 Error: command not recognized");
  }
}

SmtpAction SmtpSession::Helo(bool extended, std::string_view arg) {
  if (TrimBlanks(arg).empty())
    return Say(extended ? "501 Syntax: EHLO hostname" : "501 Syntax: HELO hostname");
  // A repeated greeting is allowed and drops any mail in progress; one without a host name leaves
  // the state as it was.
  helo_ = true;
  in_mail_ = false;
  recipients_ = 0;
  if (!extended) return Say("250 " + exchanger_.host_name);
  SmtpAction a;
  // In a multi-line reply every line but the last has a hyphen after the code. A new extension
  // therefore goes before 8BITMIME, or the client stops reading too early.
  a.reply = "250-" + exchanger_.host_name + (exchanger_.pipelining ? "\r\n250-PIPELINING" : "") +
            "\r\n250-SIZE 10240000\r\n250-VRFY\r\n250-ENHANCEDSTATUSCODES\r\n250 "
            "8BITMIME\r\n";
  return a;
}

SmtpAction SmtpSession::Mail(std::string_view arg) {
  if (!helo_) return Say("503 5.5.1 Error: send HELO/EHLO first");
  if (in_mail_) return Say("503 5.5.1 Error: nested MAIL command");
  std::string path;
  if (!ParsePath(arg, "FROM:", &path)) return Say("501 5.5.4 Syntax: MAIL FROM:<address>");
  // The refusal leaves in_mail_ false, so a pipelined RCPT that follows gets 503.
  if (exchanger_.behaviour == Behaviour::kBlocklist) {
    return Say("554 5.7.1 Service unavailable; Client host [" + client_ip_ +
               "] blocked using zen." + kBlocklistDomain + "; https://www." + kBlocklistDomain +
               "/query/ip/" + client_ip_);
  }
  in_mail_ = true;
  // Lower-cased because it can become part of the greylist key, where a change of case must not
  // look like a new sender.
  sender_ = ToLower(path);
  recipients_ = 0;
  return Say("250 2.1.0 Ok");
}

SmtpAction SmtpSession::Rcpt(std::string_view arg, uint64_t now_ms) {
  if (!in_mail_) return Say("503 5.5.1 Error: need MAIL command");
  std::string path;
  if (!ParsePath(arg, "TO:", &path)) return Say("501 5.5.4 Syntax: RCPT TO:<address>");
  // A bare mailbox ("RCPT TO:<alice>", as a client asks for alice@[address])
  // is one of this exchanger's own domain, as a mail server takes it.
  size_t at = path.rfind('@');
  // Refuses "", "@b" and "a@". For a bare "alice" `at` is npos, so the substr below takes the
  // whole path as the local part.
  if (path.empty() || at == 0 || (at != std::string::npos && at + 1 == path.size())) {
    return Say("501 5.1.3 Bad recipient address syntax");
  }
  if (recipients_ >= kMaxRecipients) return Say("452 4.5.3 Error: too many recipients");
  std::string_view local = std::string_view(path).substr(0, at);
  const std::string domain = world_.RecipientDomain(
      exchanger_,
      at == std::string::npos ? std::string_view() : std::string_view(path).substr(at + 1));
  const std::string bracketed = "<" + path + ">";

  // Relay denial and unknown users are answered before greylisting and never touch its state. A
  // full mailbox passes on, so on a greylisted domain it first gets 450.
  RecipientDecision decision = world_.Decide(local, domain);
  switch (decision) {
    case RecipientDecision::kRelayDenied:
      return Say("554 5.7.1 " + bracketed + ": Relay access denied");
    case RecipientDecision::kUnknownUser:
      return Say("550 5.1.1 " + bracketed +
                 ": Recipient address rejected: User unknown in virtual mailbox table");
    default:
      break;
  }
  if (const DomainSpec* grey = world_.GreylistDomain(domain)) {
    std::string key = ToLower(local) + "@" + domain;
    if (grey->greylist_key == GreylistKey::kSenderRecipient) key = sender_ + " " + key;
    if (!greylist_.Pass(key, grey->greylist_retry_after_ms, now_ms)) {
      return Say("450 4.2.0 " + bracketed + ": Recipient address rejected: Greylisted, see " +
                 "http://postgrey.schweikert.ch/help/" + grey->name + ".html");
    }
  }
  const DomainSpec* spec = world_.MailDomain(ToLower(domain));
  if (decision == RecipientDecision::kFull) {
    if (spec != nullptr && !spec->full_reply.empty()) return Say(spec->full_reply);
    return Say("552 5.2.2 " + bracketed + ": Recipient address rejected: Mailbox full, " +
               kOverQuotaPhrase);
  }
  // A scripted reply replaces the 250 and the recipient is not counted, whatever code the text
  // carries.
  if (spec != nullptr && !spec->rcpt_reply.empty()) return Say(spec->rcpt_reply);
  ++recipients_;
  return Say("250 2.1.5 Ok");
}

// Needs neither HELO nor MAIL and changes no state.
SmtpAction SmtpSession::Vrfy(std::string_view arg) {
  std::string target(TrimBlanks(arg));
  if (!target.empty() && target.front() == '<' && target.back() == '>')
    target = target.substr(1, target.size() - 2);
  if (target.empty()) return Say("501 5.5.4 Syntax: VRFY address");
  size_t at = target.rfind('@');
  if (at == 0 || (at != std::string::npos && at + 1 == target.size())) {
    return Say("501 5.1.3 Bad address syntax");
  }
  std::string domain = world_.RecipientDomain(
      exchanger_,
      at == std::string::npos ? std::string_view() : std::string_view(target).substr(at + 1));
  switch (world_.Decide(target.substr(0, at), domain)) {
    case RecipientDecision::kRelayDenied:
      return Say("554 5.7.1 <" + target + ">: Relay access denied");
    case RecipientDecision::kUnknownUser:
      return Say("550 5.1.1 <" + target +
                 ">: Recipient address rejected: User unknown in virtual mailbox table");
    default:
      // A full mailbox lands here as well as an accepted one, so VRFY does not tell them apart.
      return Say("252 2.0.0 " + target);
  }
}

}  // namespace mailsim

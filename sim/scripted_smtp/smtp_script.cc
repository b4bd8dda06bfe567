/*
 * Builds the pieces of scripted SMTP conversations: functions that format reply text, and
 * functions that return a Step, a callable run against one connection. A Step returns true to let
 * the script go on and false to end it, calling Fail first when the client broke an expectation.
 * Command lines are recorded before they are judged, so a rejected line is still in vars
 * "commands". ServeDialogue is one long step that plays a whole server from MailServerOptions.
 */
#include "sim/scripted_smtp/smtp_script.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <utility>

namespace sim::smtp {

namespace {

std::string Lower(std::string text) {
  // tolower is undefined for most negative values, which bytes above 127 can be as plain char;
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

void Record(ScriptConn& c, const std::string& line) { c.vars["commands"] += line + "\n"; }

bool SendReply(ScriptConn& c, const std::string& text, bool bytewise) {
  std::string wire = Line(text);
  if (!bytewise) return c.Send(wire);
  return SendBytewise(wire)(c);
}

// The text between the first '<' and the next '>', or everything after the
// colon when there are no brackets.
std::string Mailbox(const std::string& line) {
  size_t open = line.find('<');
  if (open != std::string::npos) {
    size_t close = line.find('>', open);
    // For "RCPT TO:<a@b>" open is 8 and close is 12, so 12 - 8 - 1 = 3 characters, "a@b", are
    // taken. Without a '>' the rest of the line is.
    return line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace

std::string Line(const std::string& text) { return text + "\r\n"; }

std::string Lines(std::initializer_list<std::string> texts) {
  std::string out;
  for (const std::string& t : texts) out += Line(t);
  return out;
}

std::string MultiLine(int code, std::initializer_list<std::string> texts) {
  std::string out;
  size_t i = 0;
  for (const std::string& t : texts) {
    ++i;
    // i is 1-based here, so it equals the size on the last line: code 250 with {"a", "b"} gives
    // "250-a", then "250 b".
    out += std::to_string(code) + (i == texts.size() ? " " : "-") + t + "\r\n";
  }
  return out;
}

// Leaves off the final CR LF, because SendReply adds it. With no extensions the host line is
// itself the last and reads "250 mx.sim.test".
std::string EhloReply(std::initializer_list<std::string> extensions) {
  std::string out = "250";
  out += extensions.size() == 0 ? " " : "-";
  out += "mx.sim.test";
  size_t i = 0;
  for (const std::string& e : extensions) {
    ++i;
    out += "\r\n250";
    out += i == extensions.size() ? " " : "-";
    out += e;
  }
  return out;
}

std::string Filler(size_t n, char fill) { return std::string(n, fill); }

Step SendBytewise(std::string bytes) {
  return [bytes](ScriptConn& c) {
    int one = 1;
    // Without this the kernel may merge the small writes into larger segments.
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char b : bytes) {
      if (c.stopping() || !c.Send(std::string(1, b))) return false;
    }
    return true;
  };
}

Step ExpectCommand(std::string prefix) {
  return [prefix](ScriptConn& c) {
    std::string line;
    if (!c.ReadLine(&line)) {
      c.Fail("expected a command \"" + prefix + "...\", got none");
      return false;
    }
    Record(c, line);
    if (!StartsWithNoCase(line, prefix)) {
      c.Fail("expected a command \"" + prefix + "...\", got \"" + line + "\"");
      return false;
    }
    return true;
  };
}

Step ReadCommand() {
  return [](ScriptConn& c) {
    std::string line;
    if (!c.ReadLine(&line)) {
      c.Fail("expected a command, got none");
      return false;
    }
    Record(c, line);
    return true;
  };
}

Step WaitClientClose() {
  return [](ScriptConn& c) {
    c.WaitPeerClose();
    return false;
  };
}

Step ServeDialogue(MailServerOptions options) {
  return [options](ScriptConn& c) {
    if (!SendReply(c, options.greeting, options.bytewise)) return false;
    std::string line;
    while (c.ReadLine(&line)) {
      Record(c, line);
      std::string reply;
      bool quit = false;
      // Bytes already received beyond this line mean the client did not wait for the reply. This
      // has to be tested before SendReply, since afterwards a next command may rightly arrive.
      if (options.lockstep && !c.TakePending().empty()) {
        c.Fail("\"" + line + "\" came with the next command before its reply");
        return false;
      }
      if (StartsWithNoCase(line, "EHLO") && !options.ehlo_reply.empty()) {
        reply = options.ehlo_reply;
      } else if (StartsWithNoCase(line, "HELO") || StartsWithNoCase(line, "EHLO")) {
        reply = options.helo_reply;
      } else if (StartsWithNoCase(line, "MAIL FROM:")) {
        reply = options.mail_reply;
      } else if (StartsWithNoCase(line, "RCPT TO:")) {
        std::string box = Lower(Mailbox(line));
        reply = options.unknown_reply;
        // Scanned rather than looked up because the map's keys are case-sensitive. There is no
        // break, so among keys that differ only in case the last in map order decides: "bob" over
        // "BOB".
        for (const auto& [name, answer] : options.mailboxes) {
          if (Lower(name) == box) reply = answer;
        }
      } else if (StartsWithNoCase(line, "VRFY")) {
        reply = options.vrfy_reply;
      } else if (StartsWithNoCase(line, "RSET")) {
        reply = options.rset_reply;
      } else if (StartsWithNoCase(line, "NOOP")) {
        reply = "250 2.0.0 Ok";
      } else if (StartsWithNoCase(line, "DATA")) {
        reply = "554 5.5.1 Error: no valid recipients";
      } else if (StartsWithNoCase(line, "QUIT")) {
        reply = options.quit_reply;
        quit = true;
      } else {
        reply = "502 5.5.2 Error: command not recognized";
      }
      if (!SendReply(c, reply, options.bytewise)) return false;
      // Ends the script once the goodbye has gone out; Fail is not called, so this is a normal
      // end.
      if (quit) return false;
    }
    return false;
  };
}

Script MailServer(MailServerOptions options) { return Script().Then(ServeDialogue(std::move(options))); }

}  // namespace sim::smtp

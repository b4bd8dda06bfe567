// Scripted SMTP servers on a sim::TcpScriptServer, for the tests of the SMTP
// dialogue and of everything above it.
//
// Reply by reply, for the exact edge cases:
//
//   sim::TcpScriptServer server;
//   server.AddScript(sim::Script()
//       .Send(sim::smtp::Lines({"220-mx.test", "220 ready"}))
//       .Then(sim::smtp::ExpectCommand("HELO "))
//       .Then(sim::smtp::SendBytewise(sim::smtp::Line("250 mx.test")))
//       .Then(sim::smtp::ExpectCommand("MAIL FROM:"))
//       .Close());
//
// or a server that holds a whole dialogue by a mailbox table:
//
//   server.AddScript(sim::smtp::MailServer({.mailboxes = {{"bob@x.test", "250 ok"}}}));
//
// Every command line a step reads is appended to the connection's vars
// "commands", one line each, ended by "\n" (read it with
// server.vars(i)["commands"] once the connection finished).
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "sim/scripted/tcp_script_server.h"

namespace sim::smtp {

// One reply line as it goes on the wire: the text and CR LF.
std::string Line(const std::string& text);
// Lines joined by CR LF, each ended by CR LF.
std::string Lines(std::initializer_list<std::string> texts);
// A multi-line reply: every line "code-text" but the last, "code text".
std::string MultiLine(int code, std::initializer_list<std::string> texts);
// `n` bytes of `fill` (for lines of 3000 bytes and more).
std::string Filler(size_t n, char fill = 'x');

// Sends `bytes` one byte per send (TCP_NODELAY), so that the client's reads
// see a reply in as many pieces as the network delivers.
Step SendBytewise(std::string bytes);
// Reads one command line; fails the script unless it begins with `prefix`
// (compared without regard to case). Records the line in vars "commands".
Step ExpectCommand(std::string prefix);
// Reads one command line, whatever it says, and records it.
Step ReadCommand();
// Waits until the client closes (or the server stops); records nothing.
Step WaitClientClose();

struct MailServerOptions {
  std::string greeting = "220 mx.sim.test ESMTP ready";
  std::string helo_reply = "250 mx.sim.test";
  // The reply to EHLO; empty: helo_reply. A multi-line one lists extensions
  // (EhloReply below).
  std::string ehlo_reply;
  std::string mail_reply = "250 2.1.0 Ok";
  // RCPT TO replies by mailbox (the text between < and >, compared without
  // regard to case); a mailbox not listed gets `unknown_reply`.
  std::map<std::string, std::string> mailboxes;
  std::string unknown_reply = "550 5.1.1 User unknown";
  std::string vrfy_reply = "252 2.0.0 Cannot VRFY user";
  std::string rset_reply = "250 2.0.0 Ok";
  std::string quit_reply = "221 2.0.0 Bye";
  // Every reply of the dialogue is sent one byte per send.
  bool bytewise = false;
  // The client must wait for each reply before its next command: a command
  // line that arrived together with the one before it fails the script.
  bool lockstep = false;
};
// An EHLO reply for MailServerOptions::ehlo_reply: "250-mx.sim.test", then
// one line per extension, the last with "250 " (lines joined by CR LF).
std::string EhloReply(std::initializer_list<std::string> extensions);
// Greets, then answers command lines until QUIT (answered, then the
// connection is closed) or the client closes: HELO/EHLO, MAIL FROM, RCPT TO
// by the mailbox table, VRFY, RSET, NOOP; anything else "502 5.5.2 Error:
// command not recognized", DATA "554 5.5.1 Error: no valid recipients" (a
// verifier must never send it). Records every command line.
Step ServeDialogue(MailServerOptions options);
// A script of only ServeDialogue.
Script MailServer(MailServerOptions options);

}  // namespace sim::smtp

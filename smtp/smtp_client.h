// SMTPClient: the verification engine's connection to one mail exchanger at a
// time, and the dialogue that asks it whether mailboxes exist without ever
// sending a message (greeting, HELO, MAIL FROM, RCPT TO, optional VRFY, then
// RSET and QUIT; never EHLO, never DATA).
//
// One client lives inside each engine and serves every relay of a check in
// turn: SetTarget, StartSession, CheckMailbox for each address of the group on
// the same connection, EndSession. Everything sent and received, and every
// failure, is reported line by line through the log callback.
//
// Threads: the engine's worker alone runs the dialogue. Abort (and Disconnect)
// may be called from the thread that stops the check; the stop flag is set
// before the connection is shut, so a worker blocked in a read wakes with a
// failure and then sees the flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/client_tcp_sock.h"

class CM_settings;

// (callback user, code handed to the logging call, one log line).
using SmtpLogCallback = void (*)(void* user, int32_t code, const char* text);

class SMTPClient {
 public:
  static constexpr int kTextSize = 300;     // relay and last-error fields
  static constexpr int kReplySize = 3000;   // command and reply buffers
  // Every comment buffer handed to the dialogue must hold at least this many
  // bytes: an error text fills up to 299 characters plus the NUL.
  static constexpr int kMinCommentSize = 300;

  // Results of StartSession.
  static constexpr int kSessionReady = 0;
  static constexpr int kSessionRefused = 2;
  static constexpr int kSessionFailed = -1;
  // Results of CheckMailbox.
  static constexpr int kMailboxExists = 1;
  static constexpr int kMailboxMissing = 0;
  static constexpr int kMailboxUndetermined = 2;
  static constexpr int kMailboxFailed = -1;

  SMTPClient();
  ~SMTPClient();  // Disconnect, then the connection's own destruction
  SMTPClient(const SMTPClient&) = delete;
  SMTPClient& operator=(const SMTPClient&) = delete;

  // Names the relay to talk to ("host" or "host:port"; a relay without a port
  // is reached on GetDefaultSmtpPort(), normally 25) and the log callback.
  // The relay text is cut to 299 characters.
  void SetTarget(const char* relay_spec, SmtpLogCallback callback, void* user);
  // Shuts the connection (once a target was set).
  void Disconnect();
  // Sets the stop flag for good, then shuts the connection. Any thread.
  void Abort();

  // Opens the connection and runs greeting, HELO and MAIL FROM.
  // `sender` is the YourEmail copy (empty: postmaster at the greeting domain),
  // `own_domain` the YourDomain copy, `comment` the first address's comment
  // buffer of `comment_size` bytes (at least kMinCommentSize).
  // Returns 0 ready, 2 the relay refuses us (connection closed), -1 this relay
  // failed (connection closed); 0 also when stopped.
  int StartSession(const char* sender, const char* own_domain, char* comment, int comment_size);
  // Asks RCPT TO for one address (plain, or mailbox@[server]); every log line
  // carries `code`. Returns 1 exists, 0 does not exist, 2 undetermined (the
  // connection stays open), -1 no session or connection lost (closed); 0 also
  // when stopped.
  int CheckMailbox(const char* address, char* comment, int comment_size, int32_t code);
  // RSET (with the DoRset setting) and QUIT, then closes; nothing without an
  // open connection.
  void EndSession();

  // For "mailbox@[server]" writes "mailbox" into `out` (`out_size` bytes,
  // cut to fit) and returns 1; otherwise 0 and `out` untouched.
  static int ParseBracketAddress(char* out, int out_size, const char* address);

  // Reads one whole reply, lines joined by CR LF, no final CR LF, always
  // NUL-terminated. Returns its length; below 1 when the connection failed;
  // 0 when stopped or when capacity < 4.
  int ReadReply(char* buffer, int capacity);
  // Reads and drops the rest of a multi-line reply that overflowed
  // ReadReply's buffer; false when the connection broke or it never ends.
  bool DrainReply();
  // Hands `text` to the callback when both a callback and a user are set.
  void LogLine(const char* text, int32_t code);
  // Logs catalogue message 60 + n.
  void LogMessage(int n, int32_t code);
  // Loads catalogue message 70 + n into last_error and logs it.
  void SetError(int n, int32_t code);

  bool stopped() const { return stop.load(std::memory_order_acquire) != 0; }

  // The settings a session reads (sender domain detection, VRFY, RSET, the
  // proxy): the check's own snapshot once UseSettings names one, else the
  // process's settings. The snapshot must outlive the client's use of it.
  void UseSettings(const CM_settings* snapshot) { config_ = snapshot; }
  const CM_settings& config() const;

  std::atomic<int32_t> state;    // 0 new, 1 target set (Disconnect may read it from another thread)
  std::atomic<int32_t> stop;     // 1 once Abort ran; never cleared
  char relay[kTextSize];
  ClientTCPSock connection;
  SmtpLogCallback log_callback;
  void* callback_user;
  char last_error[kTextSize];

 private:
  int OpenConnection(char* comment, int comment_size);
  void ChooseGreetingDomain(const char* own_domain, char* out, int out_size);
  // SetError(n), close, last error into the comment; returns `result`.
  int Fail(int n, int32_t code, char* comment, int comment_size, int result);
  // Reads the reply to the greeting or to HELO into `reply` (kReplySize
  // bytes) and logs it. False when the session ends here, with what it
  // returns in *result: failed when the connection broke or the reply is
  // shorter than a code, 0 when stopped.
  bool ReadSessionReply(char* reply, char* comment, int comment_size, int* result);
  int SendCommand(const char* line);

  const CM_settings* config_ = nullptr;
};

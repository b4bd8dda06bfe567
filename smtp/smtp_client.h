// SMTPClient: the verification engine's connection to one mail exchanger at a
// time, and the dialogue that asks it whether mailboxes exist without ever
// sending a message (greeting, HELO, MAIL FROM, RCPT TO, optional VRFY, then
// RSET and QUIT; never DATA). With the extended dialogue on
// (smtp/extended_dialogue.h) a session greets with EHLO and, when the server
// lists PIPELINING, sends MAIL FROM and the group's RCPT TO in one write
// (smtp/pipelined_group.cc); otherwise it is the classic one, HELO and one
// command at a time.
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
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "smtp/reply_stream.h"
#include "transport/client_tcp_sock.h"
#include "verdict/verdict_info.h"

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
  // open connection. The RSET reply is awaited at most the command time
  // limit and at most `reply_wait_ms` (0: not at all), so that answers
  // already read are not held up by a server that never answers RSET.
  void EndSession(uint32_t reply_wait_ms = kNoWaitBound);

  // The addresses the driver will ask next, in this order, so that a session
  // that may pipeline sends their RCPT TO together with MAIL FROM. The texts
  // must stay valid until EndSession; an empty plan (count 0) asks one at a
  // time. SetTarget forgets the plan.
  void PlanGroup(const char* const* addresses, int count);
  // True while the session pipelines (EHLO listed PIPELINING and the
  // extended dialogue is on).
  bool pipelining() const { return pipelining_; }

  // How long a pipelined group waits for its next reply (ms) before the
  // reply counts as missing (at most the command time limit of
  // SetSmtpTimeouts); a test shortens it.
  static constexpr int kPipelineWaitMs = 30000;
  int pipeline_wait_ms = kPipelineWaitMs;

  // For "mailbox@[server]" writes "mailbox" into `out` (`out_size` bytes,
  // cut to fit) and returns 1; otherwise 0 and `out` untouched.
  static int ParseBracketAddress(char* out, int out_size, const char* address);

  // Reads one whole reply, lines joined by CR LF, no final CR LF, always
  // NUL-terminated. Every line must begin with the reply code (three digits,
  // the same on every line) followed by '-' (more lines follow), a space or
  // the line's end (the last line). What does not fit in the buffer is read
  // to the reply's end and dropped (at most kMaxDroppedBytes), so that it is
  // never taken for the next reply. Returns its length; below 1 when the
  // connection failed, timed out or sent something that is no reply (see
  // fault()); 0 when stopped or when capacity < 4.
  int ReadReply(char* buffer, int capacity);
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

  // Why the last failed read or send of the dialogue failed.
  enum Fault {
    kNoFault = 0,
    kLost,        // the connection broke (or the client was stopped)
    kTimedOut,    // the step's time limit passed (SetSmtpTimeouts)
    kNoReply,     // a line that is no reply line
    kEndless,     // a reply that runs on past kMaxDroppedBytes
    kOutOfStep,   // the server sent data that no command asked for
  };
  Fault fault() const { return fault_; }
  // True when the session ended because the server sent data that no
  // command asked for: nothing read on it afterwards can be trusted.
  bool lost_step() const { return fault_ == kOutOfStep; }
  // Bytes of a reply past the caller's buffer read and dropped before the
  // server counts as broken.
  static constexpr int kMaxDroppedBytes = 256 * 1024;
  // EndSession's wait for the RSET reply without a bound of the caller.
  static constexpr uint32_t kNoWaitBound = UINT32_MAX;

  std::atomic<int32_t> state;    // 0 new, 1 target set (Disconnect may read it from another thread)
  std::atomic<int32_t> stop;     // 1 once Abort ran; never cleared
  char relay[kTextSize];
  ClientTCPSock connection;
  SmtpLogCallback log_callback;
  void* callback_user;
  char last_error[kTextSize];
  // What the last StartSession or CheckMailbox found out: its reason, the
  // deciding reply code and enhanced code (the exchanger is the caller's).
  verdict::VerdictInfo last_verdict;

 private:
  // last_verdict from a classified reply, or from a failure of ours.
  void NoteReply(const char* reply, int step);
  void NoteFailure(verdict::Reason reason);
  // The reason of a connection that could not be opened.
  verdict::Reason ConnectFailureReason();
  int OpenConnection(char* comment, int comment_size);
  void ChooseGreetingDomain(const char* own_domain, char* out, int out_size);
  // SetErrorMessage(id), close, last error into the comment; returns `result`.
  int Fail(uint32_t id, int32_t code, char* comment, int comment_size, int result);
  // Fail for a session command that was not sent (see SendCommand): the
  // relay failed, or it is out of step (result 2).
  int FailToSend(char* comment, int comment_size);
  // Reads the reply to the greeting or to HELO into `reply` (kReplySize
  // bytes) and logs it. False when the session ends here, with what it
  // returns in *result: failed when the connection broke or the reply is
  // shorter than a code, 0 when stopped.
  bool ReadSessionReply(char* reply, char* comment, int comment_size, int* result);
  const CM_settings* config_ = nullptr;
  // "RCPT TO:" with the divider and the mailbox text of `address` into
  // `out`; false (nothing written) when the address holds a line break.
  static bool FormatRcpt(const char* address, const char* divider, char* out, int out_size);
  // Step of StartSession: HELO, or EHLO (then HELO when it is refused) with
  // the extended dialogue. False when the session ends here (*result).
  bool Greet(const char* domain, char* reply, char* comment, int comment_size, int* result);
  // Sends one greeting command and reads its reply into `reply`.
  bool SendGreeting(const char* verb, const char* domain, char* reply, char* comment,
                    int comment_size, int* result);
  // The MAIL FROM reply in `reply` (`got` as ReadReply gave it) made into
  // StartSession's result; logs and copies it.
  int MailReplyResult(char* reply, int got, char* comment, int comment_size);

  // The pipelined group (pipelined_group.cc).
  // True when this session sends the planned group in one write.
  bool MayPipeline() const;
  // The same, the server's EHLO reply aside (the dialogue, the settings and
  // the plan allow it).
  bool PipeliningAllowed() const;
  // pipeline_wait_ms, bounded by the command time limit.
  int GroupWaitMs() const;
  // Sends MAIL FROM (`mail_line`) and the planned RCPT TO lines (with
  // `divider`) in one
  // write, reads every reply and checks they match; then maps the MAIL FROM
  // reply as the classic session does. On replies that do not match it
  // distrusts the relay and opens the session again, one command at a time.
  // `rset_first`: a kept session that goes on (RSET in front of the group).
  int StartPipelinedGroup(const char* mail_line, const char* divider, const char* sender,
                          const char* own_domain, char* comment, int comment_size,
                          bool rset_first);
  // For CheckMailbox: when `rcpt_line` is a line of the group not taken
  // yet, its reply goes into `out` and *got is what ReadReply would have
  // given.
  bool TakeGroupReply(const char* rcpt_line, char* out, int out_size, int* got);
  // For EndSession: RSET (with DoRset) and QUIT in one write; the RSET
  // reply waited for at most `reply_wait_ms`.
  void EndPipelinedSession(uint32_t reply_wait_ms);
  void ForgetGroup();
  // Ends the session and opens a new one for the same group (never a kept
  // one); StartSession's result.
  int ReopenSession(const char* sender, const char* own_domain, char* comment, int comment_size);
  // Remembers the relay as one that breaks PIPELINING, logs message 73 and
  // forgets the group.
  void DistrustRelay();

  // Sessions kept for the next group (session_reuse.cc).
  // "MAIL FROM:" with the divider and the sender (or postmaster@domain).
  static void FormatMailFrom(const char* sender, const char* divider, const char* domain,
                             char* out, int out_size);
  // The key of the session StartSession would open, or "" when such a
  // session may not be kept (through the proxy, without RSET).
  std::string ReuseKey(const char* sender, const char* own_domain, const char* divider) const;
  // Goes on in a kept session for this relay when there is one: true with
  // StartSession's result in *result.
  bool ResumeKeptSession(const char* sender, const char* own_domain, const char* divider,
                         char* comment, int comment_size, int* result);
  // Keeps the session for the next group instead of ending it; false when
  // it may not be kept (it is then ended as usual).
  bool KeepSession();

  bool recording_opening_ = false;       // LogLine keeps its lines in opening_log_
  std::vector<std::string> opening_log_;  // connect, greeting, EHLO of this session
  std::string reuse_key_;                 // of this session; "" when it is not kept
  std::string session_domain_;            // its greeting domain
  int session_recipients_ = 0;            // RCPT TO asked in it
  std::chrono::steady_clock::time_point session_opened_;
  bool skip_kept_ = false;                // the next StartSession opens a new session
  bool pipelining_ = false;             // the current session pipelines
  bool pipelining_listed_ = false;      // the current session's EHLO listed PIPELINING
  std::vector<const char*> planned_;    // PlanGroup's addresses
  std::vector<std::string> group_lines_;    // RCPT TO lines sent in the group
  std::vector<std::string> group_replies_;  // their replies, in order
  std::vector<bool> group_taken_;       // which of group_lines_ CheckMailbox took
  SmtpReplyStream stream_;              // reads a pipelining session's replies

  // Sends one command line and starts the command time limit for its
  // reply. 0 when it was not sent: the connection failed (kLost), or data
  // that no command asked for waits unread (kOutOfStep, with `check_step`).
  int SendCommand(const char* line, bool check_step = true);
  // Starts the command time limit for the replies to what was just sent.
  void StartReplyLimit();
  // The catalogue message that reports fault(), after logging why when
  // the server broke the protocol.
  uint32_t FaultMessage(int32_t code);
  // SetError and LogMessage with catalogue message `id`.
  void SetErrorMessage(uint32_t id, int32_t code);
  void LogMessageId(uint32_t id, int32_t code);

  // The bytes of the current reply line seen so far.
  struct LineProgress {
    char head[4];    // its first bytes (as many as `length`, at most 4)
    int length = 0;  // bytes before its LF
    bool ended = false;
    bool cr_last = false;  // its last byte before the LF was a CR
  };
  // Takes the current line's bytes from the connection up to and including
  // its LF, copying them into `out` until `room` bytes were copied, where it
  // stops; with a null `out` it drops them, at most `room` of them. The
  // peer's close ends a line that has bytes. *taken: bytes copied or
  // dropped. False when the connection failed, timed out or closed.
  bool TakeLine(char* out, int room, int* taken, LineProgress* line);
  // Fills the empty inbox with one receive. False on failure or close.
  bool FillInbox();
  // True when bytes wait unread, in the inbox or on the connection.
  bool InputWaiting();
  // Forgets the inbox and the last fault: nothing of an earlier
  // connection's bytes is read on the one now held.
  void ResetInbox();

  Fault fault_ = kNoFault;
  // Bytes received but not yet taken as reply lines.
  static constexpr int kInboxSize = 1024;
  char inbox_[kInboxSize];
  int inbox_begin_ = 0;
  int inbox_end_ = 0;
  bool closed_ = false;  // the peer closed the connection
};

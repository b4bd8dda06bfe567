// The command channel of SMTPClient: target, connection, stop, reply reader
// and logging.
#include <cstring>

#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"

namespace {

constexpr uint32_t kNoticeBase = 60;
constexpr uint32_t kErrorBase = 70;
constexpr int kLogMessageSize = 500;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reply is complete once some line of it starts with three digits followed
// by a space, an LF or the end of the text. Lines whose fourth character is
// anything else ('-' in a well-formed reply) are continuation lines.
bool HasFinalLine(const char* buffer, int total, int limit) {
  for (int i = 0; i < total; ++i) {
    if (i != 0 && buffer[i - 1] != '\n') continue;
    if (i + 3 >= limit) return false;  // later line starts lie further still
    if (i + 2 >= total) continue;
    if (!IsDigit(buffer[i]) || !IsDigit(buffer[i + 1]) || !IsDigit(buffer[i + 2])) continue;
    char next = i + 3 < total ? buffer[i + 3] : '\0';
    if (next == ' ' || next == '\n' || next == '\0') return true;
  }
  return false;
}

// True when the last line in buffer[0, total) begins with a reply code and
// a hyphen: the server has more lines of this reply to send.
bool EndsInContinuationLine(const char* buffer, int total) {
  int start = total;
  while (start > 0 && buffer[start - 1] != '\n') --start;
  return start + 3 < total && IsDigit(buffer[start]) && IsDigit(buffer[start + 1]) &&
         IsDigit(buffer[start + 2]) && buffer[start + 3] == '-';
}

// How much of a reply past the caller's buffer is read and dropped before
// the server counts as broken.
constexpr int kMaxDrainedBytes = 256 * 1024;

}  // namespace

// Reads and drops the rest of a reply whose beginning filled the caller's
// buffer, up to and including its last line. False when the connection
// failed, the client was stopped, or the reply runs on past any sane size.
bool SMTPClient::DrainReply() {
  char chunk[1024];
  // The first four bytes of the current line and how many of them were seen
  // (at most 4); chunks may end inside a line.
  int line_pos = 0;
  char head[4] = {0, 0, 0, 0};
  int drained = 0;
  while (drained < kMaxDrainedBytes) {
    if (stopped()) return false;
    int got = connection.ReadLine(chunk, sizeof chunk);
    if (stopped() || got < 1) return false;
    drained += got;
    // ReadLine stops early only at a line end, whose CR LF it removes.
    const bool ends_line = got + 4 < static_cast<int>(sizeof chunk);
    for (int i = 0; i <= got; ++i) {
      const bool end = i == got ? ends_line : chunk[i] == '\n';
      if (end) {
        if (line_pos >= 3 && IsDigit(head[0]) && IsDigit(head[1]) && IsDigit(head[2]) &&
            (line_pos == 3 || head[3] == ' ')) {
          return true;  // the reply's last line
        }
        line_pos = 0;
        continue;
      }
      if (i == got) break;
      if (chunk[i] == '\r') continue;
      if (line_pos < 4) head[line_pos++] = chunk[i];
    }
  }
  return false;
}

SMTPClient::SMTPClient()
    : state(0), stop(0), log_callback(nullptr), callback_user(nullptr), stream_(&stop) {
  relay[0] = '\0';
  last_error[0] = '\0';
  // An Abort that comes before a connection exists is seen by the connect
  // (and the proxy's handshake) itself.
  connection.direct.stop_flag = &stop;
  connection.proxy.stop_flag = &stop;
}

SMTPClient::~SMTPClient() { Disconnect(); }

void SMTPClient::SetTarget(const char* relay_spec, SmtpLogCallback callback, void* user) {
  smtp_text::CopyText(relay, kTextSize, relay_spec);
  log_callback = callback;
  callback_user = user;
  planned_.clear();
  ForgetGroup();
  state = 1;
}

void SMTPClient::Disconnect() {
  if (state == 1) connection.Shutdown();
}

void SMTPClient::Abort() {
  // The flag first: a worker woken by the shutdown must find it set.
  stop.store(1, std::memory_order_release);
  connection.Shutdown();
}

void SMTPClient::LogLine(const char* text, int32_t code) {
  if (recording_opening_) opening_log_.emplace_back(text != nullptr ? text : "");
  if (log_callback != nullptr && callback_user != nullptr) log_callback(callback_user, code, text);
}

void SMTPClient::LogMessage(int n, int32_t code) {
  char text[kLogMessageSize];
  text[0] = '\0';
  LoadMessage(kNoticeBase + static_cast<uint32_t>(n), text, sizeof text);
  LogLine(text, code);
}

void SMTPClient::SetError(int n, int32_t code) {
  // Without a library control LoadMessage leaves the old text in place.
  LoadMessage(kErrorBase + static_cast<uint32_t>(n), last_error, kTextSize);
  LogLine(last_error, code);
}

const CM_settings& SMTPClient::config() const { return config_ != nullptr ? *config_ : settings; }

int SMTPClient::OpenConnection(char* comment, int comment_size) {
  // Nothing of an earlier relay stays open.
  connection.Shutdown();
  session_opened_ = std::chrono::steady_clock::now();
  session_recipients_ = 0;
  if (stopped()) return 0;
  LogMessage(1, 0);

  const CM_settings& s = config();
  if (s.UseSocks5 != 0) {
    if (s.Socks5Auth != 0) {
      connection.Initialize(s.Socks5Addr, static_cast<uint16_t>(s.Socks5Port), s.Socks5Login,
                            s.Socks5Password);
    } else {
      connection.Initialize(s.Socks5Addr, static_cast<uint16_t>(s.Socks5Port), nullptr, nullptr);
    }
  } else {
    connection.Initialize(nullptr, 0, nullptr, nullptr);
  }

  int result = connection.CreateSocket(relay, static_cast<uint16_t>(GetDefaultSmtpPort()), 0);
  if (result != 0) {
    connection.GetErrorDescription(result, last_error);
    connection.Shutdown();
    smtp_text::CopyText(comment, comment_size, last_error);
    LogLine(last_error, 0);
    return -1;
  }
  if (stopped()) return 0;
  LogMessage(2, 0);
  return 1;
}

int SMTPClient::ReadReply(char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 4) return 0;
  const int limit = capacity - 5;
  int total = 0;
  buffer[0] = '\0';
  for (;;) {
    if (stopped()) return 0;
    int got = connection.ReadLine(buffer + total, capacity - 2 - total);
    if (stopped()) return 0;
    if (got < 1) return got;
    total += got;
    if (total >= limit) {
      // The buffer is full. When the server is still in the middle of a
      // multi-line reply, the rest of it must not be taken as the answer to
      // the next command: read it to its last line and drop it.
      if (EndsInContinuationLine(buffer, total) && !DrainReply()) return -1;
      break;
    }
    if (HasFinalLine(buffer, total, limit)) break;
    // Another line of the reply follows; keep the lines apart.
    buffer[total] = '\r';
    buffer[total + 1] = '\n';
    buffer[total + 2] = '\0';
    total += 2;
  }
  return static_cast<int>(strnlen(buffer, static_cast<size_t>(capacity)));
}

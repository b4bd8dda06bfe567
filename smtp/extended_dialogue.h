// The switch and the shared memory of the extended SMTP dialogue: EHLO with
// a fall-back to HELO, and PIPELINING with the servers that list it.
//
// The classic dialogue (HELO, one command at a time) is what a host gets
// unless it turns the extended one on (SetExtendedSmtpDialogue in
// orblib/extensions.h). An exchanger that lists PIPELINING and then answers
// a group wrongly is remembered for the rest of the process and asked one
// command at a time from then on.
#pragma once

namespace smtp_extended {

// The process-wide switch; read when a session greets.
bool Enabled();

// Relays (as SMTPClient::SetTarget names them) whose pipelined replies did
// not match the commands sent. Thread-safe; the table is bounded (the oldest
// entries make room).
bool IsDistrusted(const char* relay);
void Distrust(const char* relay);
void ForgetDistrustForTesting();

// True when the EHLO reply `reply` (lines joined by CR LF or LF) lists
// `keyword` on one of its lines after the first (case ignored).
bool ListsExtension(const char* reply, const char* keyword);
// The EHLO replies after which the same session greets again with HELO:
// 500 and 502 (EHLO unknown), 504 and 550 (refused as such).
bool AsksForHelo(int code);

}  // namespace smtp_extended

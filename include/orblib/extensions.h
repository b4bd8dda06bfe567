// Extensions of the library beyond its classic interface. They are not
// settings: nothing here is stored by CM_settings::SaveConfig.
#pragma once

#include "orblib/export.h"

class CM_email;

extern "C" {

// Port used for a mail exchanger whose name carries no ":port" of its own.
// Default 25. Values outside 1..65535 are refused and leave the port as it
// was. Meant to be set while no check runs (a simulated mail world listens on
// an unprivileged port); a check reads it when it opens a connection.
ORBLIB_API void SetDefaultSmtpPort(int port);
ORBLIB_API int GetDefaultSmtpPort();

// Interface languages. When the library is loaded it chooses one (the stored
// "LangName" of the language key, else the user's locale, else English); a
// host may list them and pick another for its own process. Call these while
// no check runs.

// Entries of the language list, and the name of entry `index` (the name of
// its language file and built-in table, such as "German"); null outside.
ORBLIB_API int GetLanguageCount();
ORBLIB_API const char* GetLanguageName(int index);
// 1 when a table for entry `index` exists: built in, or a language file
// beside the library.
ORBLIB_API int IsLanguageInstalled(int index);
// Loads the table of language `name` (any letter case; a list name or the
// English name the locale uses) for this process; nothing is stored. 1 when
// it was loaded, 0 when there is no such table (the current one stays).
ORBLIB_API int SetInterfaceLanguage(const char* name);
// The single-byte code page of the chosen table's texts (1252, 1251, ...),
// so that a host can show them in its own encoding.
ORBLIB_API int GetInterfaceCodePage();
// Converts a text of the library (a message, a result name, a comment or a
// log) from that code page into UTF-8 in `out` of `out_size` bytes, cut
// before a character that would not fit and always NUL-terminated. Returns
// the bytes placed. Bytes the code page leaves undefined become U+FFFD.
// Bytes that came from outside (a server's reply quoted in a comment or a
// log) are shown as they came where they are UTF-8: each run of bytes of
// 0x80 and above that is well-formed UTF-8 is kept as it is; only the other
// bytes are converted from the code page.
ORBLIB_API int InterfaceTextToUtf8(const char* text, char* out, int out_size);

// ---- Address quality flags ----
// Offline flags of an address, from lists built into the library (disposable
// domains, free mail providers, role local parts, well-known mail domains),
// which a host may replace with newer files for its process. They never
// change a check or its result: a host asks for them beside the result.

// What is known about the mail exchangers of the address's domain; a typo
// suggestion is made only for a domain known to have none.
enum { ORB_MX_UNKNOWN = 0, ORB_MX_NONE = 1, ORB_MX_PRESENT = 2 };

#define ORB_QUALITY_SUGGESTION_SIZE 324

struct OrbAddressQuality {
  int disposable;     // the domain, or a domain above it, is on the disposable list
  int role;           // the local part, without a +tag and letter case, is on the role list
  int free_provider;  // the domain is on the free-provider list
  // The address with its domain corrected when that domain is one edit (or
  // two neighbours swapped) from a well-known mail domain and has no mail
  // exchanger (mx_state ORB_MX_NONE); else the empty text. NUL-terminated.
  char suggestion[ORB_QUALITY_SUGGESTION_SIZE];
};

// Fills `out` for `address` (local@domain, as CM_email::email holds it).
// Returns 1, or 0 with every flag clear when `address` is no address (or a
// pointer is null). Letter case, a trailing dot and a +tag do not matter; a
// domain in Unicode is looked up in its xn-- form. Safe from any thread.
ORBLIB_API int GetAddressQuality(const char* address, int mx_state, struct OrbAddressQuality* out);
// The mx_state a finished check implies: ORB_MX_NONE for Not exist (DNS),
// ORB_MX_PRESENT for Exist and Not exist (SMTP) (an exchanger answered),
// else ORB_MX_UNKNOWN. `state` and `result` are a record's EmailState and
// EmailResult.
ORBLIB_API int QualityMxState(int state, int result);

// The lists: 0 disposable, 1 free, 2 role, 3 wellknown.
struct OrbQualityListInfo {
  char name[16];       // "disposable", "free", "role", "wellknown"
  char version[128];   // the file's "# version:" line, or ""
  char date[16];       // its "# date:" (YYYY-MM-DD), or ""
  long entries;
  long bytes;          // of the list's text
  char source[1024];   // the file it was read from, "" when built in
};
// Why a list file was refused (codes as LoadQualityLists gives them).
enum {
  ORB_LIST_OK = 0,
  ORB_LIST_NOT_TEXT = 1,    // holds a NUL byte
  ORB_LIST_NOT_ASCII = 2,   // an entry with non-ASCII bytes (write IDNs as xn--)
  ORB_LIST_BAD_ENTRY = 3,   // an entry that is not a domain (local part for "role")
  ORB_LIST_BAD_DATE = 4,    // "# date:" not YYYY-MM-DD
  ORB_LIST_EMPTY = 5,       // no entry at all
  ORB_LIST_TOO_LARGE = 6,   // over 64 MiB or 2,000,000 entries
  ORB_LIST_CANNOT_READ = 7, // see `sys_errno`
};
struct OrbQualityListError {
  int code;           // ORB_LIST_...
  int list;           // the list whose file was refused, -1 for none
  int line;           // 1-based line at fault, 0 for the whole file
  int sys_errno;      // for ORB_LIST_CANNOT_READ
  char entry[96];     // the start of the line at fault
};

ORBLIB_API int GetQualityListCount(void);
// 1 and `out` filled for list `index` as it is in use now; 0 outside.
ORBLIB_API int GetQualityListInfo(int index, struct OrbQualityListInfo* out);
// Index of list `name` ("disposable", ...), or -1.
ORBLIB_API int FindQualityList(const char* name);
// Reads and checks the file at `path` as list `index` without using it.
// 1 and `info` filled (source = path) when it is valid; else 0 and `error`.
ORBLIB_API int CheckQualityListFile(int index, const char* path, struct OrbQualityListInfo* info,
                                    struct OrbQualityListError* error);
// Uses, for this process, the files NAME.txt of `folder` (disposable.txt,
// free.txt, role.txt, wellknown.txt) in place of the lists they name; the
// others stay. All of them are checked first: when one is refused nothing
// changes and -1 is returned with `error`. Otherwise the number of lists
// replaced (0 when the folder is missing or holds none of these files).
ORBLIB_API int LoadQualityLists(const char* folder, struct OrbQualityListError* error);
// Back to the lists built into the library.
ORBLIB_API void UseBuiltinQualityLists(void);

}  // extern "C"

// The settings store: the outcome of saves, and whether the store can be
// trusted. SaveConfig reports nothing by itself; a host that wants to tell
// its user that a save failed, and why, asks here afterwards.
extern "C" {

enum OrblibStoreOutcome {
  ORBLIB_STORE_OK = 0,
  ORBLIB_STORE_SYSTEM_ERROR = 1,     // a system call failed: *system_error holds its errno
  ORBLIB_STORE_LOCKED = 2,           // another process held the store's lock too long
  ORBLIB_STORE_NOT_A_FILE = 3,       // a FIFO, a device or a socket stands at the path
  ORBLIB_STORE_NOT_OWNED = 4,        // the path belongs to another user
  ORBLIB_STORE_OTHERS_CAN_WRITE = 5, // other users may write to the path
  ORBLIB_STORE_OTHERS_CAN_READ = 6,  // other users may read the path (the secret key)
};

// The outcome of the last save made on the calling thread: SaveConfig,
// SaveParamToRegistry, or UpdateDNS when it saved. ORBLIB_STORE_OK when it
// was stored (also before any save). `system_error` (may be null) receives
// the errno of ORBLIB_STORE_SYSTEM_ERROR, else 0; `path` (may be null) the
// file or folder concerned, cut to `path_size` bytes and NUL-terminated. A
// SaveConfig whose password could not be protected stores the other
// settings and reports why the password was not stored.
ORBLIB_API int GetLastSaveOutcome(int* system_error, char* path, int path_size);

// Checks now whether the store's folder can be trusted: it must be the
// user's own and writable by nobody else, and no folder above it may be
// another user's or writable by others (unless sticky, as /tmp). A store
// refused is neither read (LoadConfig keeps the defaults) nor written, and
// its key never seals a password. Same results and arguments as above.
ORBLIB_API int CheckSettingsStore(int* system_error, char* path, int path_size);
// ---- Verdicts: why a check ended as it did ----
//
// Every result gets a reason, one word of a fixed vocabulary (English, lower
// case, never translated): mailbox_exists, mailbox_missing, catch_all,
// mailbox_full, mailbox_disabled, greylisted, sender_blocked, dynamic_ip,
// relay_refused, null_mx, no_domain, no_mail_servers, dns_failure,
// dns_timeout, mx_unreachable, smtp_timeout, protocol_error, proxy_failure,
// syntax, stopped, temporary_failure, undetermined, check_timeout, filtered,
// start_failure. The classic result and its text stay as they are; the
// reason refines them. Reason numbers are the indexes of that list plus one
// (0 is "no reason yet"); new words are only ever added at the end.

typedef struct OrbVerdict {
  int reason;               // 0 none yet, else 1..GetVerdictReasonCount()-1
  int reply_code;           // the deciding SMTP reply code; 0 when no reply decided
  char enhanced_code[16];   // its RFC 3463 code ("5.1.1"), or ""
  char exchanger[300];      // the mail exchanger that gave it, or ""
  int catch_all;            // 1: that exchanger accepted a mailbox that cannot exist
} OrbVerdict;

// Fills `out` for a Complete record and returns 1; otherwise returns 0 and
// `out` holds reason 0 and empty texts. Safe from any host thread.
ORBLIB_API int GetEmailVerdict(const CM_email* record, OrbVerdict* out);
// The word of a reason number ("mailbox_full"); "" for 0 or out of range.
ORBLIB_API const char* GetVerdictReasonName(int reason);
// One more than the largest reason number.
ORBLIB_API int GetVerdictReasonCount();

// Features a host turns on for its process (all off by default: the classic
// behaviour). Set them while no check runs.
//  ORB_CATCH_ALL_PROBE: after an exchanger accepts a mailbox, ask it once per
//    domain (in the same session) for a long random local part; when that is
//    accepted too the result stays Exist with reason catch_all. The answer is
//    kept for SetCatchAllLifetime seconds, shared by all checks.
//  ORB_STRICT_LOCAL_PARTS: after the line is parsed, the address must be an
//    RFC 5321 one (dot-string or quoted-string local part of at most 64
//    octets, labels of at most 63, a domain of at most 255); else Bad syntax.
//    A quoted local part the line holds whole is kept with its quotes.
//  ORB_READ_ENHANCED_CODES: a permanent reply outside 550-553 whose enhanced
//    code is X.1.x about the mailbox or X.2.1 counts as "does not exist".
#define ORB_CATCH_ALL_PROBE 0x1u
#define ORB_STRICT_LOCAL_PARTS 0x2u
#define ORB_READ_ENHANCED_CODES 0x4u
ORBLIB_API void SetVerdictFeatures(unsigned features);
ORBLIB_API unsigned GetVerdictFeatures();
// How long a catch-all answer is kept, in seconds (default 3600); 0 keeps it
// for the life of the process.
ORBLIB_API void SetCatchAllLifetime(unsigned seconds);
// Forgets every catch-all answer.
ORBLIB_API void FlushCatchAllCache();

// The extended SMTP dialogue. Off (0) by default: every session greets with
// HELO and asks one command at a time, as the classic interface describes.
// On (1): a session greets with EHLO (and with HELO in the same session when
// the server answers 500, 502, 504 or 550), and when the server lists
// PIPELINING, MAIL FROM and the RCPT TO of every address of the group go in
// one write, their replies read in order and each mapped as a reply to that
// one command would be; RSET and QUIT go together. Replies that do not match
// the commands (too few, too many, out of order) end that session, the group
// is asked again one command at a time, and that exchanger is never asked
// with PIPELINING again in this process. Results, comments and the order of
// the log lines stay those of the classic dialogue. Read when a session
// opens; set it while no check runs. Not a setting: nothing is stored.
ORBLIB_API void SetExtendedSmtpDialogue(int on);
ORBLIB_API int GetExtendedSmtpDialogue();

// One SMTP session for several groups of one exchanger, with the extended
// dialogue on and an exchanger that pipelines. After a group, the session
// (direct connections only, and only with the DoRset setting on) is kept
// open instead of ended, and the next group of any check of this process
// that goes to the same exchanger, with the same sender and greeting domain,
// goes on in it after RSET instead of connecting, greeting and saying EHLO
// again. That group's log shows the session's opening lines once, then
// RSET and its own commands. A session serves at most
// `max_recipients_per_session` RCPT TO and lives at most
// `max_seconds_per_session` seconds; a kept session waits at most 5 seconds
// for its next group. 0 for either (the default) turns it off and ends every
// kept session. Set it while no check runs.
ORBLIB_API void SetSmtpSessionReuse(int max_recipients_per_session, int max_seconds_per_session);
// Ends every kept session now (QUIT); a host calls it when its run is over.
ORBLIB_API void CloseIdleSmtpSessions();

// Time limits of the SMTP dialogue's steps, in milliseconds: opening the
// connection to an exchanger (the TCP handshake, and the proxy's handshake
// when one is used), waiting for its greeting, and waiting for the reply to
// each command. When a limit passes, that exchanger has failed and the next
// one is asked; an answer already read stands when the reply to RSET (or
// anything after it) never comes. They end a silent server's wait even with
// a Timeout of 0. Defaults: 30000, 60000 and 60000 (two blackholed
// exchangers leave a third one most of the default 3-minute check time).
// A value outside 1..3600000 is refused and leaves that limit as it was.
// Checks read them as they reach each step.
ORBLIB_API void SetSmtpTimeouts(int connect_ms, int greeting_ms, int command_ms);
ORBLIB_API void GetSmtpTimeouts(int* connect_ms, int* greeting_ms, int* command_ms);

}  // extern "C"

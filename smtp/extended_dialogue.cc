/*
 * Keeps the process-wide on/off switch and a mutex-guarded list of distrusted relays, and
 * interprets EHLO replies for the session code. The switch is an atomic, read without the lock.
 * Relays are compared byte for byte, so another spelling of the same host is a separate entry.
 */
#include "smtp/extended_dialogue.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "orblib/extensions.h"

namespace {

constexpr size_t kMaxDistrusted = 4096;

std::atomic<int> extended_dialogue{0};

struct DistrustTable {
  std::mutex mu;
  std::deque<std::string> relays;  // oldest first
};

DistrustTable& Table() {
  static DistrustTable* table = new DistrustTable;  // outlives every worker
  return *table;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void SetExtendedSmtpDialogue(int on) { extended_dialogue.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

int GetExtendedSmtpDialogue() { return extended_dialogue.load(std::memory_order_relaxed); }

namespace smtp_extended {

bool Enabled() { return extended_dialogue.load(std::memory_order_relaxed) != 0; }

bool IsDistrusted(const char* relay) {
  if (relay == nullptr) return false;
  DistrustTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const std::string& r : t.relays) {
    if (r == relay) return true;
  }
  return false;
}

void Distrust(const char* relay) {
  // The lookup must finish before the lock below is taken: IsDistrusted locks the same mutex,
  // which is not recursive.
  if (relay == nullptr || IsDistrusted(relay)) return;
  DistrustTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  // At 4096 entries the oldest is dropped, and IsDistrusted then no longer reports that relay.
  if (t.relays.size() >= kMaxDistrusted) t.relays.pop_front();
  t.relays.emplace_back(relay);
}

void ForgetDistrustForTesting() {
  DistrustTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.relays.clear();
}

bool ListsExtension(const char* reply, const char* keyword) {
  if (reply == nullptr || keyword == nullptr) return false;
  const size_t length = std::strlen(keyword);
  const char* line = std::strchr(reply, '\n');  // the first line is the greeting
  while (line != nullptr) {
    ++line;
    // "250-KEYWORD params" or "250 KEYWORD": the word after the code.
    const char* word = line;
    // Skips the code and its separator, but stops at the line's end so that a short line does not
    // run into the next.
    for (int i = 0; i < 4 && *word != '\0' && *word != '\r' && *word != '\n'; ++i) ++word;
    size_t i = 0;
    while (i < length && word[i] != '\0' && Upper(word[i]) == Upper(keyword[i])) ++i;
    // The whole word must match: "SIZE" is found in "250-SIZE 1000" but not in "250-SIZEX".
    if (i == length && (word[i] == '\0' || word[i] == ' ' || word[i] == '\r' || word[i] == '\n'))
      return true;
    line = std::strchr(line, '\n');
  }
  return false;
}

bool AsksForHelo(int code) { return code == 500 || code == 502 || code == 504 || code == 550; }

}  // namespace smtp_extended

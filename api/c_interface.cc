// The C interface (orblib/orblib.h) over orblib::Verifier. Results arrive
// through the Verifier's callback into a table of the handle, from which
// orblib_next_result and orblib_wait_result hand them over one by one.
#include "orblib/orblib.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "orblib/verifier.h"

struct orblib_options {
  orblib::CheckOptions options;
};

struct orblib_result {
  uint64_t id = 0;
  orblib::Result result;
};

// Under `mu`, an id enters `running` on submission, Arrive moves it to `done` and appends it to
// `order`, and HandOver takes it out of `done`. `order` may still name an id that
// orblib_wait_result has taken, so `done` alone decides whether a result is there.
struct orblib_verifier {
  std::mutex mu;
  std::condition_variable arrived;
  std::set<uint64_t> running;                 // submitted, no result yet
  std::map<uint64_t, orblib::Result> done;    // results not taken yet
  std::deque<uint64_t> order;                 // of arrival (taken ids are skipped)
  std::unique_ptr<orblib::Verifier> verifier; // last, so that it ends first

  // Runs as the Verifier's callback. The tables change under one lock, so a waiter finds the id
  // either running or done, never unknown in between.
  void Arrive(uint64_t id, const orblib::Result& result) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running.erase(id);
      done[id] = result;
      order.push_back(id);
    }
    // All waiters are woken because they may wait for different ids; waking a single one could
    // pick a thread whose result has not come.
    arrived.notify_all();
  }
};

namespace {

// Waits on `v` until `ready` holds; false when `timeout_ms` (>= 0) passed.
template <typename Ready>
bool WaitFor(orblib_verifier* v, std::unique_lock<std::mutex>& lock, int timeout_ms, Ready ready) {
  // A negative timeout waits without limit. Zero is a poll: wait_for tests `ready` and reports its
  // answer without a real wait.
  if (timeout_ms < 0) {
    v->arrived.wait(lock, ready);
    return true;
  }
  return v->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

// Needs `mu` held and `id` present in `done`, since the iterator is used without a test against
// end(). The new object is allocated before the table is touched, so a failure leaves the result
// in `done`.
int HandOver(orblib_verifier* v, uint64_t id, orblib_result** out) {
  auto* result = new (std::nothrow) orblib_result;
  if (result == nullptr) return ORBLIB_ERR_NO_MEMORY;
  auto it = v->done.find(id);
  result->id = id;
  result->result = std::move(it->second);
  v->done.erase(it);
  *out = result;
  return ORBLIB_OK;
}

bool ParseSwitch(const char* value, bool* out) {
  std::string text = value;
  if (text == "1" || text == "true" || text == "yes") {
    *out = true;
  } else if (text == "0" || text == "false" || text == "no") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// Takes a whole decimal number from low to high, both included. "12x" fails because reading stops
// at the x, an empty text because nothing is read, and a number too big for long long because
// strtoll then gives LLONG_MAX, above the `high` of each caller here.
bool ParseNumber(const char* value, long long low, long long high, long long* out) {
  char* end = nullptr;
  long long n = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || n < low || n > high) return false;
  *out = n;
  return true;
}

// Creates the proxy entry on first use, so the proxy options can be set in any order.
orblib::Proxy& ProxyOf(orblib::CheckOptions& o) {
  if (!o.proxy.has_value()) o.proxy.emplace();
  return *o.proxy;
}

}  // namespace

extern "C" {

const char* orblib_code_name(int code) {
  if (code < ORBLIB_EXISTS || code > ORBLIB_FILTERED) return "unknown";
  return orblib::CodeName(static_cast<orblib::Code>(code));
}

const char* orblib_status_text(int status) {
  switch (status) {
    case ORBLIB_OK: return "ok";
    case ORBLIB_ERR_ARGUMENT: return "bad argument";
    case ORBLIB_ERR_NO_MEMORY: return "out of memory";
    case ORBLIB_ERR_UNKNOWN_OPTION: return "unknown option";
    case ORBLIB_ERR_UNKNOWN_ID: return "unknown check";
    case ORBLIB_ERR_TIMEOUT: return "timed out";
    case ORBLIB_ERR_IDLE: return "no check left";
    default: return "internal error";
  }
}

orblib_options* orblib_options_new(void) { return new (std::nothrow) orblib_options; }

void orblib_options_free(orblib_options* options) { delete options; }

// A value that was set, even an empty text or "no", counts as given and beats the Verifier's
// defaults in ResolveOptions; an option never set falls through to them. A rejected value changes
// nothing.
int orblib_options_set(orblib_options* options, const char* name, const char* value) {
  if (options == nullptr || name == nullptr || value == nullptr) return ORBLIB_ERR_ARGUMENT;
  orblib::CheckOptions& o = options->options;
  const std::string key = name;
  bool flag = false;
  long long n = 0;
  try {
    if (key == "sender") {
      o.sender = value;
    } else if (key == "greeting_name") {
      o.greeting_name = value;
    } else if (key == "primary_dns") {
      o.primary_dns = value;
    } else if (key == "secondary_dns") {
      o.secondary_dns = value;
    } else if (key == "proxy_host") {
      ProxyOf(o).host = value;
    } else if (key == "proxy_login") {
      ProxyOf(o).login = value;
    } else if (key == "proxy_password") {
      ProxyOf(o).password = value;
    } else if (key == "proxy_port") {
      // Parsed before ProxyOf is called, so a bad port leaves no empty proxy entry behind to
      // override the default one.
      if (!ParseNumber(value, 1, 65535, &n)) return ORBLIB_ERR_ARGUMENT;
      ProxyOf(o).port = static_cast<uint16_t>(n);
    } else if (key == "timeout_ms") {
      // The upper limit is 24 hours, 86400000 ms. Zero is stored as a given value and means no
      // timeout, even if the process's settings have one.
      if (!ParseNumber(value, 0, 24LL * 3600 * 1000, &n)) return ORBLIB_ERR_ARGUMENT;
      o.timeout = std::chrono::milliseconds(n);
    } else if (key == "group_size") {
      if (!ParseNumber(value, 1, 100, &n)) return ORBLIB_ERR_ARGUMENT;
      o.group_size = static_cast<int>(n);
    } else {
      static const std::map<std::string, std::optional<bool> orblib::CheckOptions::*> kSwitches = {
          {"keep_log", &orblib::CheckOptions::keep_log},
          {"only_first_exchanger", &orblib::CheckOptions::only_first_exchanger},
          {"use_vrfy", &orblib::CheckOptions::use_vrfy},
          {"direct_delivery", &orblib::CheckOptions::direct_delivery},
          {"use_cache", &orblib::CheckOptions::use_cache},
          {"catch_all_probe", &orblib::CheckOptions::catch_all_probe},
          {"strict_local_parts", &orblib::CheckOptions::strict_local_parts},
      };
      auto it = kSwitches.find(key);
      if (key == "proxy_dns") {
        if (!ParseSwitch(value, &flag)) return ORBLIB_ERR_ARGUMENT;
        ProxyOf(o).dns_through_proxy = flag;
      } else if (it != kSwitches.end()) {
        if (!ParseSwitch(value, &flag)) return ORBLIB_ERR_ARGUMENT;
        o.*(it->second) = flag;
      } else {
        return ORBLIB_ERR_UNKNOWN_OPTION;
      }
    }
  } catch (const std::bad_alloc&) {
    return ORBLIB_ERR_NO_MEMORY;
  }
  return ORBLIB_OK;
}

// Zero or less is passed on as 0, which makes the Verifier use the process's Threads setting, or 1
// if that is not posit. Exceptions must not cross into C callers, so a failure, such as a thread
// that cannot start, becomes a null pointer.
orblib_verifier* orblib_verifier_new(int max_parallel) {
  try {
    auto v = std::make_unique<orblib_verifier>();
    orblib::VerifierOptions setup;
    setup.max_parallel = max_parallel > 0 ? max_parallel : 0;
    v->verifier = std::make_unique<orblib::Verifier>(setup);
    return v.release();
  } catch (...) {
    return nullptr;
  }
}

void orblib_verifier_free(orblib_verifier* verifier) {
  if (verifier == nullptr) return;
  // Done while the mutex and tables still exist, because callbacks that run during the shutdown
  // call Arrive on this object. Results not taken are dropped with the handle.
  verifier->verifier.reset();  // stops and delivers what still runs
  delete verifier;
}

int orblib_submit(orblib_verifier* verifier, const char* line, const orblib_options* options,
                  uint64_t* id) {
  return orblib_submit_all(verifier, &line, 1, options, id);
}

int orblib_submit_all(orblib_verifier* verifier, const char* const* lines, size_t count,
                      const orblib_options* options, uint64_t* ids) {
  if (verifier == nullptr || lines == nullptr || ids == nullptr) return ORBLIB_ERR_ARGUMENT;
  for (size_t i = 0; i < count; ++i) {
    if (lines[i] == nullptr) return ORBLIB_ERR_ARGUMENT;
  }
  try {
    std::vector<std::string> texts(lines, lines + count);
    // Ids go into `running` before the Verifier can deliver, so that a
    // waiter never takes a fresh id for an unknown one.
    std::unique_lock<std::mutex> lock(verifier->mu);
    // The callback needs the same `mu`, so a result that is ready at once waits in Arrive until
    // the loop below has registered its id. This does not deadlock, as the Verifier runs callbacks
    // without holding its own lock, which SubmitAll takes here.
    std::vector<orblib::CheckId> started = verifier->verifier->SubmitAll(
        std::move(texts),
        [verifier](orblib::CheckId id, const orblib::Result& result) { verifier->Arrive(id, result); },
        options != nullptr ? options->options : orblib::CheckOptions{});
    for (size_t i = 0; i < started.size(); ++i) {
      ids[i] = started[i];
      verifier->running.insert(started[i]);
    }
  } catch (const std::bad_alloc&) {
    return ORBLIB_ERR_NO_MEMORY;
  } catch (...) {
    return ORBLIB_ERR_INTERNAL;
  }
  return ORBLIB_OK;
}

// The Verifier also refuses an id already delivered or already asked to stop, so a second call for
// one id returns ORBLIB_ERR_UNKNOWN_ID.
int orblib_stop(orblib_verifier* verifier, uint64_t id) {
  if (verifier == nullptr) return ORBLIB_ERR_ARGUMENT;
  return verifier->verifier->Stop(id) ? ORBLIB_OK : ORBLIB_ERR_UNKNOWN_ID;
}

void orblib_stop_all(orblib_verifier* verifier) {
  if (verifier != nullptr) verifier->verifier->StopAll();
}

void orblib_stop_queued(orblib_verifier* verifier) {
  if (verifier != nullptr) verifier->verifier->StopQueued();
}

// Results not taken yet count as well as running checks, so zero means that nothing is left to
// fetch. The const_cast is needed to lock `mu`.
size_t orblib_pending(const orblib_verifier* verifier) {
  if (verifier == nullptr) return 0;
  auto* v = const_cast<orblib_verifier*>(verifier);
  std::lock_guard<std::mutex> lock(v->mu);
  return v->running.size() + v->done.size();
}

int orblib_next_result(orblib_verifier* verifier, int timeout_ms, orblib_result** result) {
  if (verifier == nullptr || result == nullptr) return ORBLIB_ERR_ARGUMENT;
  std::unique_lock<std::mutex> lock(verifier->mu);
  // Called with `mu` held, and tidies `order` as it tests. With order {5, 6} and 5 already taken,
  // 5 is dropped and 6 stays in front. It also holds when nothing runs any more, so that the
  // caller gets ORBLIB_ERR_IDLE instead of waiting for nothing.
  auto ready = [verifier] {
    while (!verifier->order.empty() && verifier->done.count(verifier->order.front()) == 0) {
      verifier->order.pop_front();  // taken by orblib_wait_result
    }
    return !verifier->order.empty() || verifier->running.empty();
  };
  if (!WaitFor(verifier, lock, timeout_ms, ready)) return ORBLIB_ERR_TIMEOUT;
  if (verifier->order.empty()) return ORBLIB_ERR_IDLE;
  uint64_t id = verifier->order.front();
  verifier->order.pop_front();
  return HandOver(verifier, id, result);
}

int orblib_wait_result(orblib_verifier* verifier, uint64_t id, int timeout_ms, orblib_result** result) {
  if (verifier == nullptr || result == nullptr) return ORBLIB_ERR_ARGUMENT;
  std::unique_lock<std::mutex> lock(verifier->mu);
  // Tested first, since an id neither running nor done would never satisfy the wait below.
  if (verifier->done.count(id) == 0 && verifier->running.count(id) == 0) return ORBLIB_ERR_UNKNOWN_ID;
  // A timeout ends only the wait: the check goes on, and its id can be waited for again.
  if (!WaitFor(verifier, lock, timeout_ms, [&] { return verifier->done.count(id) != 0; })) {
    return ORBLIB_ERR_TIMEOUT;
  }
  return HandOver(verifier, id, result);
}

void orblib_result_free(orblib_result* result) { delete result; }

uint64_t orblib_result_id(const orblib_result* result) { return result != nullptr ? result->id : 0; }

int orblib_result_code(const orblib_result* result) {
  return result != nullptr ? static_cast<int>(result->result.code) : ORBLIB_UNKNOWN;
}

int orblib_result_catch_all(const orblib_result* result) {
  return result != nullptr ? static_cast<int>(result->result.catch_all) : 0;
}

int orblib_result_flags(const orblib_result* result) {
  if (result == nullptr) return 0;
  const orblib::Result& r = result->result;
  return (r.timed_out ? ORBLIB_TIMED_OUT : 0) | (r.stopped ? ORBLIB_STOPPED : 0) |
         (r.quality.disposable ? ORBLIB_DISPOSABLE : 0) | (r.quality.role ? ORBLIB_ROLE : 0) |
         (r.quality.free_provider ? ORBLIB_FREE_PROVIDER : 0);
}

// The pointers lead into the result's own strings: they hold until orblib_result_free, and the
// caller must not free them. A null result or unknown field gives an empty text, never null.
const char* orblib_result_text(const orblib_result* result, int field) {
  if (result == nullptr) return "";
  const orblib::Result& r = result->result;
  switch (field) {
    case ORBLIB_LINE: return r.line.c_str();
    case ORBLIB_ADDRESS: return r.address.c_str();
    case ORBLIB_REASON: return r.reason.c_str();
    case ORBLIB_COMMENT: return r.comment.c_str();
    case ORBLIB_LOG: return r.log.c_str();
    case ORBLIB_EXCHANGER: return r.exchanger.c_str();
    case ORBLIB_REPLY: return r.reply.c_str();
    case ORBLIB_SUGGESTION: return r.quality.suggestion.c_str();
    default: return "";
  }
}

}  // extern "C"

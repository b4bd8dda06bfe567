/* The library's C interface, over orblib::Verifier (orblib/verifier.h), for
 * programs in C and for other languages (the Python module uses it).
 *
 * Handles are opaque and every one has an explicit end: an orblib_verifier
 * from orblib_verifier_new ends with orblib_verifier_free, an orblib_options
 * with orblib_options_free, an orblib_result handed out by
 * orblib_next_result or orblib_wait_result with orblib_result_free. Texts
 * going in and coming out are UTF-8 and NUL-terminated; a text returned by
 * an accessor lives as long as its handle. Functions that can fail return an
 * orblib_status (0 success, negative failure).
 *
 *   orblib_verifier* v = orblib_verifier_new(0);
 *   uint64_t id;
 *   orblib_submit(v, "jane@example.org", NULL, &id);
 *   orblib_result* r;
 *   if (orblib_wait_result(v, id, 60000, &r) == ORBLIB_OK) {
 *     printf("%s: %s\n", orblib_code_name(orblib_result_code(r)),
 *            orblib_result_text(r, ORBLIB_COMMENT));
 *     orblib_result_free(r);
 *   }
 *   orblib_verifier_free(v);
 *
 * Threads: a verifier may be used from several threads at once; an options
 * or result handle from one thread at a time. */
#ifndef ORBLIB_ORBLIB_H_
#define ORBLIB_ORBLIB_H_

#include <stddef.h>
#include <stdint.h>

#include "orblib/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orblib_verifier orblib_verifier;
typedef struct orblib_options orblib_options;
typedef struct orblib_result orblib_result;

typedef enum orblib_status {
  ORBLIB_OK = 0,
  ORBLIB_ERR_ARGUMENT = -1,        /* a null handle or text, or a bad value */
  ORBLIB_ERR_NO_MEMORY = -2,
  ORBLIB_ERR_UNKNOWN_OPTION = -3,  /* orblib_options_set: no such name */
  ORBLIB_ERR_UNKNOWN_ID = -4,      /* no such check, or its result was taken */
  ORBLIB_ERR_TIMEOUT = -5,         /* nothing arrived in the time given */
  ORBLIB_ERR_IDLE = -6,            /* orblib_next_result: no check is left */
  ORBLIB_ERR_INTERNAL = -7
} orblib_status;

/* Result codes: the classic EmailResult numbers. */
enum {
  ORBLIB_EXISTS = 0,
  ORBLIB_BAD_SYNTAX = 1,
  ORBLIB_NOT_EXIST_DNS = 2,
  ORBLIB_NOT_EXIST_SMTP = 3,
  ORBLIB_UNKNOWN = 4,
  ORBLIB_FILTERED = 5
};

/* The texts of a result, for orblib_result_text. */
typedef enum orblib_field {
  ORBLIB_LINE = 0,
  ORBLIB_ADDRESS = 1,
  ORBLIB_REASON = 2,
  ORBLIB_COMMENT = 3,
  ORBLIB_LOG = 4,
  ORBLIB_EXCHANGER = 5,
  ORBLIB_REPLY = 6,
  ORBLIB_SUGGESTION = 7 /* the address with a mistyped domain corrected, or "" */
} orblib_field;

/* Flags of a result, for orblib_result_flags. The last three are the
 * address quality flags: a throw-away domain, a role account, a free mail
 * provider (see GetAddressQuality in orblib/extensions.h). */
enum {
  ORBLIB_TIMED_OUT = 1,
  ORBLIB_STOPPED = 2,
  ORBLIB_DISPOSABLE = 4,
  ORBLIB_ROLE = 8,
  ORBLIB_FREE_PROVIDER = 16
};

/* "exists", "bad_syntax", ... ("unknown" outside the codes); static text. */
ORBLIB_API const char* orblib_code_name(int code);
/* "ok", "bad argument", ...; static text. */
ORBLIB_API const char* orblib_status_text(int status);

/* ---- options of a check ----
 * Names: sender, greeting_name, timeout_ms, primary_dns, secondary_dns,
 * proxy_host (empty: no proxy), proxy_port, proxy_login, proxy_password,
 * proxy_dns (1: DNS through the proxy too), keep_log, group_size,
 * only_first_exchanger, use_vrfy, direct_delivery, use_cache,
 * catch_all_probe, strict_local_parts. Switches take "0" or "1". What is
 * not set comes from the process's settings when the check starts. */
ORBLIB_API orblib_options* orblib_options_new(void);
ORBLIB_API void orblib_options_free(orblib_options* options);
ORBLIB_API int orblib_options_set(orblib_options* options, const char* name, const char* value);

/* ---- verifiers ----
 * max_parallel: checks run at once, 0 for the Threads setting. Null when
 * out of memory. Freeing stops what still runs and frees results not taken. */
ORBLIB_API orblib_verifier* orblib_verifier_new(int max_parallel);
ORBLIB_API void orblib_verifier_free(orblib_verifier* verifier);

/* Starts checks; options may be null. orblib_submit_all groups the lines by
 * domain and writes one id per line into ids (count entries). */
ORBLIB_API int orblib_submit(orblib_verifier* verifier, const char* line,
                             const orblib_options* options, uint64_t* id);
ORBLIB_API int orblib_submit_all(orblib_verifier* verifier, const char* const* lines, size_t count,
                                 const orblib_options* options, uint64_t* ids);
/* Ends a check now; its result says ORBLIB_STOPPED. */
ORBLIB_API int orblib_stop(orblib_verifier* verifier, uint64_t id);
ORBLIB_API void orblib_stop_all(orblib_verifier* verifier);
/* Ends the checks that have not started; the running ones go on. */
ORBLIB_API void orblib_stop_queued(orblib_verifier* verifier);
/* Checks whose results have not been taken. */
ORBLIB_API size_t orblib_pending(const orblib_verifier* verifier);

/* Blocks up to timeout_ms (negative: no limit) for the next result of any
 * check, or of check `id`, and hands it over in *result. */
ORBLIB_API int orblib_next_result(orblib_verifier* verifier, int timeout_ms, orblib_result** result);
ORBLIB_API int orblib_wait_result(orblib_verifier* verifier, uint64_t id, int timeout_ms,
                                  orblib_result** result);

/* ---- results ---- */
ORBLIB_API void orblib_result_free(orblib_result* result);
ORBLIB_API uint64_t orblib_result_id(const orblib_result* result);
ORBLIB_API int orblib_result_code(const orblib_result* result);
/* 0 not probed, 1 no, 2 yes. */
ORBLIB_API int orblib_result_catch_all(const orblib_result* result);
ORBLIB_API int orblib_result_flags(const orblib_result* result);
/* "" for a null result or an unknown field; never null. */
ORBLIB_API const char* orblib_result_text(const orblib_result* result, int field);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* ORBLIB_ORBLIB_H_ */

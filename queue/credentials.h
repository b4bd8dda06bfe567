// Where the broker's and the database's addresses and passwords come from.
// A password never comes from the command line alone (every user sees it
// in ps): an address given as an option may name the user but not the
// password, which then comes from the environment or from a credentials
// file that only its owner can read. Nothing here logs a password:
// RedactUrl is what messages show.
//
//   option (--queue / --db)   amqp://USER@HOST:PORT/VHOST, postgresql://USER@HOST/DB
//   environment               AMBRELLE_QUEUE_URL, AMBRELLE_DB_URL (whole address,
//                             password included), AMBRELLE_QUEUE_PASSWORD,
//                             AMBRELLE_DB_PASSWORD
//   credentials file          lines "queue URL", "db URL", "queue-password P",
//                             "db-password P"; mode 0600 or 0400, owned by the user
//
// An option's address goes before the environment's, which goes before the
// file's; a password in the address goes before a password given alone.
#pragma once

#include <string>

namespace ambrelle::queue {

struct Endpoints {
  std::string queue_url;  // amqp://USER:PASS@HOST:PORT/VHOST
  std::string db_url;     // postgresql://USER:PASS@HOST:PORT/DB (or libpq key=value text)
};

// Fills `out` from the options (empty when not given), the environment and
// the file `credentials_path` (empty: none; a missing file is no error
// unless `credentials_required`). False with a one-line `error` that holds
// no password.
bool ResolveEndpoints(const std::string& queue_option, const std::string& db_option,
                      const std::string& credentials_path, bool credentials_required, Endpoints* out,
                      std::string* error);

// The URL with its password replaced by "***".
std::string RedactUrl(const std::string& url);
// Whether the URL carries a password (USER:PASS@).
bool UrlHasPassword(const std::string& url);
// The URL with `password` put in as the password of its user (added
// percent-encoded); unchanged when it has one already or names no host.
std::string WithPassword(const std::string& url, const std::string& password);

}  // namespace ambrelle::queue

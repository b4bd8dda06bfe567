#include "queue/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

namespace ambrelle::queue {
namespace {

// The part between "scheme://" and the host: [USER[:PASS]@]; npos when the
// URL has no "scheme://".
size_t AuthorityStart(const std::string& url) {
  size_t p = url.find("://");
  return p == std::string::npos ? p : p + 3;
}

// Position of the '@' ending the user part, npos when there is none.
size_t UserEnd(const std::string& url, size_t start) {
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  return at != std::string::npos && at >= start ? at : std::string::npos;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Reads "KEY VALUE" lines; false with `error` when the file is unsafe.
bool ReadCredentials(const std::string& path, bool required, std::map<std::string, std::string>* values,
                     std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (!required) return true;
    *error = "cannot read the credentials file " + path;
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = "the credentials file " + path + " may be read by others (it must be mode 0600 and yours)";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the credentials file " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t space = line.find_first_of(" \t", start);
    if (space == std::string::npos) continue;
    size_t value = line.find_first_not_of(" \t", space);
    if (value == std::string::npos) continue;
    (*values)[line.substr(start, space - start)] = line.substr(value);
  }
  return true;
}

// One endpoint: the address from the first source that has one, then the
// password where the address has none.
bool Resolve(const char* what, const std::string& option, const char* url_env, const char* password_env,
             const std::map<std::string, std::string>& file, const std::string& key, std::string* url,
             std::string* error) {
  if (UrlHasPassword(option)) {
    *error = std::string("a password in --") + what +
             " would show in the process list: give it in the environment or the credentials file";
    return false;
  }
  auto in_file = [&](const std::string& k) {
    auto it = file.find(k);
    return it == file.end() ? std::string() : it->second;
  };
  *url = !option.empty() ? option : !Env(url_env).empty() ? Env(url_env) : in_file(key);
  if (url->empty()) {
    *error = std::string("no address for the ") + (key == "db" ? "database" : "broker") + " (--" + what + ", " +
             url_env + " or the credentials file)";
    return false;
  }
  std::string password = !Env(password_env).empty() ? Env(password_env) : in_file(key + "-password");
  if (!password.empty()) *url = WithPassword(*url, password);
  return true;
}

}  // namespace

bool UrlHasPassword(const std::string& url) {
  size_t start = AuthorityStart(url);
  if (start == std::string::npos) return false;
  size_t at = UserEnd(url, start);
  return at != std::string::npos && url.find(':', start) < at;
}

std::string RedactUrl(const std::string& url) {
  size_t start = AuthorityStart(url);
  if (start == std::string::npos) {
    // libpq key=value text: hide password=...
    size_t p = url.find("password=");
    if (p == std::string::npos) return url;
    size_t end = url.find(' ', p);
    return url.substr(0, p) + "password=***" + (end == std::string::npos ? "" : url.substr(end));
  }
  size_t at = UserEnd(url, start);
  if (at == std::string::npos) return url;
  size_t colon = url.find(':', start);
  if (colon >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string WithPassword(const std::string& url, const std::string& password) {
  size_t start = AuthorityStart(url);
  if (start == std::string::npos || UrlHasPassword(url)) return url;
  size_t at = UserEnd(url, start);
  if (at == std::string::npos) return url;  // no user to give it to
  return url.substr(0, at) + ":" + PercentEncode(password) + url.substr(at);
}

bool ResolveEndpoints(const std::string& queue_option, const std::string& db_option,
                      const std::string& credentials_path, bool credentials_required, Endpoints* out,
                      std::string* error) {
  std::map<std::string, std::string> file;
  if (!credentials_path.empty() && !ReadCredentials(credentials_path, credentials_required, &file, error))
    return false;
  return Resolve("queue", queue_option, "AMBRELLE_QUEUE_URL", "AMBRELLE_QUEUE_PASSWORD", file, "queue",
                 &out->queue_url, error) &&
         Resolve("db", db_option, "AMBRELLE_DB_URL", "AMBRELLE_DB_PASSWORD", file, "db", &out->db_url, error);
}

}  // namespace ambrelle::queue

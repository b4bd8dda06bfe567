/*
 * Turns the JSON options of a request into a CheckOptions and back. ParseCheckOptions starts from
 * a copy of the defaults and lets each named option overwrite its part; it checks the type before
 * the value and stops at the first fault. Options meant for the engine end up as text under their
 * stored names in `settings`, where SetSetting keeps one entry per name, and ToJson finds them
 * there again. After a false return, *out may already hold some of the request's options, so it is
 * to be used only on true.
 */
#include "service/check_options.h"

#include <cstdlib>

namespace ambrelle::service {
namespace {

// A text the engine takes as a setting: printable, short, one line.
bool PlainText(const std::string& text, size_t max) {
  if (text.size() > max) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool HostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// Replaces before it appends: FindSetting returns the first match, so a second entry of the same
// name would leave the default in force.
void SetSetting(CheckOptions* o, const std::string& name, const std::string& value) {
  for (auto& s : o->settings) {
    if (s.first == name) {
      s.second = value;
      return;
    }
  }
  o->settings.emplace_back(name, value);
}

const std::string* FindSetting(const CheckOptions& o, const std::string& name) {
  for (const auto& s : o.settings)
    if (s.first == name) return &s.second;
  return nullptr;
}

}  // namespace

nlohmann::json CheckOptions::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["group"] = grouping;
  j["group_size"] = group_size;
  j["log"] = with_log;
  j["skip_disposable"] = skip_disposable;
  // Left out while unset, so that reading the object back leaves the choice to the defaults given
  // then.
  if (catch_all_probe.has_value()) j["catch_all_probe"] = *catch_all_probe;
  if (const std::string* v = FindSetting(*this, "Timeout")) j["timeout"] = std::atoi(v->c_str());
  if (const std::string* v = FindSetting(*this, "YourEmail")) j["sender"] = *v;
  if (const std::string* v = FindSetting(*this, "YourDomain")) j["greeting_name"] = *v;
  // Three cases: no UseSocks5 entry gives no "proxy" at all, "0" gives an empty text for no proxy,
  // and any other value gives host and port, as in "host:1080".
  if (const std::string* v = FindSetting(*this, "UseSocks5")) {
    if (*v == "0") {
      j["proxy"] = "";
    } else {
      const std::string* addr = FindSetting(*this, "Socks5Addr");
      const std::string* port = FindSetting(*this, "Socks5Port");
      j["proxy"] = (addr != nullptr ? *addr : "") + ":" + (port != nullptr ? *port : "1080");
    }
  }
  return j;
}

bool ParseCheckOptions(const nlohmann::json& options, const CheckOptions& defaults, CheckOptions* out,
                       std::string* error) {
  *out = defaults;
  if (options.is_null()) return true;
  if (!options.is_object()) {
    *error = "\"options\" must be an object";
    return false;
  }
  for (const auto& [name, value] : options.items()) {
    auto fail = [&](const char* what) {
      *error = "option \"" + name + "\" " + what;
      return false;
    };
    if (name == "group" || name == "log" || name == "skip_disposable") {
      if (!value.is_boolean()) return fail("must be true or false");
      (name == "group" ? out->grouping : name == "log" ? out->with_log : out->skip_disposable) = value.get<bool>();
    } else if (name == "catch_all_probe") {
      if (!value.is_boolean()) return fail("must be true or false");
      out->catch_all_probe = value.get<bool>();
    } else if (name == "group_size") {
      // Integers only: 10.0 is refused although whole. The type test comes first because get
      // throws on a value of another type, such as text.
      if (!value.is_number_integer() || value.get<long>() < 1 || value.get<long>() > 101)
        return fail("must be a whole number from 1 to 101");
      out->group_size = value.get<int>();
    } else if (name == "timeout") {
      if (!value.is_number_integer() || value.get<long>() < 0 || value.get<long>() > 100000)
        return fail("must be a whole number of minutes from 0 to 100000");
      SetSetting(out, "Timeout", std::to_string(value.get<long>()));
    } else if (name == "sender") {
      if (!value.is_string() || !PlainText(value.get<std::string>(), 299) ||
          value.get<std::string>().find('@') == std::string::npos)
        return fail("must be an address such as \"check@example.org\"");
      SetSetting(out, "YourEmail", value.get<std::string>());
    } else if (name == "greeting_name") {
      if (!value.is_string() || !HostName(value.get<std::string>())) return fail("must be a host name");
      SetSetting(out, "YourDomain", value.get<std::string>());
    } else if (name == "proxy") {
      if (!value.is_string()) return fail("must be \"HOST:PORT\" or \"\" for none");
      std::string text = value.get<std::string>();
      if (text.empty()) {
        // Address and port from the defaults may stay in the list; ToJson ignores them while
        // UseSocks5 is "0".
        SetSetting(out, "UseSocks5", "0");
        continue;
      }
      // Split at the last colon: "a:b:1080" gives the host "a:b", which HostName refuses, and a
      // text without a colon gives an empty host, refused too.
      size_t colon = text.rfind(':');
      std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
      std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
      char* end = nullptr;
      long number = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
      // `end` stays null for an empty port, and otherwise must have reached the end of the text,
      // so "1080x" fails.
      if (!HostName(host) || end == nullptr || *end != '\0' || number < 1 || number > 65535)
        return fail("must be \"HOST:PORT\" or \"\" for none");
      SetSetting(out, "UseSocks5", "1");
      SetSetting(out, "Socks5Addr", host);
      // Stored from the number, not the text: "01080" becomes "1080".
      SetSetting(out, "Socks5Port", std::to_string(number));
    } else {
      *error = "unknown option \"" + name +
               "\" (known: group, group_size, log, skip_disposable, catch_all_probe, timeout, sender, "
               "greeting_name, proxy)";
      return false;
    }
  }
  return true;
}

}  // namespace ambrelle::service

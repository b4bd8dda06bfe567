/*
 * Converts a world spec from and to JSON. ParseWorldJson walks the tree with ParseDomain and small
 * typed getters, which throw on the first problem; it catches that, returns false with a one-line
 * reason, and writes *out only when the whole text was good. The checks here cover types, ranges
 * and unknown keys, while names, addresses and rules across fields are left to World::Build.
 * WorldToJson writes the same keys, leaving out much that is empty or does not apply.
 */
#include "sim/world/world_json.h"

#include <cctype>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace mailsim {
namespace {

using nlohmann::json;

// Parsing errors travel as this exception inside this file only.
struct FormatError {
  std::string why;
};

// Marked noreturn so that a check can end in Fail without a return value after it.
[[noreturn]] void Fail(const std::string& why) {
  throw FormatError{why};
}

// An unknown key is an error rather than ignored, so a misspelt setting cannot silently leave its
// default in place.
void CheckKeys(const json& obj, const std::set<std::string>& allowed, const std::string& where) {
  if (!obj.is_object()) Fail(where + " must be an object");
  for (const auto& [key, value] : obj.items()) {
    if (!allowed.count(key)) Fail("unknown key \"" + key + "\" in " + where);
  }
}

std::string GetString(const json& obj, const char* key, const std::string& where) {
  // at() throws the library's own exception when the key is missing, which would be reported as
  // invalid JSON. Callers therefore test contains() first.
  const json& v = obj.at(key);
  if (!v.is_string()) Fail(std::string(key) + " of " + where + " must be a string");
  return v.get<std::string>();
}

uint32_t GetUint(const json& obj, const char* key, const std::string& where, uint32_t max) {
  const json& v = obj.at(key);
  // Compares as int64_t before narrowing, so neither -1 nor a value above `max` can wrap into
  // range. Numbers written as 5.0 are not integers here and fail as well.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 ||
      v.get<int64_t>() > static_cast<int64_t>(max)) {
    Fail(std::string(key) + " of " + where + " must be an integer from 0 to " +
         std::to_string(max));
  }
  return static_cast<uint32_t>(v.get<int64_t>());
}

bool GetBool(const json& obj, const char* key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_boolean()) Fail(std::string(key) + " of " + where + " must be true or false");
  return v.get<bool>();
}

std::vector<std::string> GetStrings(const json& obj, const char* key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_array()) Fail(std::string(key) + " of " + where + " must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) Fail(std::string(key) + " of " + where + " must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// One hour. The greylisting delay below may be 24 times that, 86,400,000 ms, which still fits in
// 32 bits.
constexpr uint32_t kMaxLatencyMs = 3600 * 1000;

DomainSpec ParseDomain(const json& j) {
  static const std::set<std::string> keys = {
      "name",     "behaviour",      "mailboxes",      "full", "greylist",
      "close_at", "latency_ms", "pipelining",     "dns_latency_ms", "mx",   "cname",
      "a",        "a_in_mx_answer", "dns_rcode", "rcpt_reply", "full_reply", "null_mx"};
  // Comes before the key check, because the messages that follow identify the domain by its name.
  if (!j.is_object() || !j.contains("name")) Fail("every domain needs a name");
  DomainSpec d;
  d.name = GetString(j, "name", "a domain");
  const std::string where = "domain " + d.name;
  CheckKeys(j, keys, where);
  // An explicit behaviour wins. Without one, a cname makes an alias, and A records without
  // mailboxes make an address_only domain; otherwise the default of DomainSpec stays. An entry
  // with both cname and a is an alias.
  if (j.contains("behaviour")) {
    std::string b = GetString(j, "behaviour", where);
    if (!ParseBehaviour(b, &d.behaviour)) Fail("unknown behaviour \"" + b + "\" of " + where);
  } else if (j.contains("cname")) {
    d.behaviour = Behaviour::kAlias;
  } else if (j.contains("a") && !j.contains("mailboxes")) {
    d.behaviour = Behaviour::kAddressOnly;
  }
  if (j.contains("mailboxes")) d.mailboxes = GetStrings(j, "mailboxes", where);
  if (j.contains("full")) d.full = GetStrings(j, "full", where);
  if (j.contains("null_mx")) {
    if (!j.at("null_mx").is_boolean()) Fail("null_mx of " + where + " must be true or false");
    d.null_mx = j.at("null_mx").get<bool>();
  }
  for (const char* key : {"rcpt_reply", "full_reply"}) {
    if (!j.contains(key)) continue;
    // The length is tested first because the other tests read the first four characters. A line
    // break would turn one reply into two on the wire. "550 no such user" passes; "250 ok" and
    // "550-no such user" do not.
    std::string reply = GetString(j, key, where);
    // A reply line of its own: a 4xx or 5xx code, then a space, one line.
    if (reply.size() < 4 || (reply[0] != '4' && reply[0] != '5') || !std::isdigit(static_cast<unsigned char>(reply[1])) ||
        !std::isdigit(static_cast<unsigned char>(reply[2])) || reply[3] != ' ' ||
        reply.find_first_of("\r\n") != std::string::npos)
      Fail(std::string(key) + " of " + where + " must be one 4xx or 5xx reply line");
    (std::string(key) == "rcpt_reply" ? d.rcpt_reply : d.full_reply) = reply;
  }
  // Accepted for any behaviour, but GreylistDomain returns only domains whose behaviour is
  // greylist.
  if (j.contains("greylist")) {
    const json& g = j.at("greylist");
    CheckKeys(g, {"key", "retry_after_ms"}, "greylist of " + where);
    if (g.contains("key")) {
      std::string key = GetString(g, "key", where);
      if (key == "recipient") {
        d.greylist_key = GreylistKey::kRecipient;
      } else if (key == "sender_recipient") {
        d.greylist_key = GreylistKey::kSenderRecipient;
      } else {
        Fail("greylist key of " + where + " must be recipient or sender_recipient");
      }
    }
    if (g.contains("retry_after_ms"))
      d.greylist_retry_after_ms = GetUint(g, "retry_after_ms", where, kMaxLatencyMs * 24);
  }
  if (j.contains("close_at")) {
    std::string c = GetString(j, "close_at", where);
    if (!ParseCloseAt(c, &d.close_at))
      Fail("close_at of " + where + " must be greeting, helo, mail or rcpt");
  }
  if (j.contains("latency_ms")) d.latency_ms = GetUint(j, "latency_ms", where, kMaxLatencyMs);
  if (j.contains("pipelining")) d.pipelining = GetBool(j, "pipelining", where);
  if (j.contains("dns_latency_ms"))
    d.dns_latency_ms = GetUint(j, "dns_latency_ms", where, kMaxLatencyMs);
  if (j.contains("mx")) {
    const json& list = j.at("mx");
    if (!list.is_array()) Fail("mx of " + where + " must be a list");
    // An empty list is the same as no mx key: a domain whose behaviour has exchangers then gets an
    // address from World::Build.
    for (const auto& m : list) {
      CheckKeys(m, {"preference", "host", "address", "listen"}, "an mx of " + where);
      MxSpec mx;
      if (!m.contains("host")) Fail("every mx of " + where + " needs a host");
      mx.host = GetString(m, "host", where);
      // The limit of 65535 makes the cast to 16 bits lossless.
      if (m.contains("preference"))
        mx.preference = static_cast<uint16_t>(GetUint(m, "preference", where, 65535));
      if (m.contains("address")) mx.address = GetString(m, "address", where);
      if (m.contains("listen")) mx.listen = GetBool(m, "listen", where);
      d.mx.push_back(mx);
    }
  }
  if (j.contains("cname")) d.cname = GetString(j, "cname", where);
  if (j.contains("a")) d.a = GetStrings(j, "a", where);
  if (j.contains("a_in_mx_answer")) d.a_in_mx_answer = GetBool(j, "a_in_mx_answer", where);
  // Lets 0 through; World::Build refuses it only for a dns_error domain.
  if (j.contains("dns_rcode")) d.dns_rcode = static_cast<int>(GetUint(j, "dns_rcode", where, 15));
  return d;
}

}  // namespace

bool ParseWorldJson(const std::string& text, WorldSpec* out, std::string* error) {
  try {
    json root = json::parse(text);
    CheckKeys(root, {"domains", "ptr"}, "the world");
    WorldSpec spec;
    // Both keys are optional, so "{}" gives a world without domains.
    if (root.contains("domains")) {
      if (!root.at("domains").is_array()) Fail("domains must be a list");
      for (const auto& d : root.at("domains")) spec.domains.push_back(ParseDomain(d));
    }
    if (root.contains("ptr")) {
      const json& ptr = root.at("ptr");
      if (!ptr.is_object()) Fail("ptr must be an object of address: name");
      for (const auto& [addr, name] : ptr.items()) {
        if (!name.is_string()) Fail("ptr name for " + addr + " must be a string");
        // Address and name are stored as written and checked by World::Build.
        spec.ptr[addr] = name.get<std::string>();
      }
    }
    *out = std::move(spec);
    return true;
  } catch (const FormatError& e) {
    if (error) *error = e.why;
  } catch (const json::exception& e) {
    // Covers text that does not parse as well as failed accesses inside the library.
    if (error) *error = std::string("not valid JSON: ") + e.what();
  }
  return false;
}

bool LoadWorldFile(const std::string& path, WorldSpec* out, std::string* error) {
  // Binary mode hands the bytes to the parser unchanged on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseWorldJson(text.str(), out, error)) {
    // ParseWorldJson has set a reason whenever it returns false, so there is text to put the path
    // in front of.
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Fields left out come back as the defaults of DomainSpec when the text is read again. Given the
// spec of a built world, the output also contains the exchangers that were assigned to it. Strings
// must be valid UTF-8, or dump throws.
std::string WorldToJson(const WorldSpec& spec) {
  json root;
  json domains = json::array();
  for (const DomainSpec& d : spec.domains) {
    json j;
    j["name"] = d.name;
    // Written even where ParseDomain could infer it, so reading back does not depend on which
    // other keys are present.
    j["behaviour"] = BehaviourName(d.behaviour);
    if (!d.mailboxes.empty()) j["mailboxes"] = d.mailboxes;
    if (!d.full.empty()) j["full"] = d.full;
    if (!d.rcpt_reply.empty()) j["rcpt_reply"] = d.rcpt_reply;
    if (!d.full_reply.empty()) j["full_reply"] = d.full_reply;
    if (d.null_mx) j["null_mx"] = true;
    // Greylist settings on a domain with another behaviour are not written; close_at and dns_rcode
    // are tied to their behaviours in the same way.
    if (d.behaviour == Behaviour::kGreylist) {
      j["greylist"] = {
          {"key", d.greylist_key == GreylistKey::kRecipient ? "recipient" : "sender_recipient"},
          {"retry_after_ms", d.greylist_retry_after_ms}};
    }
    if (d.behaviour == Behaviour::kCloseMidDialogue) j["close_at"] = CloseAtName(d.close_at);
    if (d.latency_ms) j["latency_ms"] = d.latency_ms;
    if (d.dns_latency_ms) j["dns_latency_ms"] = d.dns_latency_ms;
    if (!d.pipelining) j["pipelining"] = false;
    if (!d.mx.empty()) {
      json list = json::array();
      for (const MxSpec& mx : d.mx) {
        json m = {{"preference", mx.preference}, {"host", mx.host}};
        if (!mx.address.empty()) m["address"] = mx.address;
        // Written only when false, since a missing key leaves the default of MxSpec.
        if (!mx.listen) m["listen"] = false;
        list.push_back(m);
      }
      j["mx"] = list;
    }
    if (!d.cname.empty()) j["cname"] = d.cname;
    if (!d.a.empty()) j["a"] = d.a;
    if (d.a_in_mx_answer) j["a_in_mx_answer"] = true;
    if (d.behaviour == Behaviour::kDnsError) j["dns_rcode"] = d.dns_rcode;
    domains.push_back(j);
  }
  root["domains"] = domains;
  if (!spec.ptr.empty()) root["ptr"] = spec.ptr;
  // The library's default object type sorts its keys, so the order of the assignments above does
  // not show in the text.
  return root.dump(2) + "\n";
}

}  // namespace mailsim

#include "quality/address_quality.h"

#include <memory>

#include "quality/domain_text.h"
#include "quality/quality_lists.h"

namespace quality {
namespace {

// Longest address looked at: a local part of 64 octets, "@" and a domain of
// 255 (RFC 5321 4.5.3.1); anything longer is no address.
constexpr size_t kMaxAddressLength = 64 + 1 + 255;

// The role key of a local part: quotes of a quoted local part taken off,
// cut at the first "+", lower case. Empty when nothing is left.
size_t RoleKey(std::string_view local, char* out, size_t capacity) {
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') local = local.substr(1, local.size() - 2);
  size_t n = 0;
  for (size_t i = 0; i < local.size() && n < capacity; ++i) {
    char c = local[i];
    if (c == '\\' && i + 1 < local.size()) c = local[++i];
    if (c == '+') break;
    out[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return n;
}

bool OnDisposableList(const NameList& list, std::string_view domain) {
  // The domain itself, then each domain above it that still has two labels.
  for (;;) {
    if (list.Contains(domain)) return true;
    size_t dot = domain.find('.');
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
    if (domain.find('.') == std::string_view::npos) return false;  // a top-level domain is no provider
  }
}

}  // namespace

AddressQuality AssessAddress(std::string_view address, MxState mx, const ListSet* lists) {
  AddressQuality q;
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size() || address.size() > kMaxAddressLength)
    return q;
  std::shared_ptr<const ListSet> held;
  if (lists == nullptr) {
    held = CurrentLists();
    lists = held.get();
  }
  std::string_view local = address.substr(0, at);
  std::string_view domain_text = address.substr(at + 1);

  char role_key[kMaxLocalPartLength + 1];
  size_t role_length = RoleKey(local, role_key, sizeof role_key);
  if (role_length > 0 && role_length <= kMaxLocalPartLength)
    q.role = lists->list(kRoleList).Contains(std::string_view(role_key, role_length));

  char domain_buffer[kMaxDomainText];
  size_t domain_length = LookupDomain(domain_text, domain_buffer, sizeof domain_buffer);
  if (domain_length == 0) return q;
  std::string_view domain(domain_buffer, domain_length);
  q.disposable = OnDisposableList(lists->list(kDisposableList), domain);
  q.free_provider = lists->list(kFreeList).Contains(domain);
  if (mx == MxState::kNone) {
    std::string_view target = lists->typos().Nearest(domain);
    if (!target.empty()) {
      q.suggestion.reserve(local.size() + 1 + target.size());
      q.suggestion.append(local).append(1, '@').append(target);
    }
  }
  return q;
}

}  // namespace quality

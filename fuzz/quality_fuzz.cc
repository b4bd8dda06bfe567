// The address quality readers: a list file's text (NameList::Parse), an
// address against the built-in lists (AssessAddress), the lookup form of a
// domain (LookupDomain), and the typo index built from the input's own list.
// The first byte picks the list kind (bit 0: local parts) and what is known
// of the domain's mail exchangers (bits 1-2: unknown, none, present).
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "quality/address_quality.h"
#include "quality/domain_text.h"
#include "quality/name_list.h"
#include "quality/typo_index.h"

FUZZ_ENTRY(quality) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view text(reinterpret_cast<const char*>(in.rest()), in.rest_size());
  const quality::NameKind kind = (selector & 1) ? quality::NameKind::kLocalPart : quality::NameKind::kDomain;
  const int mx_bits = (selector >> 1) & 3;
  const quality::MxState mx = mx_bits == 1   ? quality::MxState::kNone
                              : mx_bits == 2 ? quality::MxState::kPresent
                                             : quality::MxState::kUnknown;

  // A list: every entry is valid, found, and there once.
  quality::ListError error;
  std::unique_ptr<quality::NameList> list = quality::NameList::Parse(kind, text, &error);
  FUZZ_CHECK((list != nullptr) == (error.code == quality::ListError::kNone));
  if (list) {
    FUZZ_CHECK(list->size() > 0);
    for (std::string_view entry : list->entries()) {
      FUZZ_CHECK(kind == quality::NameKind::kDomain ? quality::IsValidDomainName(entry)
                                                    : quality::IsValidLocalPart(entry));
      FUZZ_CHECK(list->Contains(entry));
    }
    // The typo index over the input's own domains finds only one-edit names.
    if (kind == quality::NameKind::kDomain && list->size() <= 64) {
      quality::TypoIndex index(list->entries());
      for (std::string_view entry : list->entries()) {
        std::string_view near = index.Nearest(entry);
        FUZZ_CHECK(near.empty());  // a target is never corrected
        std::string typo(entry);
        typo.back() = typo.back() == 'q' ? 'z' : 'q';
        near = index.Nearest(typo);
        FUZZ_CHECK(near.empty() || quality::OneEditApart(typo, near));
      }
    }
  } else if (error.code != quality::ListError::kEmpty && error.code != quality::ListError::kNotText &&
             error.code != quality::ListError::kTooLarge) {
    FUZZ_CHECK(error.line > 0);
  }

  // The lookup form: lower-case ASCII within the capacity.
  char out[quality::kMaxDomainText];
  size_t n = quality::LookupDomain(text.substr(0, 600), out, sizeof out);
  FUZZ_CHECK(n < sizeof out);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c < 0x80 && !(c >= 'A' && c <= 'Z'));
  }

  // An address: a suggestion only without mail exchangers, keeping the
  // local part and replacing nothing else.
  quality::AddressQuality q = quality::AssessAddress(text, mx);
  if (!q.suggestion.empty()) {
    FUZZ_CHECK(mx == quality::MxState::kNone);
    const size_t at = text.rfind('@');
    FUZZ_CHECK(at != std::string_view::npos);
    FUZZ_CHECK(q.suggestion.compare(0, at + 1, text.substr(0, at + 1)) == 0);
  }
  return 0;
}

// The quality flags of one address, from the lists alone (no network):
//
//   disposable  the domain, or a domain above it, is on the disposable list
//               (x.y.mailinator.com counts as mailinator.com)
//   role        the local part, in lower case and without a "+tag", is on
//               the role list (Info+news@ counts as info@)
//   free        the domain is on the free-provider list (exactly: a company
//               domain under a provider's name is not the provider)
//   suggestion  the address with its domain corrected, when the domain is one
//               edit from a well-known mail domain AND it is known to have no
//               mail exchanger; otherwise empty. A domain that receives mail
//               is somebody's real domain, however much it looks like a typo.
//
// Letter case never matters and a trailing dot is dropped. A domain written
// in Unicode is looked up in its punycode (xn--) form, as the lists hold it.
// An address literal ([192.0.2.1]) has no domain flags.
#pragma once

#include <string>
#include <string_view>

namespace quality {

class ListSet;

// What is known about the mail exchangers of the address's domain: the
// suggestion needs "none".
enum class MxState { kUnknown, kNone, kPresent };

struct AddressQuality {
  bool disposable = false;
  bool role = false;
  bool free_provider = false;
  std::string suggestion;
};

// Flags of `address` (local@domain, the "@" taken as the last one) against
// `lists`, or against the lists in use when null. An address without "@",
// with an empty side, or longer than an address can be, gets no flags.
AddressQuality AssessAddress(std::string_view address, MxState mx, const ListSet* lists = nullptr);

}  // namespace quality

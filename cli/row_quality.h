// The address quality flags of result rows, for each of ambrelle's front
// doors (verify, check, the service). They are not stored in a row: the
// formats compute them from the row's address, state and result with the
// library's lists when the row is rendered, so every row that goes through
// RowFormatter carries them, however it was made.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cli/output.h"

namespace ambrelle {

// The CSV columns the flags add after "comment".
inline constexpr char kQualityCsvHeader[] = ",disposable,role,free,suggestion";

struct RowQuality {
  bool disposable = false;
  bool role = false;
  bool free_provider = false;
  std::string suggestion;  // a corrected address, or empty
};

// The flags of a row. A row whose line did not parse (Bad syntax, or Empty)
// has none; the suggestion needs the check's answer that the domain has no
// mail exchanger (Not exist (DNS)).
RowQuality QualityOf(const ResultRow& row);

// True when the domain of `address` (or a domain above it) is disposable.
bool IsDisposableAddress(const std::string& address);

// The reason word of a row that --skip-disposable left unchecked.
inline constexpr char kReasonDisposable[] = "disposable";

// The row of an address that --skip-disposable leaves unchecked: Complete,
// Unknown with the library's text for it, reason kReasonDisposable, and a
// comment that says why.
ResultRow DisposableSkipRow(int line_no, const std::string& address);

// ",true,false,false,anna@gmail.com": the row's values of kQualityCsvHeader.
std::string QualityCsvFields(const ResultRow& row);
// Adds "disposable", "role", "free" (booleans) and "suggestion" (text,
// empty for none) to a JSON object.
void AddQualityJson(const ResultRow& row, nlohmann::ordered_json* j);

}  // namespace ambrelle

/*
 * Derives the quality flags of a row from its address and outcome through GetAddressQuality, and
 * renders them as CSV fields or JSON members. Both renderers go through QualityOf, so the two
 * formats agree. A separate path tests an address before it is checked and builds the finished row
 * for one that is skipped.
 */
#include "cli/row_quality.h"

#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "orblib/extensions.h"

namespace ambrelle {
namespace {

// The library's catalogue text of result r is message 481 + r.
constexpr unsigned long kResultTextBase = 481;

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

RowQuality QualityOf(const ResultRow& row) {
  RowQuality out;
  if (row.state == Empty || (row.state == Complete && row.result == BadSyntax)) return out;
  OrbAddressQuality q;
  // When the library gives no answer, the row keeps the defaults: three times false and no
  // suggestion.
  if (!GetAddressQuality(row.address.c_str(), QualityMxState(row.state, row.result), &q)) return out;
  out.disposable = q.disposable != 0;
  out.role = q.role != 0;
  out.free_provider = q.free_provider != 0;
  out.suggestion = q.suggestion;
  return out;
}

bool IsDisposableAddress(const std::string& address) {
  OrbAddressQuality q;
  // No lookup has been made yet, hence the unknown exchanger state. `q` is read only after a
  // nonzero return.
  return GetAddressQuality(address.c_str(), ORB_MX_UNKNOWN, &q) != 0 && q.disposable != 0;
}

ResultRow DisposableSkipRow(int line_no, const std::string& address) {
  ResultRow row;
  row.line_no = line_no;
  row.address = address;
  row.state = Complete;
  row.result = Unknown;
  char text[CM_email::kResultTextSize] = "";
  CLibStrings strings;
  strings.InitString(kResultTextBase + Unknown, text, sizeof text);
  // Ends the text inside the buffer however much was written to it.
  text[sizeof text - 1] = '\0';
  row.result_text = FromLibrary(text);
  row.comment = Text(kTxtSkippedDisposable);
  // A word of the host's, beside the library's verdict words: the library
  // never saw the address.
  row.reason = kReasonDisposable;
  return row;
}

std::string QualityCsvFields(const ResultRow& row) {
  RowQuality q = QualityOf(row);
  // The order must match kQualityCsvHeader. Only the suggestion is free text and needs CsvField.
  return std::string(",") + Bool(q.disposable) + "," + Bool(q.role) + "," + Bool(q.free_provider) + "," +
         CsvField(q.suggestion);
}

void AddQualityJson(const ResultRow& row, nlohmann::ordered_json* j) {
  RowQuality q = QualityOf(row);
  (*j)["disposable"] = q.disposable;
  (*j)["role"] = q.role;
  (*j)["free"] = q.free_provider;
  (*j)["suggestion"] = q.suggestion;
}

}  // namespace ambrelle

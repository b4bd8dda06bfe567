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

void AddQualityFlags(ResultRow* row) {
  row->disposable = row->role = row->free_provider = false;
  row->suggestion.clear();
  if (row->state == Empty || (row->state == Complete && row->result == BadSyntax)) return;
  OrbAddressQuality q;
  if (!GetAddressQuality(row->address.c_str(), QualityMxState(row->state, row->result), &q)) return;
  row->disposable = q.disposable != 0;
  row->role = q.role != 0;
  row->free_provider = q.free_provider != 0;
  row->suggestion = q.suggestion;
}

bool IsDisposableAddress(const std::string& address) {
  OrbAddressQuality q;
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
  text[sizeof text - 1] = '\0';
  row.result_text = FromLibrary(text);
  row.comment = Text(kTxtSkippedDisposable);
  row.skipped_disposable = true;
  AddQualityFlags(&row);
  return row;
}

std::string QualityCsvFields(const ResultRow& row) {
  return std::string(",") + Bool(row.disposable) + "," + Bool(row.role) + "," + Bool(row.free_provider) + "," +
         CsvField(row.suggestion);
}

void AddQualityJson(const ResultRow& row, nlohmann::ordered_json* j) {
  (*j)["disposable"] = row.disposable;
  (*j)["role"] = row.role;
  (*j)["free"] = row.free_provider;
  (*j)["suggestion"] = row.suggestion;
}

}  // namespace ambrelle

// Server replies quoted in comments and logs are bytes from the server:
// UTF-8 in them reaches every format as it came, encoded once; the
// library's own texts are still converted from their code page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/output.h"
#include "cli/texts.h"
#include "orblib/extensions.h"

namespace {

using ambrelle::FromLibrary;

TEST(ServerTextTest, Utf8RepliesAreShownAsTheyCame) {
  ASSERT_EQ(1, SetInterfaceLanguage("English"));
  ASSERT_EQ(1252, GetInterfaceCodePage());
  // A comment of the library ("ü" in its code page) quoting a server's reply in UTF-8.
  const std::string comment = FromLibrary("Gepr\xFC" "ft: \"550 5.1.1 <j\xC3\xBCrgen@m\xC3\xBCller.de> unbekannt\"");
  EXPECT_EQ("Geprüft: \"550 5.1.1 <jürgen@müller.de> unbekannt\"", comment);
  ambrelle::ResultRow row;
  row.line_no = 1;
  row.address = "jürgen@müller.de";
  row.result = 3;
  row.result_text = FromLibrary("Not exist (SMTP)");
  row.comment = comment;
  row.log = FromLibrary("<< 550 5.1.1 <j\xC3\xBCrgen@m\xC3\xBCller.de> unbekannt\r\n");
  const std::string json = ambrelle::RowFormatter(ambrelle::OutputFormat::kJsonl, true).Render(row);
  const nlohmann::json j = nlohmann::json::parse(json);
  EXPECT_EQ(comment, j["comment"].get<std::string>());
  EXPECT_EQ(std::string::npos, json.find("\xC3\x83\xC2\xBC")) << json;  // "Ã¼": encoded twice
  EXPECT_NE(std::string::npos, j["log"].get<std::string>().find("jürgen@müller.de"));
  const std::string table = ambrelle::RowFormatter(ambrelle::OutputFormat::kTable, true).Render(row);
  EXPECT_NE(std::string::npos, table.find("<jürgen@müller.de> unbekannt")) << table;
  const std::string csv = ambrelle::RowFormatter(ambrelle::OutputFormat::kCsv, false).Render(row);
  EXPECT_NE(std::string::npos, csv.find("<jürgen@müller.de>")) << csv;
  // Bytes that are not UTF-8 are read in the code page, as before.
  EXPECT_EQ("250 caf\xC3\xA9", FromLibrary("250 caf\xE9"));
}

}  // namespace

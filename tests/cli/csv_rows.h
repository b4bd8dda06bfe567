// The CSV records of an ambrelle result file without its header, each split
// into its fields; a record that does not split is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/output.h"

namespace cli_test {

inline std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream s(text);
  std::string line;
  std::getline(s, line);  // the header
  while (std::getline(s, line)) {
    std::vector<std::string> fields;
    EXPECT_TRUE(ambrelle::SplitCsvRecord(line, &fields)) << line;
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace cli_test

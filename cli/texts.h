// Interface texts of ambrelle: looked up by id in the library's language
// tables (CLibStrings::InitString), English when the tables give nothing.
#pragma once

#include <string>
#include <vector>

#include "cli/text_ids.h"

namespace ambrelle {

// The text of `id`, in UTF-8.
std::string Text(TextId id);
// A text the library produced (in its interface language's code page:
// result names, comments, logs) in UTF-8; "" for null.
std::string FromLibrary(const char* text);
// The English text of `id` (never empty for a known id).
const char* EnglishText(TextId id);
// `id`'s text with "%s" and "%i" replaced, in order, by `args`; "%%" is a
// percent sign. Only those directives are understood, so a translated
// template can never make the formatter read what it was not given.
std::string Format(TextId id, const std::vector<std::string>& args);
std::string FormatTemplate(const std::string& format, const std::vector<std::string>& args);

}  // namespace ambrelle

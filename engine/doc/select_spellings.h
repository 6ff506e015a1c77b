#pragma once
// How the builders read the text of each select field: the one table that the property check
// (engine/exec/properties/values.h) and the builders that read these fields both consult, so
// that a value the check lets through is the value the builder acts on, and the reverse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// How a field's text is compared with its options.
enum class SelectSpelling {
  Exact,        // as written
  AnyCase,      // ASCII letter case ignored, nothing trimmed ("NULL" reads as "null")
  TrimAnyCase,  // ASCII white space trimmed, then letter case ignored (" Overwrite ")
  // Letter case ignored, "_" read as "-" and blanks dropped: "scram_sha_256" and
  // "SCRAM - SHA-512" read as "SCRAM-SHA-256" and "SCRAM-SHA-512" ("SCRAM SHA 512" reads as
  // "SCRAMSHA512", which is none of them).
  Mechanism,
};

// The rule of one select field; Exact for any field the table does not list.
SelectSpelling select_spelling(std::string_view component, std::string_view key);

// Words a builder reads for a select field besides the field's options (older or SQL-style
// spellings), in a fixed order; empty for most fields.
std::vector<std::string> select_aliases(std::string_view component, std::string_view key);

// The text as the rule reads it, for comparing with an option read the same way.
std::string spelled_as(SelectSpelling rule, std::string_view text);

// Whether this field's builder reads `text` as `option`.
bool select_reads_as(std::string_view component, std::string_view key, std::string_view text,
                     std::string_view option);

// The first of `choices` (options or aliases, as the catalog writes them) that the field's
// builder reads `text` as; none when it reads it as none of them.
std::optional<std::string> select_choice(std::string_view component, std::string_view key,
                                         std::string_view text, const std::vector<std::string>& choices);

}  // namespace sorbel

#pragma once
// xf.ai.pii: replaces e-mail addresses, payment card numbers, US social security numbers and
// phone numbers in one text column by fixed tokens, with four fixed patterns applied in order.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// True when `types` is empty or holds an entry equal to `name` (case-sensitive).
bool pii_type_selected(std::span<const std::string> types, std::string_view name);

// The compiled patterns that `types` selects, in their fixed order. Compiled once per run, on
// PCRE2 through its bridge. Error: Other "pcre2 support could not be loaded: {why}".
class PiiRedactor {
 public:
  // `match_limit`: the most backtracking steps one scan of one text may take; a text that needs
  // more is refused rather than left to run on.
  static Result<PiiRedactor> create(std::span<const std::string> types, std::uint32_t match_limit = 10'000'000);
  PiiRedactor(PiiRedactor&&) noexcept;
  PiiRedactor& operator=(PiiRedactor&&) noexcept;
  ~PiiRedactor();

  // `text` with every match of every active pattern replaced, pattern after pattern. Error:
  // the name of the pattern whose scan hit the match limit or failed.
  std::expected<std::string, std::string> redact(std::string text) const;

 private:
  PiiRedactor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every row with `output_column` set to the redacted text of `input_column` (a value that is not
// text counts as ""). Errors: Cancelled when `cancel` (may be null) is set before a row; Query
// "ai.pii: row {n} (column `{}`): {}" naming the row (from 1) whose scan failed.
Result<std::vector<JsonValue>> redact_pii_rows(const std::vector<JsonValue>& rows, const std::string& input_column,
                                               const std::string& output_column, const PiiRedactor& redactor,
                                               const std::atomic<bool>* cancel);

// Settings: node_id, upstream, input_column, output_column, types (array of text).
// Summary "ai.pii: redacted {rows} row(s) into {relation}".
Result<std::string> run_ai_pii(const NativeCall& call);

}  // namespace sorbel

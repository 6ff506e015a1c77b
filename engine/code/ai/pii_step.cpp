/*
 * Replaces matches of the selected patterns in one text column by fixed tokens and lands the
 * changed rows. run_ai_pii reads the settings and the upstream rows, creates a PiiRedactor and
 * passes both to redact_pii_rows, which works row by row. The redactor owns handles of the PCRE2
 * bridge and reuses one matcher for all its scans, so two threads must not share a redactor,
 * although redact is const.
 */
#include "engine/code/ai/pii_step.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/code/ai/pcre2_bridge/pcre2_bridge.h"
#include "engine/code/chunk_frame.h"

namespace sorbel {

// Named, not anonymous: PiiRedactor's implementation holds these types.
namespace pii_detail {

struct PiiPattern {
  std::string_view type;
  std::string_view pattern;
  std::string_view token;
};

// The order counts, because each pattern scans the output of the one before. The tokens hold no
// digits, so the later patterns, which all need digits, cannot match inside them. 123-45-6789 has
// groups of 3, 2 and 4 and becomes the ssn token; 555-123-4567 has 3, 3 and 4 and becomes the
// phone token.
constexpr PiiPattern kPiiPatterns[] = {
    {"email", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[REDACTED-EMAIL]"},
    {"credit_card", R"(\b(?:\d[ -]*?){13,19}\b)", "[REDACTED-CREDIT-CARD]"},
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "[REDACTED-SSN]"},
    {"phone", R"((?:\+?\d{1,3}[ -])?(?:\(\d{3}\)[ -]?|\d{3}[ -])\d{3}[ -]\d{4}\b)", "[REDACTED-PHONE]"},
};

struct ActivePattern {
  const PiiPattern* entry;
  void* code;  // the PCRE2 bridge's compiled pattern
};

}  // namespace pii_detail

struct PiiRedactor::Impl {
  using ActivePattern = pii_detail::ActivePattern;
  const Pcre2Bridge* pcre2 = nullptr;
  std::vector<ActivePattern> patterns;
  void* matcher = nullptr;
  // Also cleans up after a create that failed part way, when some patterns exist but no matcher.
  // The bridge pointer is used only if there is a handle to free.
  ~Impl() {
    for (const ActivePattern& p : patterns) pcre2->free_pattern(p.code);
    if (matcher) pcre2->free_matcher(matcher);
  }
};

bool pii_type_selected(std::span<const std::string> types, std::string_view name) {
  return types.empty() || std::find(types.begin(), types.end(), name) != types.end();
}

PiiRedactor::PiiRedactor() : impl_(std::make_unique<Impl>()) {}
PiiRedactor::PiiRedactor(PiiRedactor&&) noexcept = default;
PiiRedactor& PiiRedactor::operator=(PiiRedactor&&) noexcept = default;
PiiRedactor::~PiiRedactor() = default;

Result<PiiRedactor> PiiRedactor::create(std::span<const std::string> types, std::uint32_t match_limit) {
  TRY_ASSIGN(const Pcre2Bridge* pcre2, bridge_table<Pcre2Bridge>("pcre2"));
  PiiRedactor r;
  r.impl_->pcre2 = pcre2;
  for (const pii_detail::PiiPattern& p : pii_detail::kPiiPatterns) {
    if (!pii_type_selected(types, p.type)) continue;
    // UTF and UCP: \d is any Unicode decimal digit and \b a Unicode word boundary.
    void* compiled = pcre2->compile(p.pattern);
    if (!compiled) return query_error(fmt::format("ai.pii: the {} pattern does not compile", p.type));
    // Stored at once, so that a later failure frees it through Impl. The entry pointer refers to
    // the constant table and stays valid.
    r.impl_->patterns.push_back({&p, compiled});
  }
  r.impl_->matcher = pcre2->create_matcher(match_limit);
  if (!r.impl_->matcher) return query_error("ai.pii: out of memory");
  return r;
}

std::expected<std::string, std::string> PiiRedactor::redact(std::string text) const {
  for (const Impl::ActivePattern& p : impl_->patterns) {
    std::string out;
    std::size_t from = 0;  // where the unscanned rest begins
    std::size_t at = 0;    // where the next scan starts
    bool replaced = false;
    while (at <= text.size()) {
      // UTF-8 is checked on the first scan of each pattern only. The next pattern starts at 0
      // again, so a text changed by replacements gets its own check.
      const Pcre2Scan found = impl_->pcre2->scan(p.code, impl_->matcher, text, at, at == 0);
      if (found.kind == Pcre2Scan::NoMatch) break;
      if (found.kind == Pcre2Scan::Failed)
        return std::unexpected(fmt::format("the {} pattern stopped: {}", p.entry->type, found.message));
      // Copies the part between two matches. In "a 123-45-6789 b" the match is [2, 13): "a " and
      // the token are appended, from becomes 13, and " b" follows after the loop.
      out.append(text, from, found.start - from);
      out.append(p.entry->token);
      replaced = true;
      from = found.end;
      at = found.end > found.start ? found.end : found.end + 1;  // none of the patterns matches empty; never loop
    }
    if (!replaced) continue;  // no copy for a text without matches
    if (from < text.size()) out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

Result<std::vector<JsonValue>> redact_pii_rows(const std::vector<JsonValue>& rows, const std::string& input_column,
                                               const std::string& output_column, const PiiRedactor& redactor,
                                               const std::atomic<bool>* cancel) {
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Cancelling takes effect between rows; a scan under way is bounded by its match limit.
    if (cancel && cancel->load()) return cancelled_error();
    const Json& row = *rows[i];
    std::string text;
    if (row.is_object()) {
      auto it = row.find(input_column);
      if (it != row.end() && it->is_string()) text = it->get<std::string>();
    }
    auto redacted = redactor.redact(std::move(text));
    if (!redacted) {
      return query_error(fmt::format("ai.pii: row {} (column `{}`): {}", i + 1, input_column, redacted.error()));
    }
    out.emplace_back(row_with_member(row, output_column, std::move(*redacted)));
  }
  return out;
}

Result<std::string> run_ai_pii(const NativeCall& call) {
  const Json& s = call.settings.get();
  std::string input_column = row_step_setting(s, "input_column");
  if (input_column.empty()) input_column = "text";
  std::string output_column = row_step_setting(s, "output_column");
  // Without an output column the redacted text replaces the input column.
  if (output_column.empty()) output_column = input_column;
  std::vector<std::string> types;
  // A missing or empty list, or one without any text entry, selects all the patterns.
  if (auto it = s.find("types"); it != s.end() && it->is_array())
    for (const Json& t : *it)
      if (t.is_string()) types.push_back(t.get<std::string>());

  TRY_ASSIGN(RowStepInput start, start_row_step(call));
  const std::string& output = start.output;
  // With no rows the step ends before PCRE2 is loaded.
  if (!start.rows) return fmt::format("ai.pii: 0 upstream rows -> {}", output);
  auto& read = start.rows;
  TRY_ASSIGN(PiiRedactor redactor, PiiRedactor::create(types));

  TRY_ASSIGN(auto out, redact_pii_rows(*read, input_column, output_column, redactor, call.ctx.cancel.get()));
  TRY(land_row_step_output(call, output, out));
  return fmt::format("ai.pii: redacted {} row(s) into {}", out.size(), output);
}

}  // namespace sorbel

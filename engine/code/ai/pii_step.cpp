#include "engine/code/ai/pii_step.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "engine/code/chunk_frame.h"

namespace sorbel {

// Named, not anonymous: PiiRedactor's implementation holds these types.
namespace pii_detail {

struct PiiPattern {
  std::string_view type;
  std::string_view pattern;
  std::string_view token;
};

constexpr PiiPattern kPiiPatterns[] = {
    {"email", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[REDACTED-EMAIL]"},
    {"credit_card", R"(\b(?:\d[ -]*?){13,19}\b)", "[REDACTED-CREDIT-CARD]"},
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "[REDACTED-SSN]"},
    {"phone", R"((?:\+?\d{1,3}[ -])?(?:\(\d{3}\)[ -]?|\d{3}[ -])\d{3}[ -]\d{4}\b)", "[REDACTED-PHONE]"},
};

struct Pcre2CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct Pcre2MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct Pcre2MatchContextDeleter {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

struct ActivePattern {
  const PiiPattern* entry;
  std::unique_ptr<pcre2_code, Pcre2CodeDeleter> code;
};

}  // namespace pii_detail

struct PiiRedactor::Impl {
  using ActivePattern = pii_detail::ActivePattern;
  using Pcre2MatchContextDeleter = pii_detail::Pcre2MatchContextDeleter;
  using Pcre2MatchDataDeleter = pii_detail::Pcre2MatchDataDeleter;
  std::vector<ActivePattern> patterns;
  std::unique_ptr<pcre2_match_context, Pcre2MatchContextDeleter> context;
  std::unique_ptr<pcre2_match_data, Pcre2MatchDataDeleter> match;
};

bool pii_type_selected(std::span<const std::string> types, std::string_view name) {
  return types.empty() || std::find(types.begin(), types.end(), name) != types.end();
}

PiiRedactor::PiiRedactor() : impl_(std::make_unique<Impl>()) {}
PiiRedactor::PiiRedactor(PiiRedactor&&) noexcept = default;
PiiRedactor& PiiRedactor::operator=(PiiRedactor&&) noexcept = default;
PiiRedactor::~PiiRedactor() = default;

Result<PiiRedactor> PiiRedactor::create(std::span<const std::string> types, std::uint32_t match_limit) {
  PiiRedactor r;
  for (const pii_detail::PiiPattern& p : pii_detail::kPiiPatterns) {
    if (!pii_type_selected(types, p.type)) continue;
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UTF and UCP: \d is any Unicode decimal digit and \b a Unicode word boundary.
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pattern.data()), p.pattern.size(),
                                         PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (!compiled) return query_error(fmt::format("ai.pii: the {} pattern does not compile", p.type));
    r.impl_->patterns.push_back({&p, std::unique_ptr<pcre2_code, pii_detail::Pcre2CodeDeleter>(compiled)});
  }
  r.impl_->context.reset(pcre2_match_context_create(nullptr));
  r.impl_->match.reset(pcre2_match_data_create(4, nullptr));
  if (!r.impl_->context || !r.impl_->match) return query_error("ai.pii: out of memory");
  pcre2_set_match_limit(r.impl_->context.get(), match_limit);
  return r;
}

std::expected<std::string, std::string> PiiRedactor::redact(std::string text) const {
  for (const Impl::ActivePattern& p : impl_->patterns) {
    std::string out;
    PCRE2_SIZE from = 0;  // where the unscanned rest begins
    PCRE2_SIZE at = 0;    // where the next scan starts
    bool replaced = false;
    while (at <= text.size()) {
      int rc = pcre2_match(p.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                           at == 0 ? 0 : PCRE2_NO_UTF_CHECK, impl_->match.get(), impl_->context.get());
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(rc, buffer, sizeof buffer);
        return std::unexpected(fmt::format("the {} pattern stopped: {}", p.entry->type,
                                           reinterpret_cast<const char*>(buffer)));
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->match.get());
      out.append(text, from, ov[0] - from);
      out.append(p.entry->token);
      replaced = true;
      from = ov[1];
      at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // none of the patterns matches empty; never loop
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
  if (output_column.empty()) output_column = input_column;
  std::vector<std::string> types;
  if (auto it = s.find("types"); it != s.end() && it->is_array())
    for (const Json& t : *it)
      if (t.is_string()) types.push_back(t.get<std::string>());

  TRY_ASSIGN(RowStepInput start, start_row_step(call));
  const std::string& output = start.output;
  if (!start.rows) return fmt::format("ai.pii: 0 upstream rows -> {}", output);
  auto& read = start.rows;
  TRY_ASSIGN(PiiRedactor redactor, PiiRedactor::create(types));

  TRY_ASSIGN(auto out, redact_pii_rows(*read, input_column, output_column, redactor, call.ctx.cancel.get()));
  TRY(land_row_step_output(call, output, out));
  return fmt::format("ai.pii: redacted {} row(s) into {}", out.size(), output);
}

}  // namespace sorbel

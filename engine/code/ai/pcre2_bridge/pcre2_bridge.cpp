/*
 * Puts the PCRE2 calls needed for redaction behind a table of function pointers, reached through
 * one exported C symbol. A caller compiles patterns, creates a matcher, scans with both and frees
 * each handle through the same table. Every scan overwrites the matcher's match data, so a matcher
 * serves one scan at a time.
 */
#include "pcre2_bridge.h"

// Has to precede the include: it maps the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace sorbel {
namespace {

// The match context and the match data of one redactor.
struct Matcher {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* match = nullptr;
};

void* compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &code,
                       &offset, nullptr);
}

void free_pattern(void* pattern) { pcre2_code_free(static_cast<pcre2_code*>(pattern)); }

void free_matcher(void* matcher) {
  auto* m = static_cast<Matcher*>(matcher);
  if (!m) return;
  pcre2_match_data_free(m->match);
  pcre2_match_context_free(m->context);
  delete m;
}

void* create_matcher(std::uint32_t match_limit) {
  auto* m = new Matcher;
  m->context = pcre2_match_context_create(nullptr);
  m->match = pcre2_match_data_create(4, nullptr);
  if (!m->context || !m->match) {
    // Also frees a half-built matcher, as the PCRE2 free functions accept null.
    free_matcher(m);
    return nullptr;
  }
  pcre2_set_match_limit(m->context, match_limit);
  return m;
}

Pcre2Scan scan(const void* pattern, void* matcher, std::string_view text, std::size_t at, bool check_utf) {
  auto* m = static_cast<Matcher*>(matcher);
  Pcre2Scan out;
  const int rc = pcre2_match(static_cast<const pcre2_code*>(pattern), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), at, check_utf ? 0 : PCRE2_NO_UTF_CHECK, m->match, m->context);
  // NOMATCH is negative too, so it must be tested before the general error branch.
  if (rc == PCRE2_ERROR_NOMATCH) return out;
  if (rc < 0) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, sizeof buffer);
    out.kind = Pcre2Scan::Failed;
    out.message = reinterpret_cast<const char*>(buffer);
    return out;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m->match);
  out.kind = Pcre2Scan::Match;
  // Pair 0 holds the whole match as byte offsets.
  out.start = ov[0];
  out.end = ov[1];
  return out;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_pcre2() {
  static const sorbel::Pcre2Bridge table{&sorbel::compile, &sorbel::free_pattern, &sorbel::create_matcher,
                                         &sorbel::free_matcher, &sorbel::scan};
  return &table;
}

#include "engine/code/jq/filter_text.h"

#include "engine/context/placeholders/context_vars.h"

namespace sorbel {

namespace {

constexpr std::string_view kValuePrefix = "__sorbel_value_";
constexpr std::string_view kTextPrefix = "__sorbel_text_";

bool jq_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word of the "$" or "@" token at text[at]: for "$" after any blanks (jq reads "$ x" as
// "$x"). `end` is set to the position after it.
std::string_view token_word(std::string_view text, std::size_t at, std::size_t& end) {
  std::size_t j = at + 1;
  if (text[at] == '$')
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
  end = j;
  while (end < text.size() && jq_ident_char(text[end])) ++end;
  return text.substr(j, end - j);
}

bool reserved_variable(std::string_view word) {
  return word.starts_with(kValuePrefix) || word.starts_with(kTextPrefix);
}

std::string hex_of(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2);
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Whether the "." just written ends a term (".a.", "].", ")."), so that the member a placeholder
// names after it is an index of that term: ".a[$x]", not ".a.[$x]", which jq 1.6 does not read.
bool dot_after_term(const std::string& program) {
  if (program.size() < 2 || program.back() != '.') return false;
  const char before = program[program.size() - 2];
  return jq_ident_char(before) || before == ']' || before == ')' || before == '"' || before == '?';
}

}  // namespace

std::size_t JqTextScan::step(std::string_view text, std::size_t i) {
  const char c = text[i];
  switch (site_) {
    case JqTextSite::String:
      if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == '(') {
          interpolations_.push_back(depth_++);
          site_ = JqTextSite::Code;
        }
        return 2;
      }
      if (c == '"') site_ = JqTextSite::Code;
      return 1;
    case JqTextSite::Comment:
      if (c == '\n') site_ = JqTextSite::Code;
      return 1;
    case JqTextSite::Code:
      if (c == '#') {
        site_ = JqTextSite::Comment;
      } else if (c == '"') {
        site_ = JqTextSite::String;
      } else if (c == '(') {
        ++depth_;
      } else if (c == ')') {
        --depth_;
        if (!interpolations_.empty() && depth_ == interpolations_.back()) {
          interpolations_.pop_back();
          site_ = JqTextSite::String;
        }
      }
      return 1;
  }
  return 1;
}

bool jq_uses_refused_builtin(std::string_view filter) {
  JqTextScan scan;
  for (std::size_t i = 0; i < filter.size();) {
    if (scan.site() == JqTextSite::Code && (filter[i] == '$' || filter[i] == '@')) {
      std::size_t end = 0;
      const std::string_view word = token_word(filter, i, end);
      if (filter[i] == '$' ? word == "ENV" : (word == "csv" || word == "tsv")) return true;
      i = end;
      continue;
    }
    i += scan.step(filter, i);
  }
  return false;
}

JqPlaceholderText jq_placeholder_text(std::string_view filter, const std::function<bool(std::string_view)>& has_value) {
  JqPlaceholderText out;
  JqTextScan scan;
  // Reads filter[from, to) as jq would, never past `to`, noting a reserved variable in code.
  auto scan_part = [&](std::size_t from, std::size_t to) {
    const std::string_view part = filter.substr(0, to);
    for (std::size_t i = from; i < to;) {
      if (scan.site() == JqTextSite::Code && part[i] == '$') {
        std::size_t end = 0;
        if (reserved_variable(token_word(part, i, end))) out.reserved = true;
        i = end;
        continue;
      }
      i += scan.step(part, i);
    }
  };
  auto use = [&](std::string_view name, bool as_text) -> const std::string& {
    for (const JqPlaceholderUse& u : out.uses)
      if (u.name == name && u.as_text == as_text) return u.variable;
    out.uses.push_back({std::string(name), as_text, std::string(as_text ? kTextPrefix : kValuePrefix) + hex_of(name)});
    return out.uses.back().variable;
  };
  std::size_t copied = 0;
  for (const PlaceholderMatch& m : find_placeholders(filter, PlaceholderForm::Any)) {
    scan_part(copied, m.begin);
    out.program.append(filter, copied, m.begin - copied);
    const std::string_view whole = filter.substr(m.begin, m.end - m.begin);
    copied = m.end;
    if (scan.site() == JqTextSite::Comment || !has_value(m.name)) {
      // As written, and read as jq reads it.
      out.program.append(whole);
      scan_part(m.begin, m.end);
      continue;
    }
    if (scan.site() == JqTextSite::String) {
      out.program += "\\($";
      out.program += use(m.name, true);
      out.program += ')';
    } else if (!out.program.empty() && out.program.back() == '.') {
      if (dot_after_term(out.program)) out.program.pop_back();
      out.program += "[$";
      out.program += use(m.name, true);
      out.program += ']';
    } else {
      // Apart from what stands around it, which could otherwise run into the variable's name.
      out.program += " $";
      out.program += use(m.name, false);
      out.program += ' ';
    }
  }
  scan_part(copied, filter.size());
  out.program.append(filter, copied);
  return out;
}

}  // namespace sorbel

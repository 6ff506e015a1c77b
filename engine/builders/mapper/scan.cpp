/*
 * Finds and rewrites port qualifiers such as main. and lookup_1. in SQL fragments written by a
 * node's author. lookup_port_refs reports the ports a text uses, qualify_port_refs swaps
 * qualifiers for relation names in queries with joins, and strip_port_prefixes removes them for
 * queries over a single relation. The scanners mark quoted spans with the SQL lexer first, then
 * walk the text by byte offset and pass over strings and comments whole.
 */
#include "engine/builders/mapper/scan.h"

#include "engine/builders/builder_helpers.h"
#include "engine/base/sql/lexer.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_word_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }
bool can_begin_word(char c) { return is_ascii_alpha(c) || c == '_'; }

bool is_word_char(char32_t c) { return c == '_' || is_unicode_alnum(c); }

// Whether the character ending just before byte `i` continues a word. A non-ASCII letter
// counts, so that a qualifier glued to an accented word (élookup_1.x) is not taken for a port.
bool word_continues_before(std::string_view text, std::size_t i) {
  if (i == 0) return false;
  unsigned char b = static_cast<unsigned char>(text[i - 1]);
  if (b < 0x80) return is_ascii_word_char(static_cast<char>(b));
  // Steps back over continuation bytes, by at most four bytes in all, the longest UTF-8 character.
  // Before the l of élookup_1 stands byte A9, so start moves to C3, which decodes with length 2
  // and ends exactly at i.
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto c = utf8_decode(text, start);
  if (start + c.len != i) return false;  // malformed: no letter
  return is_word_char(c.cp);
}

std::size_t ascii_word_end(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ascii_word_char(text[i])) ++i;
  return i;
}

std::size_t unicode_word_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    auto c = utf8_decode(text, i);
    if (!is_word_char(c.cp)) break;
    i += c.len;
  }
  return i;
}

// The string or comment that begins at `i`, which the scanners below pass over whole: a port
// reference in it is text. A quoted name is not passed over, since "lookup_1.x" names a port's
// column too.
const SqlToken* text_or_comment_at(const SqlQuotedSpans& quoted, std::size_t i) {
  const SqlToken* q = quoted.at(i);
  return q != nullptr && q->kind != SqlTokenKind::Identifier ? q : nullptr;
}

}  // namespace

std::set<std::string> lookup_port_refs(std::string_view text) {
  std::set<std::string> out;
  const SqlQuotedSpans quoted(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (const SqlToken* q = text_or_comment_at(quoted, i)) {
      i = q->end;
      continue;
    }
    if (can_begin_word(c) && !word_continues_before(text, i)) {
      std::size_t end = ascii_word_end(text, i);
      std::string_view word = text.substr(i, end - i);
      // Only a dot directly behind the word makes it a reference: lookup_1.price + lookup(x)
      // reports lookup_1 alone.
      if (word.starts_with("lookup") && end < text.size() && text[end] == '.') out.emplace(word);
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

// DuckDB does not accept window functions in WHERE, so a filter such as row_number() OVER
// (PARTITION BY id) = 1 needs QUALIFY. A call turnover(x) does not trigger it, since its "over"
// continues a word.
std::string filter_clause_keyword(std::string_view filter) {
  const SqlQuotedSpans quoted(filter);
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (const SqlToken* q = text_or_comment_at(quoted, i)) {
      // One short of the end, because the loop's own step adds one.
      i = q->end - 1;
      continue;
    }
    if (filter.size() - i < 4) continue;
    if (!iequals_ascii(filter.substr(i, 4), "over") || word_continues_before(filter, i)) continue;
    std::size_t k = i + 4;
    while (k < filter.size() && is_ascii_space(filter[k])) ++k;
    if (k < filter.size() && filter[k] == '(') return " QUALIFY ";
  }
  return " WHERE ";
}

// A word directly followed by a dot is a qualifier and does not count. With an output named price,
// both price * 2 and main.price match, but price.x does not.
bool mentions_output_name(std::string_view expression, const std::set<std::string>& output_names) {
  std::string word;
  bool found = false;
  auto end_word = [&](char32_t ender) {
    if (!word.empty() && ender != '.' && output_names.contains(word)) found = true;
    word.clear();
  };
  std::string text(expression);
  // The added space closes a word that runs to the end of the text. The spans are taken from the
  // extended text, so their offsets agree with the loop.
  text.push_back(' ');
  // Strings and comments hold no names; a quoted name is read as the names it holds.
  const SqlQuotedSpans quoted(text);
  for (std::size_t i = 0; i < text.size() && !found;) {
    if (const SqlToken* q = text_or_comment_at(quoted, i)) {
      end_word(text[i]);
      i = q->end;
      continue;
    }
    auto c = utf8_decode(text, i);
    if (is_word_char(c.cp)) {
      word.append(text, i, c.len);
    } else {
      end_word(c.cp);
    }
    i += c.len;
  }
  return found;
}

// With lookup_1 mapped to "rates", both lookup_1.fx and the quoted "lookup_1.fx" become
// "rates"."fx". Words that are not in aliases are copied unchanged.
std::string qualify_port_refs(std::string_view text, const MapperAliases& aliases) {
  std::string out;
  out.reserve(text.size() + 16);
  const SqlQuotedSpans quoted(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (const SqlToken* q = text_or_comment_at(quoted, i)) {
      out.append(text.substr(i, q->end - i));
      i = q->end;
      continue;
    }
    if (c == '"') {
      auto ident = parse_quoted_ident(text, i);
      // An unclosed quote is copied as an ordinary character and the scan goes on behind it.
      if (!ident) {
        out.push_back('"');
        ++i;
        continue;
      }
      const std::string& content = ident->second;
      std::size_t dot = content.find('.');
      auto alias = dot == std::string::npos ? aliases.end() : aliases.find(content.substr(0, dot));
      if (alias != aliases.end() && dot + 1 < content.size()) {
        out += alias->second;
        out += '.';
        // Doubled quotes in content are already folded to single ones, so the column part is
        // quoted afresh. The other branch copies the source text, where they are still doubled.
        out += quote_ident(std::string_view(content).substr(dot + 1));
      } else {
        out.append(text.substr(i, ident->first - i));
      }
      i = ident->first;
      continue;
    }
    if (can_begin_word(c) && !word_continues_before(text, i)) {
      std::size_t end = ascii_word_end(text, i);
      std::string_view word = text.substr(i, end - i);
      auto alias = aliases.find(word);
      if (alias != aliases.end() && end < text.size() && text[end] == '.') {
        std::size_t after = end + 1;
        if (after < text.size() && text[after] == '"') {
          if (auto ident = parse_quoted_ident(text, after)) {
            out += alias->second;
            out += '.';
            out.append(text.substr(after, ident->first - after));
            i = ident->first;
            continue;
          }
        }
        // Column names may hold any letters (café); stopping at the first non-ASCII one would
        // leave its tail outside the quotes.
        std::size_t column_end = unicode_word_end(text, after);
        // With no word character after the dot, as in lookup_1.*, the qualifier stays as written.
        if (column_end > after) {
          out += alias->second;
          out += '.';
          out += quote_ident(text.substr(after, column_end - after));
          i = column_end;
          continue;
        }
      }
      out.append(word);
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string strip_port_prefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // True at the start and after a character that is neither a word character nor a dot. So
  // main.price + lookup_1.fx becomes price + fx, while in s.main.x the word main follows a dot and
  // is kept.
  bool segment_start = true;
  const SqlQuotedSpans quoted(text);
  while (i < text.size()) {
    if (const SqlToken* q = text_or_comment_at(quoted, i)) {
      // A literal is data: "main." inside it is text the author wants kept; so is a comment.
      out.append(text.substr(i, q->end - i));
      i = q->end;
      segment_start = true;
      continue;
    }
    if (segment_start) {
      segment_start = false;
      std::size_t end = unicode_word_end(text, i);
      std::string_view word = text.substr(i, end - i);
      if (!word.empty()) {
        if ((word == "main" || word.starts_with("lookup")) && end < text.size() && text[end] == '.') {
          i = end + 1;
        } else {
          out.append(word);
          i = end;
        }
        continue;
      }
    }
    auto c = utf8_decode(text, i);
    out.append(text.substr(i, c.len));
    i += c.len;
    if (!is_word_char(c.cp) && c.cp != '.') segment_start = true;
  }
  return out;
}

// A key of word characters only is a column of the given side: customer_id with side_alias
// "orders" gives "orders"."customer_id". Anything else, such as lower(email), is an expression
// whose unqualified names stay unqualified. side_alias is inserted as is, so it must arrive
// quoted.
std::string qualify_join_key(std::string_view key, std::string_view side_alias,
                             const MapperAliases& aliases) {
  std::string_view k = builders::trim_unicode(key);
  bool bare = !k.empty();
  for (std::size_t i = 0; i < k.size() && bare;) {
    auto c = utf8_decode(k, i);
    bare = is_word_char(c.cp);
    i += c.len;
  }
  if (bare) return std::string(side_alias) + "." + quote_ident(k);
  return qualify_port_refs(k, aliases);
}

// The type is inserted as raw SQL. This is CAST and not TRY_CAST, so a value that does not convert
// fails the query.
std::string cast_to_type(std::string_view expression, const std::optional<std::string>& type) {
  if (!type) return std::string(expression);
  return "CAST(" + std::string(expression) + " AS " + *type + ")";
}

// open must index the opening quote. The result is the index just past the closing quote and the
// name with doubled quotes folded: "a""b" read from 0 gives 6 and a"b. An unclosed name gives
// nullopt.
std::optional<std::pair<std::size_t, std::string>> parse_quoted_ident(std::string_view text,
                                                                      std::size_t open) {
  std::string content;
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        content.push_back('"');
        i += 2;
        continue;
      }
      return std::make_pair(i + 1, std::move(content));
    }
    content.push_back(text[i]);
    ++i;
  }
  return std::nullopt;
}

}  // namespace sorbel

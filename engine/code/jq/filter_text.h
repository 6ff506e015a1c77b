#pragma once
// The text of a jq filter as jq reads it: what stands in code, in a string literal or in a
// comment, the builtins a row step does not offer, and the filter's placeholders turned into
// jq variables.
//
// A placeholder in a filter ("${name}", the grammar of context_vars.h) stands for an outside
// value: a run parameter, a variable a parent pipeline hands, a context variable. Such a value
// is data, so it never becomes filter text: each placeholder becomes a reference to a variable
// the filter is compiled with, as `jq --arg name value` binds `$name`.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// Where a position of a filter stands.
enum class JqTextSite {
  Code,     // outside string literals and comments, an interpolation's "\(...)" included
  String,   // inside a "..." literal (also of a format string, @sh "...")
  Comment,  // from "#" to the end of the line
};

// Follows a filter from left to right: string literals with their backslash escapes and their
// "\(...)" interpolations, which are code again, and comments.
class JqTextScan {
 public:
  JqTextSite site() const { return site_; }
  // Reads text[i] (with the character after it for an escape); the number of characters read.
  std::size_t step(std::string_view text, std::size_t i);

 private:
  JqTextSite site_ = JqTextSite::Code;
  int depth_ = 0;                    // open "(" in code
  std::vector<int> interpolations_;  // the depth each open "\(" returns to its string at
};

// Whether the filter uses $ENV, @csv or @tsv in its code (interpolations included; strings and
// comments are text). The jq library binds these itself, so refusing them takes a look at the
// filter's own tokens.
bool jq_uses_refused_builtin(std::string_view filter);

// One placeholder the filter refers to as a variable: the placeholder's name, whether the
// variable holds the value as text (a placeholder inside a string literal or naming a member,
// ".${name}") or as the JSON value the text is when it is one (a placeholder in code), and the
// variable's name (without "$").
struct JqPlaceholderUse {
  std::string name;
  bool as_text = false;
  std::string variable;
};

// The filter with each placeholder that `has_value` (given the trimmed name) accepts turned into
// a variable:
// - in code: "$__sorbel_value_{hex}", or "[$__sorbel_text_{hex}]" in place of ".${name}", the
//   member that name names;
// - in a string literal: the interpolation "\($__sorbel_text_{hex})";
// - in a comment, or without a value: left as written.
// {hex} is the name's bytes in lower-case hexadecimal, so every name makes a valid variable and
// two names never share one. `uses` lists each variable once, in order of first use. The filter
// itself may not bind or read a variable of those two prefixes (`reserved`), where it would
// shadow a value or read one it was not given.
struct JqPlaceholderText {
  std::string program;
  std::vector<JqPlaceholderUse> uses;
  bool reserved = false;
};
JqPlaceholderText jq_placeholder_text(std::string_view filter, const std::function<bool(std::string_view)>& has_value);

}  // namespace sorbel

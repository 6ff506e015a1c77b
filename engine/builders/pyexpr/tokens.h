#pragma once
// Tokens of the small Python subset that filter predicates and expression columns are
// written in.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The first five kinds carry a text; the others carry none.
enum class PyTokenKind { Name, Num, Str, FString, Op, LParen, RParen, LBracket, RBracket, Comma, Dot, End };

struct PyToken {
  PyTokenKind kind = PyTokenKind::End;
  std::string text;  // empty for the kinds without text
  bool operator==(const PyToken&) const = default;
};

// The kind's name and, for kinds with text, the text as a quoted string: Op("*"), RParen.
std::string py_token_debug_text(const PyToken& token);

// The tokens of the whole expression, ending with one End; or the first lexical error.
std::expected<std::vector<PyToken>, std::string> tokenize_py_expr(std::string_view text);

}  // namespace sorbel

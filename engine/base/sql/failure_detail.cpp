#include "engine/base/sql/failure_detail.h"

#include <fmt/format.h>

#include "engine/base/text.h"

namespace sorbel {

namespace {

std::size_t first_word_end(std::string_view statement) {
  std::size_t at = 0;
  while (at < statement.size() && !is_ascii_space(statement[at]) && statement[at] != '/') ++at;
  return at;
}

}  // namespace

std::string on_failure_statement(std::string_view statement) {
  const std::size_t word = first_word_end(statement);
  return fmt::format("{} {}{}", statement.substr(0, word), kOnFailureMark, statement.substr(word));
}

bool is_on_failure_statement(std::string_view statement) {
  std::string_view rest = statement.substr(first_word_end(statement));
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  return rest.starts_with(kOnFailureMark);
}

std::string_view sql_before_failure_detail(std::string_view sql) {
  std::size_t at = sql.find(kOnFailureMark);
  if (at == std::string_view::npos) return sql;
  // Back past the blank and the first word the mark follows.
  while (at > 0 && is_ascii_space(sql[at - 1])) --at;
  while (at > 0 && !is_ascii_space(sql[at - 1]) && sql[at - 1] != ';') --at;
  return sql.substr(0, at);
}

}  // namespace sorbel

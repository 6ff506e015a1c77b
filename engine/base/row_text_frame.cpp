#include "engine/base/row_text_frame.h"

#include "engine/base/json/text.h"
#include "engine/base/unclosed_exit.h"

namespace sorbel {

std::string row_texts_script_line(std::string_view message_column) {
  std::string line(kRowTextsScriptLine);
  append_json_string(line, message_column);
  line.push_back('\n');
  return line;
}

std::optional<std::string> row_texts_script_column(std::string_view script) {
  if (script.starts_with(kInMemoryScriptLine)) script.remove_prefix(kInMemoryScriptLine.size());
  if (!script.starts_with(kRowTextsScriptLine)) return std::nullopt;
  script.remove_prefix(kRowTextsScriptLine.size());
  // A JSON string holds no raw line break, so the line's break ends it.
  const std::size_t end = script.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto name = parse_json_text(script.substr(0, end));
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace sorbel

/*
 * Splits one text column of the upstream rows into overlapping character windows and lands the
 * result as a new relation. run_ai_chunk takes the rows from start_row_step, passes each text to
 * split_text_chunks and gathers the output in memory; land_row_step_output runs once at the end,
 * so a run cancelled midway lands nothing. The windows are views into the row's own string and
 * have to be copied before that row is moved.
 */
#include "engine/code/ai/chunk_step.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/code/chunk_frame.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// A value that value_as_u64 cannot read counts as missing and gives the fallback.
std::uint64_t chunk_settings_u64(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  return it != settings.end() ? value_as_u64(&*it).value_or(fallback) : fallback;
}

}  // namespace

std::vector<std::string_view> split_text_chunks(std::string_view text, std::uint64_t size,
                                                std::uint64_t overlap) {
  // Byte offset of every character, plus the end, so windows are slices of the text.
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!utf8_continuation(static_cast<unsigned char>(text[i]))) starts.push_back(i);
  const std::uint64_t chars = starts.size();
  // The end offset is added after counting, so it is no character of its own but lets starts[end]
  // be read when end equals chars.
  starts.push_back(text.size());
  if (size == 0 || chars <= size) return {text};
  // Size 1000 and overlap 100 step by 900, so 2000 characters give 0-1000, 900-1900 and 1800-2000.
  // A step of 0 would never end the loop.
  const std::uint64_t step = size > overlap ? size - overlap : 1;
  std::vector<std::string_view> chunks;
  for (std::uint64_t p = 0;; p += step) {
    const std::uint64_t end = std::min(p + size, chars);
    chunks.push_back(text.substr(starts[p], starts[end] - starts[p]));
    if (p + size >= chars) break;
  }
  return chunks;
}

Result<std::string> run_ai_chunk(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string input_column = row_step_setting(s, "input_column", "text");
  const std::string output_column = row_step_setting(s, "output_column", "chunk");
  const bool array_mode = row_step_setting(s, "mode", "explode") == "array";
  const std::uint64_t size = chunk_settings_u64(s, "chunk_size", 1000);
  const std::uint64_t overlap = chunk_settings_u64(s, "chunk_overlap", 100);

  TRY_ASSIGN(RowStepInput start, start_row_step(call));
  const std::string& output = start.output;
  if (!start.rows) return fmt::format("ai.chunk: 0 upstream rows -> {}", output);
  auto& read = start.rows;
  const std::size_t upstream_rows = read->size();

  std::vector<JsonValue> out;
  out.reserve(upstream_rows);
  for (JsonValue& row : *read) {
    if (call.ctx.cancelled()) return cancelled_error();
    static const std::string kEmpty;
    // A missing or non-string column reads as empty text, so the row still yields one empty chunk.
    const std::string* text = &kEmpty;
    if (row->is_object()) {
      auto it = row->find(input_column);
      if (it != row->end() && it->is_string()) text = &it->get_ref<const std::string&>();
    }
    const auto chunks = split_text_chunks(*text, size, overlap);
    if (array_mode) {
      Json list = Json::array();
      for (std::string_view c : chunks) list.push_back(std::string(c));
      // The row can be moved here because its windows were already copied into the list.
      out.emplace_back(row_with_member(std::move(*row), output_column, std::move(list)));
      continue;
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      Json o = row_with_member(*row, output_column, std::string(chunks[i]));
      o["chunk_index"] = static_cast<std::uint64_t>(i);
      o["chunk_count"] = static_cast<std::uint64_t>(chunks.size());
      out.emplace_back(std::move(o));
    }
  }
  TRY(land_row_step_output(call, output, out));
  return fmt::format("ai.chunk: split {} upstream row(s) into {} chunk(s) -> {}", upstream_rows, out.size(),
                     output);
}

}  // namespace sorbel

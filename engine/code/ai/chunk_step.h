#pragma once
// xf.ai.chunk: cuts one text column of every upstream row into overlapping windows of
// characters, one output row per window (explode mode) or all of a row's windows as a JSON
// array in one column (array mode). Calls no endpoint.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The windows of `text`: `size` characters (Unicode scalar values) each, the next starting
// `size - overlap` characters later (one character when the overlap is not smaller), the last
// ending at the end of the text. A text of at most `size` characters (or size 0) is one chunk;
// an empty text gives one empty chunk.
std::vector<std::string_view> split_text_chunks(std::string_view text, std::uint64_t size,
                                                std::uint64_t overlap);

// Settings: node_id, upstream, input_column, output_column, mode, chunk_size, chunk_overlap.
// Summary "ai.chunk: split {rows} upstream row(s) into {landed} chunk(s) -> {relation}".
Result<std::string> run_ai_chunk(const NativeCall& call);

}  // namespace sorbel

#pragma once
// How the database services spoken to over HTTP (ClickHouse, Neo4j, libSQL) tell a failure:
// the server's answer quoted, cut to a readable length, and for a sink that writes in batches,
// which batch failed and what the batches before it already wrote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

// Characters of an answer a message quotes.
inline constexpr std::size_t kAnswerQuoteChars = 300;

// The first kAnswerQuoteChars characters of `body` (invalid UTF-8 replaced), or "an empty
// answer" when it is empty.
std::string quoted_answer(std::string_view body);

// `message`, followed by " (batch {k} of {n}; {rows} rows of earlier batches were written)" when
// the write has more than one batch; `index` counts from 0. Rows of earlier batches stay
// written, so the person running the pipeline knows what the target already holds.
std::string with_batch_progress(std::string message, std::size_t index, std::size_t count,
                                std::uint64_t rows_written);

// The number of batches of `batch_size` rows (0 taken as 1) that `rows` rows make.
std::size_t batch_count(std::size_t rows, std::uint64_t batch_size);

}  // namespace sorbel

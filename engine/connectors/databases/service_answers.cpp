#include "engine/connectors/databases/service_answers.h"

#include <fmt/format.h>

#include "engine/base/utf8.h"

namespace sorbel {

std::string quoted_answer(std::string_view body) {
  if (body.empty()) return "an empty answer";
  return std::string(utf8_prefix(utf8_lossy(body), kAnswerQuoteChars));
}

std::string with_batch_progress(std::string message, std::size_t index, std::size_t count,
                                std::uint64_t rows_written) {
  if (count < 2) return message;
  return fmt::format("{} (batch {} of {}; {} rows of earlier batches were written)", message,
                     index + 1, count, rows_written);
}

std::size_t batch_count(std::size_t rows, std::uint64_t batch_size) {
  const std::uint64_t size = batch_size == 0 ? 1 : batch_size;
  return static_cast<std::size_t>((rows + size - 1) / size);
}

}  // namespace sorbel

#include "console/server/answer_budget.h"

#include <fmt/format.h>

namespace sorbel {
namespace {

ConsoleResponse answers_busy() {
  ConsoleResponse busy =
      answer_json_error("503 Service Unavailable", "the server is answering too many large requests; try again");
  busy.headers.push_back("Retry-After: 1");
  return busy;
}

std::uint64_t answer_mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

std::optional<ConsoleResponse> take_file_answer_share(RequestBodyBudget& budget, std::string_view what,
                                                      std::uint64_t file_bytes, std::optional<BodyBudgetShare>& share) {
  if (file_bytes > kMaxAnsweredFileBytes)
    return answer_json_error("413 Payload Too Large",
                             fmt::format("{} is {} MiB, over the {} MiB one answer may hold", what,
                                         answer_mib(file_bytes), answer_mib(kMaxAnsweredFileBytes)));
  share = budget.take(file_bytes * kFileAnswerBuildFactor);
  if (share) return std::nullopt;
  return answers_busy();
}

std::optional<ConsoleResponse> take_written_answer_share(RequestBodyBudget& budget, std::uint64_t body_bytes,
                                                         std::optional<BodyBudgetShare>& share) {
  if (body_bytes < kUnbudgetedAnswerBytes) return std::nullopt;
  share = budget.take(body_bytes);
  if (share) return std::nullopt;
  return answers_busy();
}

}  // namespace sorbel

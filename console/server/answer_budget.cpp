/*
 * Charges the memory of answers to a shared budget at two moments. While an answer is built,
 * file() and then more() add one share per part, kept until release_last() or the end of the
 * builder; when it is sent, its body takes one share of its own. In both cases an empty result
 * means go on, and a returned answer means stop and send that instead.
 */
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

// Rounds up, so one byte over 16 MiB is reported as 17 MiB and not as the limit itself.
std::uint64_t answer_mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

std::optional<ConsoleResponse> AnswerBuild::file(std::uint64_t bytes) {
  if (bytes > kMaxAnsweredFileBytes)
    return answer_json_error("413 Payload Too Large",
                             fmt::format("{} is {} MiB, over the {} MiB one answer may hold", what_, answer_mib(bytes),
                                         answer_mib(kMaxAnsweredFileBytes)));
  // The small things of the build besides its parts (the path, the messages, the allocator's
  // own bookkeeping) go with the file's bytes, once.
  return more(shares_.empty() ? bytes + kUnbudgetedAnswerBytes : bytes);
}

std::optional<ConsoleResponse> AnswerBuild::more(std::uint64_t bytes) {
  const std::uint64_t already = taken();
  // The first test keeps the subtraction from wrapping. With a total of 256 MiB and 200 taken by
  // this build, 60 more fails as 200 > 196: waiting cannot help, since the build itself holds the
  // 200.
  if (bytes > budget_.total() || already > budget_.total() - bytes)
    return answer_json_error(
        "413 Payload Too Large",
        fmt::format("{} would take {} MiB of memory to answer, over the {} MiB the answers of this server may hold "
                    "together",
                    what_, answer_mib(already + bytes), answer_mib(budget_.total())));
  auto share = budget_.take(bytes);
  if (!share) return answers_busy();
  shares_.push_back(std::move(*share));
  sizes_.push_back(bytes);
  return std::nullopt;
}

void AnswerBuild::release_last() {
  if (shares_.empty()) return;
  // The two lists stay in step, and destroying the share is what returns its bytes.
  shares_.pop_back();
  sizes_.pop_back();
}

std::uint64_t AnswerBuild::taken() const {
  std::uint64_t sum = 0;
  for (std::uint64_t size : sizes_) sum += size;
  return sum;
}

std::optional<ConsoleResponse> take_written_answer_share(RequestBodyBudget& budget, std::uint64_t body_bytes,
                                                         std::optional<BodyBudgetShare>& share) {
  if (body_bytes < kUnbudgetedAnswerBytes) return std::nullopt;
  share = budget.take(body_bytes);
  if (share) return std::nullopt;
  return answers_busy();
}

}  // namespace sorbel

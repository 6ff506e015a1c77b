/*
 * Keeps one atomic count of the bytes reserved for request bodies and their parsing. take() raises
 * the count and returns a share whose destructor lowers it again, so an early return or a throw
 * gives the bytes back too. Shares point at the count, so the budget must outlive them.
 */
#include "console/server/body_budget.h"

#include <utility>

#include <fmt/format.h>

#include "engine/base/json/text.h"

namespace sorbel {

BodyBudgetShare& BodyBudgetShare::operator=(BodyBudgetShare&& other) noexcept {
  if (this != &other) {
    // Returns what this share held before it takes over the other's bytes. The source's pointer is
    // then cleared, so those bytes are subtracted once.
    if (used_) used_->fetch_sub(bytes_);
    used_ = std::exchange(other.used_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

BodyBudgetShare::~BodyBudgetShare() {
  if (used_) used_->fetch_sub(bytes_);
}

std::optional<BodyBudgetShare> RequestBodyBudget::take(std::uint64_t bytes) {
  std::uint64_t seen = used_.load();
  do {
    // A failed exchange reloads `seen`, so the limit is tested again against the current count
    // before each try.
    if (bytes > total_ || seen > total_ - bytes) return std::nullopt;
  } while (!used_.compare_exchange_weak(seen, seen + bytes));
  // `seen` is still the count before this take. The loop stops once the recorded peak is at least
  // the new count, so a racing thread's higher peak is never lowered.
  for (std::uint64_t high = highest_.load(); high < seen + bytes && !highest_.compare_exchange_weak(high, seen + bytes);) {
  }
  return BodyBudgetShare(&used_, bytes);
}

namespace {

ConsoleResponse body_budget_busy() {
  ConsoleResponse busy =
      answer_json_error("503 Service Unavailable", "the server is reading too many large requests; try again");
  busy.headers.push_back("Retry-After: 1");
  return busy;
}

std::uint64_t whole_mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

std::optional<ConsoleResponse> take_body_share(RequestBodyBudget& budget, std::optional<std::uint64_t> declared,
                                               bool chunked, std::uint64_t max_body,
                                               std::optional<BodyBudgetShare>& share) {
  // A chunked body announces no length in advance, so the most it may reach is reserved.
  const std::uint64_t wanted = chunked ? max_body : declared.value_or(0);
  if (wanted == 0 || wanted > max_body) return std::nullopt;
  share = budget.take(wanted);
  if (share) return std::nullopt;
  return body_budget_busy();
}

std::optional<ConsoleResponse> take_parse_share(RequestBodyBudget& budget, std::string_view body,
                                                std::optional<BodyBudgetShare>& share) {
  if (body.empty()) return std::nullopt;
  const std::uint64_t parse = json_text_memory_bound(body);
  // The body's own share is already held, so it counts in this test but is not taken again below.
  // With a total of 256 MiB, a 60 MiB body whose parse may need 200 is refused for good, as it
  // would not fit even alone.
  if (body.size() + parse > budget.total())
    return answer_json_error("413 Payload Too Large",
                             fmt::format("the body would take {} MiB of memory to read, over the {} MiB one "
                                         "request may use",
                                         whole_mib(body.size() + parse), whole_mib(budget.total())));
  share = budget.take(parse);
  if (share) return std::nullopt;
  return body_budget_busy();
}

}  // namespace sorbel

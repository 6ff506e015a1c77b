#include "console/server/body_budget.h"

#include <utility>

namespace sorbel {

BodyBudgetShare& BodyBudgetShare::operator=(BodyBudgetShare&& other) noexcept {
  if (this != &other) {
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
    if (bytes > total_ || seen > total_ - bytes) return std::nullopt;
  } while (!used_.compare_exchange_weak(seen, seen + bytes));
  return BodyBudgetShare(&used_, bytes);
}

std::optional<ConsoleResponse> take_body_share(RequestBodyBudget& budget, std::optional<std::uint64_t> declared,
                                               bool chunked, std::uint64_t max_body,
                                               std::optional<BodyBudgetShare>& share) {
  const std::uint64_t wanted = chunked ? max_body : declared.value_or(0);
  if (wanted == 0 || wanted > max_body) return std::nullopt;
  share = budget.take(wanted);
  if (share) return std::nullopt;
  ConsoleResponse busy =
      answer_json_error("503 Service Unavailable", "the server is reading too many large requests; try again");
  busy.headers.push_back("Retry-After: 1");
  return busy;
}

}  // namespace sorbel

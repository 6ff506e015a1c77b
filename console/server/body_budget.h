#pragma once
// What request bodies may cost a console or web-editor server: a small cap for the routes
// anyone may call, and one budget that the bodies being read or handled share, with what
// parsing them may take, so that many large bodies at once queue for memory rather than take
// it all.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "console/server/response.h"

namespace sorbel {

// The body limit of the unauthenticated routes (sign-in, the setup claim): their bodies are a
// token or a code and a name.
inline constexpr std::uint64_t kPublicRouteMaxBodyBytes = 8 * 1024;

// The bytes the bodies of one server's requests in progress may hold together, their parsed
// values included.
inline constexpr std::uint64_t kRequestBodyBudgetBytes = 256ull * 1024 * 1024;

// A share of the body budget, given back when it ends. Move-only.
class BodyBudgetShare {
 public:
  BodyBudgetShare() = default;
  BodyBudgetShare(std::atomic<std::uint64_t>* used, std::uint64_t bytes) : used_(used), bytes_(bytes) {}
  BodyBudgetShare(BodyBudgetShare&& other) noexcept : used_(other.used_), bytes_(other.bytes_) {
    other.used_ = nullptr;
  }
  BodyBudgetShare& operator=(BodyBudgetShare&& other) noexcept;
  BodyBudgetShare(const BodyBudgetShare&) = delete;
  BodyBudgetShare& operator=(const BodyBudgetShare&) = delete;
  ~BodyBudgetShare();

 private:
  std::atomic<std::uint64_t>* used_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class RequestBodyBudget {
 public:
  explicit RequestBodyBudget(std::uint64_t total = kRequestBodyBudgetBytes) : total_(total) {}
  // A share of `bytes` (a declared length, or the body limit for a chunked body); none when
  // the budget cannot give it now.
  std::optional<BodyBudgetShare> take(std::uint64_t bytes);
  std::uint64_t used() const { return used_.load(); }
  std::uint64_t total() const { return total_; }
  // The most that was ever in use at once.
  std::uint64_t highest() const { return highest_.load(); }

 private:
  std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> highest_{0};
};

// Takes into `share` what a request's body needs of `budget`: its declared length, or
// `max_body` for a chunked body; nothing for a body without bytes or one over `max_body` (the
// reader refuses that one unread). An answer when the budget cannot give it now: 503 "the
// server is reading too many large requests; try again" with "Retry-After: 1".
std::optional<ConsoleResponse> take_body_share(RequestBodyBudget& budget, std::optional<std::uint64_t> declared,
                                               bool chunked, std::uint64_t max_body,
                                               std::optional<BodyBudgetShare>& share);

// Takes into `share` what parsing the JSON body just read may cost (json_text_memory_bound),
// beside the share its bytes took before it was read. Nothing for an empty body. An answer when
// the budget cannot give it: 413 "the body would take {} MiB of memory to read, over the {} MiB
// one request may use" when the body and its parse together are over the whole budget, else
// the 503 of take_body_share.
std::optional<ConsoleResponse> take_parse_share(RequestBodyBudget& budget, std::string_view body,
                                                std::optional<BodyBudgetShare>& share);

}  // namespace sorbel

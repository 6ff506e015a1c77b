#pragma once
// What the answers of one console or web-editor server may hold at once. A request body is
// budgeted before it is read (body_budget.h); an answer is budgeted as well: before a handler
// reads a file whole to answer with it, and while its bytes go out to a client that may read
// them slowly. So many requests for a large document, or many clients reading slowly, queue for
// memory (503) rather than take it all, and a file too large for one answer is refused (413).

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/server/body_budget.h"

namespace sorbel {

// The bytes the answers of one server in progress may hold together, while they are built and
// while they are written.
inline constexpr std::uint64_t kAnswerBudgetBytes = 256ull * 1024 * 1024;
// The largest file answered whole (a pipeline document, a file of the editor's API).
inline constexpr std::uint64_t kMaxAnsweredFileBytes = 16ull * 1024 * 1024;
// What building the answer of a file may take, per byte of it: its text, its parsed value, a
// masked copy, the answer's body.
inline constexpr std::uint64_t kFileAnswerBuildFactor = 8;
// Answers smaller than this go out without a share of the budget: the many small answers of a
// busy page never wait for it.
inline constexpr std::uint64_t kUnbudgetedAnswerBytes = 64 * 1024;

// The share of `budget` building the answer of a file of `file_bytes` takes, into `share`, or the
// answer when it cannot: 413 "{what} is {} MiB, over the {} MiB one answer may hold" over
// kMaxAnsweredFileBytes; 503 "the server is answering too many large requests; try again" with
// "Retry-After: 1" when the budget has not the room now.
std::optional<ConsoleResponse> take_file_answer_share(RequestBodyBudget& budget, std::string_view what,
                                                      std::uint64_t file_bytes, std::optional<BodyBudgetShare>& share);

// The share an answer's body takes while it is written (nothing below kUnbudgetedAnswerBytes), or
// the 503 above instead of it.
std::optional<ConsoleResponse> take_written_answer_share(RequestBodyBudget& budget, std::uint64_t body_bytes,
                                                         std::optional<BodyBudgetShare>& share);

}  // namespace sorbel

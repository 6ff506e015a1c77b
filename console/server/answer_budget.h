#pragma once
// What the answers of one console or web-editor server may hold at once. A request body is
// budgeted before it is read (body_budget.h); an answer is budgeted as well: before a handler
// reads a file whole to answer with it, and while its bytes go out to a client that may read
// them slowly. So many requests for a large document, or many clients reading slowly, queue for
// memory (503) rather than take it all, and a file too large for one answer is refused (413).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/server/body_budget.h"

namespace sorbel {

// The bytes the answers of one server in progress may hold together, while they are built and
// while they are written.
inline constexpr std::uint64_t kAnswerBudgetBytes = 256ull * 1024 * 1024;
// The largest file answered whole (a pipeline document, a file of the editor's API).
inline constexpr std::uint64_t kMaxAnsweredFileBytes = 16ull * 1024 * 1024;
// Answers smaller than this go out without a share of the budget: the many small answers of a
// busy page never wait for it.
inline constexpr std::uint64_t kUnbudgetedAnswerBytes = 64 * 1024;

// What building one answer takes of the answer budget, taken part by part as each becomes known
// (a file's bytes before they are read; then what parsing them, masking them and writing the
// answer's text take, each asked of the bound that goes with it) and held until the builder
// ends. Not thread-safe; one per answer.
class AnswerBuild {
 public:
  AnswerBuild(RequestBodyBudget& budget, std::string what) : budget_(budget), what_(std::move(what)) {}
  // The file the answer is built from, before a byte of it is read: 413 "{what} is {} MiB, over
  // the {} MiB one answer may hold" over kMaxAnsweredFileBytes; else `bytes` as more() takes them,
  // the first time with kUnbudgetedAnswerBytes besides for the build's small things.
  std::optional<ConsoleResponse> file(std::uint64_t bytes);
  // `bytes` more for the part about to be built: 413 "{what} would take {} MiB of memory to
  // answer, over the {} MiB the answers of this server may hold together" when they and what is
  // taken already pass the whole budget; 503 "the server is answering too many large requests;
  // try again" with "Retry-After: 1" when the budget has not the room now; none once taken.
  std::optional<ConsoleResponse> more(std::uint64_t bytes);
  // The part taken last was freed: its share goes back.
  void release_last();
  std::uint64_t taken() const;

 private:
  RequestBodyBudget& budget_;
  std::string what_;
  std::vector<BodyBudgetShare> shares_;
  std::vector<std::uint64_t> sizes_;
};

// The share an answer's body takes while it is written (nothing below kUnbudgetedAnswerBytes), or
// the 503 above instead of it.
std::optional<ConsoleResponse> take_written_answer_share(RequestBodyBudget& budget, std::uint64_t body_bytes,
                                                         std::optional<BodyBudgetShare>& share);

}  // namespace sorbel

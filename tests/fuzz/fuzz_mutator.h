#pragma once
// The mutator behind the fuzz driver: a seeded random source and the edits it makes to an
// input. Everything follows from the seed alone (no clock, no std:: distributions, whose
// results differ between standard libraries), so a failing input comes back with the same
// seed and run count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel::fuzz {

// SplitMix64: small, fast and good enough to pick edits.
class FuzzRandom {
 public:
  explicit FuzzRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform enough in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

// Applies one to eight random edits to `input`: bit flips, random bytes, grammar tokens
// (`tokens` and the common ones: quotes, brackets, "${", "}}", "--", "/*", ";", ...), long runs,
// deep nesting, invalid UTF-8, extreme numbers, deletions, duplications, truncation and
// splices with another of `seeds`. The result holds at most `max_len` bytes.
std::string mutate_input(std::string input, const std::vector<std::string>& seeds,
                         std::span<const std::string_view> tokens, FuzzRandom& random,
                         std::size_t max_len);

}  // namespace sorbel::fuzz

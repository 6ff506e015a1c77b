/*
 * Builds the whole note in memory, counting every entry but listing them only up to a fixed limit,
 * then writes it to standard error in one call.
 */
#include "engine/lineage/unresolved_note.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace sorbel {

namespace {

constexpr std::size_t kListedUnresolved = 10;

}  // namespace

std::string unresolved_references_text(const std::vector<Unresolved>& unresolved) {
  if (unresolved.empty()) return {};
  std::string out = fmt::format(
      "\n{} source/sink node(s) could not be named, so the answers above may be incomplete:\n",
      unresolved.size());
  const std::size_t listed = std::min(unresolved.size(), kListedUnresolved);
  for (std::size_t i = 0; i < listed; ++i) {
    const Unresolved& u = unresolved[i];
    out += fmt::format("  {} / {} ({})\n", u.pipelineId, u.nodeId, u.componentId);
  }
  // With 13 entries, 10 are listed and this adds "... and 3 more"; with exactly 10 it adds
  // nothing. The test also keeps the unsigned subtraction from wrapping.
  if (unresolved.size() > kListedUnresolved) {
    out += fmt::format("  ... and {} more\n", unresolved.size() - kListedUnresolved);
  }
  return out;
}

void print_unresolved_references(const std::vector<Unresolved>& unresolved) {
  const std::string text = unresolved_references_text(unresolved);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace sorbel

/*
 * Fills vault references in node properties by running the operator's command for each name not
 * yet in the cache. resolve_vault_refs walks the nodes with one shared cache and one list of
 * notes, resolve_vault_command_refs rewrites the placeholders of one JSON value, and
 * run_vault_command turns each way the child can end into a value or a reason. An ordinary failure
 * travels as a reason inside VaultFetch and becomes a note; the error side of the Result carries
 * only a cancelled run.
 */
#include "engine/context/credentials/vault.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/process/child_process.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using Clock = std::chrono::steady_clock;

// U+0000 to U+001F and U+007F to U+009F: such a name is no secret's name, and is not handed
// to the command.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> vault_command_words() {
  return current_engine_settings().vault_command;
}

Result<VaultFetch> run_vault_command(const std::vector<std::string>& words, std::string_view name,
                                     const VaultOptions& options) {
  VaultFetch result;
  // words.front() below needs at least one word.
  if (words.empty()) {
    result.reason = "is not set";
    return result;
  }
  ChildSpec spec;
  spec.program = words.front();
  // The name goes in after the command line was split, so a name with a space stays inside one
  // argument: "key={name}" with "db pass" gives "key=db pass". The program word is not
  // substituted.
  for (std::size_t i = 1; i < words.size(); ++i)
    spec.args.push_back(replaced_all(words[i], "{name}", name));
  spec.out = ChildOutput::Capture;
  spec.out_limit = options.max_output_bytes;
  // Standard error is never read, so it goes nowhere rather than into a pipe that could fill.
  spec.err = ChildOutput::Null;
  ChildWatch watch;
  watch.deadline = Clock::now() + options.timeout;
  watch.cancel = options.cancel;
  auto child = run_child(spec, watch);
  if (!child) {
    const char* what =
        child.error().step == ChildStep::Wait ? "could not be waited for" : "could not be started";
    result.reason = fmt::format("{}: {}", what, std::strerror(child.error().os_error));
    return result;
  }
  // The ends forced by the engine are tested before the signal, since a child killed on expiry
  // could otherwise be reported as merely killed by a signal.
  if (child->end == ChildEnd::Cancelled) return cancelled_error();
  if (child->end == ChildEnd::TimedOut) {
    result.reason = fmt::format("did not finish within {} ms", options.timeout.count());
    return result;
  }
  if (child->end == ChildEnd::OutputLimit) {
    result.reason = fmt::format("printed more than {} bytes", options.max_output_bytes);
    return result;
  }
  if (child->term_signal != 0) {
    result.reason = fmt::format("was killed by signal {}", child->term_signal);
    return result;
  }
  if (child->exit_code != 0) {
    result.reason = fmt::format("exited with code {}", child->exit_code);
    return result;
  }
  // Only the end is trimmed: " pw\n" becomes " pw". Output of nothing but white space ends up
  // empty and counts as a failure.
  std::string value(trim_unicode_space_end(utf8_lossy(child->out)));
  if (value.empty()) {
    result.reason = "printed nothing";
    return result;
  }
  result.ok = true;
  result.value = std::move(value);
  return result;
}

void resolve_vault_command_refs(Json& value, VaultCache& cache,
                                const std::vector<std::string>& words,
                                std::vector<std::string>& notes, const VaultOptions& options) {
  rewrite_json_placeholders(
      value, PlaceholderForm::Vault,
      [&](std::string_view name, std::string_view) -> std::optional<std::string> {
        // Returning nullopt leaves the placeholder in the text as written.
        if (name.empty() || has_control_character(name)) return std::nullopt;
        std::string key(name);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
        // Tested after the cache, so names already fetched are still filled in once the stop is
        // set.
        if (options.cancel && options.cancel->load()) return std::nullopt;
        auto run = run_vault_command(words, name, options);
        if (!run) return std::nullopt;  // stopped: see the contract
        VaultFetch fetched = std::move(*run);
        if (!fetched.ok) {
          notes.push_back(fmt::format(
              "vault reference ${{VAULT:{}}} was not resolved: the vault command {}", key,
              fetched.reason));
          return std::nullopt;
        }
        // The cache must take its copy before the next line moves the value out.
        cache.emplace(key, fetched.value);
        return std::move(fetched.value);
      });
}

std::vector<std::string> resolve_vault_refs(std::vector<PipelineNode>& nodes,
                                            const VaultOptions& options) {
  std::vector<std::string> notes;
  const auto words = vault_command_words();
  // Without this return each reference would earn a note saying the command is not set.
  if (words.empty()) return notes;
  VaultCache cache;
  for (auto& node : nodes)
    if (node.data.properties)
      resolve_vault_command_refs(node.data.properties->get(), cache, words, notes, options);
  return notes;
}

}  // namespace sorbel

#include "engine/base/process/child_environment.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "engine/base/row_text_frame.h"

extern char** environ;

namespace sorbel {

namespace {

constexpr std::array<std::string_view, 4> kEngineSecretVariables = {
    "SORBEL_BUNDLE_PASSPHRASE",
    "SORBEL_CONSOLE_TOKEN",
    "SORBEL_CONTEXT_SECRET",
    "SORBEL_LANCE_API_KEY",
};

struct ProgramHome {
  std::mutex mu;
  std::string program;  // lexically normal form
  std::string home;
};

ProgramHome& program_home_setting() {
  static ProgramHome setting;
  return setting;
}

}  // namespace

void set_program_home(const std::filesystem::path& program, const std::filesystem::path& home) {
  ProgramHome& setting = program_home_setting();
  std::lock_guard lock(setting.mu);
  setting.program = program.empty() ? std::string() : program.lexically_normal().string();
  setting.home = home.string();
}

std::optional<std::string> program_home_entry(const std::filesystem::path& program) {
  ProgramHome& setting = program_home_setting();
  std::lock_guard lock(setting.mu);
  if (setting.program.empty() || program.lexically_normal().string() != setting.program) return std::nullopt;
  return "HOME=" + setting.home;
}

std::span<const std::string_view> engine_secret_variables() { return kEngineSecretVariables; }

bool is_engine_secret_variable(std::string_view name) {
  return std::find(kEngineSecretVariables.begin(), kEngineSecretVariables.end(), name) !=
         kEngineSecretVariables.end();
}

std::string_view environment_entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(std::span<const std::string> set, bool clear) {
  auto given = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < set.size(); ++i)
      if (environment_entry_name(set[i]) == name) return true;
    return false;
  };
  std::vector<std::string> out;
  if (!clear) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = environment_entry_name(entry);
      // The row-text switch of our DuckDB program is the engine's to set per call: inherited from
      // a user's environment it would turn every JSON answer of every DuckDB child into row texts.
      if (is_engine_secret_variable(name) || name == kRowTextsVariable || given(name, 0)) continue;
      out.emplace_back(entry);
    }
  }
  for (std::size_t i = 0; i < set.size(); ++i)
    if (!given(environment_entry_name(set[i]), i + 1)) out.push_back(set[i]);
  return out;
}

std::vector<std::string> engine_secret_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (is_engine_secret_variable(environment_entry_name(entry))) out.emplace_back(entry);
  }
  return out;
}

}  // namespace sorbel

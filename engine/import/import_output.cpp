#include "engine/import/import_output.h"

#include <fmt/format.h>

#include "engine/base/file_text.h"

namespace sorbel {

std::string import_file_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (out.front() == '.') out.front() = '_';
  return out;
}

Result<std::filesystem::path> import_output_path(const std::filesystem::path& out, std::string_view file_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::absolute(out, ec).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // "out/" names the same folder as "out"
  if (ec) return config_error(fmt::format("import: {} would be written outside the output folder", file_name));
  const fs::path target = (root / fs::path(std::string(file_name))).lexically_normal();
  if (file_name.empty() || target.parent_path() != root ||
      target.filename() != fs::path(std::string(file_name)))
    return config_error(fmt::format("import: {} would be written outside the output folder", file_name));
  return target;
}

Result<void> write_import_document(const std::filesystem::path& out, std::string_view file_name, std::string_view text) {
  TRY_ASSIGN(std::filesystem::path target, import_output_path(out, file_name));
  if (auto written = write_file_atomically(target, text, false); !written)
    return std::unexpected(EngineError::other(fmt::format("write {}: {}", target.string(), written.error().message())));
  return {};
}

}  // namespace sorbel

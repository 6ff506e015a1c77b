#include "engine/import/output/documents.h"

#include <fmt/format.h>

#include <vector>

#include "engine/base/files/file_text.h"
#include "engine/connectors/files/archive/zip_extract.h"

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

Result<ImportFolder> open_import_folder(const std::filesystem::path& out, const std::filesystem::path& relative) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.is_absolute())
      return config_error(fmt::format("import: {} would be written outside the output folder", relative.string()));
    names.push_back(part.string());
  }
  // open_member_folder opens every name but the last, which stands for the file.
  names.emplace_back("document");
  std::string root = out.string();
  if (root.empty()) root = ".";
  auto opened = open_member_folder(root, names);
  if (!opened) return other_error(fmt::format("create {}: {}", opened.error().folder, opened.error().reason));
  return ImportFolder{std::move(*opened), out / relative};
}

Result<void> write_import_document(const ImportFolder& folder, std::string_view file_name, std::string_view text) {
  TRY_ASSIGN(std::filesystem::path target, import_output_path(folder.path, file_name));
  if (auto written = write_file_atomically_in(folder.fd.get(), folder.path, file_name, text, false); !written)
    return std::unexpected(EngineError::other(fmt::format("write {}: {}", target.string(), written.error().message())));
  return {};
}

}  // namespace sorbel

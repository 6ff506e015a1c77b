/*
 * Writes the lists of a confinement as tagged lines, reads them back, and checks single paths
 * against them. The writer silently drops a path it cannot put on one line, while the parser fails
 * at the first line it does not know. A dropped writable path therefore surfaces in the parser, as
 * a missing private folder.
 */
#include "engine/base/files/file_confinement.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/workspace_containment.h"

namespace sorbel {

namespace {

constexpr std::string_view kWritableLine = "writable\t";
constexpr std::string_view kFolderLine = "folder\t";
constexpr std::string_view kFileLine = "file\t";

void append_confinement_line(std::string& text, std::string_view kind, std::string_view path) {
  // A name with a tab or a line feed cannot stand on one line of its own: it stays unreadable.
  if (path.empty() || path.find_first_of("\t\n") != std::string_view::npos) return;
  text += kind;
  text += path;
  text += '\n';
}

}  // namespace

std::string file_confinement_text(const FileConfinement& confinement) {
  std::string text;
  append_confinement_line(text, kWritableLine, confinement.writable);
  for (const std::string& folder : confinement.folders) append_confinement_line(text, kFolderLine, folder);
  for (const std::string& file : confinement.files) append_confinement_line(text, kFileLine, file);
  return text;
}

std::expected<FileConfinement, std::string> parse_file_confinement(std::string_view text) {
  FileConfinement confinement;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted from 1, blank lines included; a blank line is an error like any other unknown one.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line feed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The size test refuses a tag with no path after it. From "folder\t/data" the 7 characters of
    // the tag are cut, leaving "/data". A second writable line replaces the first.
    if (line.starts_with(kWritableLine) && line.size() > kWritableLine.size())
      confinement.writable = line.substr(kWritableLine.size());
    else if (line.starts_with(kFolderLine) && line.size() > kFolderLine.size())
      confinement.folders.emplace_back(line.substr(kFolderLine.size()));
    else if (line.starts_with(kFileLine) && line.size() > kFileLine.size())
      confinement.files.emplace_back(line.substr(kFileLine.size()));
    else
      return std::unexpected(fmt::format("line {} of the confinement file is not an entry", number));
  }
  if (confinement.writable.empty()) return std::unexpected(std::string("the confinement file names no private folder"));
  return confinement;
}

bool file_confinement_allows(const FileConfinement& confinement, const std::filesystem::path& path) {
  std::error_code ec;
  // A link inside a listed folder is judged by where it leads, not by where it lies.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Compared as stored, so an entry that is not canonical never matches.
  for (const std::string& file : confinement.files)
    if (resolved == std::filesystem::path(file)) return true;
  for (const std::string& folder : confinement.folders)
    if (path_is_within(folder, resolved)) return true;
  // An empty writable grants nothing.
  return !confinement.writable.empty() && path_is_within(confinement.writable, resolved);
}

}  // namespace sorbel

#pragma once
// Paths shown to the console's and the editor's pages, and compared as texts, in one form.

#include <filesystem>
#include <string>

namespace sorbel {

// The path as text (bytes that are not UTF-8 become U+FFFD), every "\" turned into "/", leading
// "//?/" long-path prefixes removed (any number of them) and trailing "/" removed, except that
// the root "/" stays "/" rather than becoming empty.
std::string slash_path_text(const std::filesystem::path& path);

}  // namespace sorbel

#pragma once
// The files a build staged, listed for the payload, and the order they are stored in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// Appends the path of every regular file under `folder`, at any depth, in the order the system
// lists them; symbolic links are neither listed nor followed. Errors: "read_dir {folder}: {why}",
// "read_dir entry: {why}" (paths appended before stay in the list).
std::expected<void, std::string> list_files_recursive(const std::filesystem::path& folder,
                                                      std::vector<std::filesystem::path>& files);

// The payload's order: paths compared component by component ("/" separated), each component
// byte by byte, so "bin/.duckdb/x" < "bin/duckdb" and "a/x" < "a-b/x".
bool payload_path_less(std::string_view a, std::string_view b);

}  // namespace sorbel

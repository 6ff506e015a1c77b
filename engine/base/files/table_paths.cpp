#include "engine/base/files/table_paths.h"

#include <fmt/format.h>

#include <system_error>

#include "engine/base/files/workspace_containment.h"
#include "engine/base/text.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::unexpected<EngineError> outside(const TableFence& fence, std::string_view what, std::string_view path,
                                     std::string_view why = {}) {
  return config_error(fmt::format("{} of node {} names {} {}, outside {} {}{}", fence.owner, fence.node, what, path,
                                  fence.folder_name, fence.folder, why));
}

// Absolute and lexically normal: no "." or ".." left, so that the file system, opening it,
// follows exactly the links weakly_canonical follows.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) out = p;
  return out.lexically_normal();
}

// The path as the file system resolves it: the links of the part that exists followed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p : out;
}

// Whether a symbolic link is left on the way of a resolved path: weakly_canonical follows the
// links of the part that exists, so one left is dangling, and a write through it would make its
// target, wherever that is.
bool dangling_link_on_way(const fs::path& p) {
  fs::path at;
  for (const fs::path& part : p) {
    at /= part;
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::symlink) return true;
    if (ec || type == fs::file_type::not_found) return false;
  }
  return false;
}

struct SplitLocation {
  std::string scheme, bucket, key;
};

std::string scheme_family(std::string_view scheme) {
  const std::string s = ascii_lower(scheme);
  if (s == "s3a" || s == "s3n") return "s3";
  if (s == "gcs") return "gs";
  if (s == "azure") return "az";
  return s;
}

SplitLocation split_location(std::string_view url) {
  SplitLocation out;
  const std::size_t end = url.find("://");
  out.scheme = scheme_family(url.substr(0, end));
  std::string_view rest = url.substr(end + 3);
  const std::size_t slash = rest.find('/');
  out.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.key = std::string(rest.substr(slash + 1));
  return out;
}

bool has_dot_segment(std::string_view key) {
  while (true) {
    const std::size_t slash = key.find('/');
    const std::string_view part = key.substr(0, slash);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    key.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_remote_location(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  return ascii_lower(text.substr(0, colon)) != "file";
}

Result<fs::path> confine_table_path(const TableFence& fence, std::string_view what, std::string_view path,
                                    const fs::path& base, std::string_view shown) {
  if (shown.empty()) shown = path;
  if (path.empty() || path.find('\0') != std::string_view::npos || is_remote_location(path) ||
      is_remote_location(fence.folder) || fence.folder.empty())
    return outside(fence, what, shown);
  const fs::path given(std::string{path});
  const fs::path joined = given.is_absolute() ? given : (base.empty() ? fs::path(fence.folder) : base) / given;
  const fs::path target = absolute_normal(joined);
  const fs::path root = absolute_normal(fs::path(fence.folder));
  // Decided as the file system resolves both, whether or not anything is there; the words say
  // when only a link takes the path out.
  const fs::path real = resolved(target);
  if (!path_is_within(resolved(root), real) || dangling_link_on_way(real))
    return outside(fence, what, shown, path_is_within(root, target) ? " (a symbolic link on its way leads out)" : "");
  return target;
}

Result<StoreObjectPath> confine_table_object(const TableFence& fence, std::string_view what, std::string_view url) {
  if (!is_remote_location(url) || !is_remote_location(fence.folder)) return outside(fence, what, url);
  const SplitLocation at = split_location(url);
  const SplitLocation in = split_location(fence.folder);
  std::string prefix = in.key;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (at.scheme != in.scheme || at.bucket != in.bucket || at.bucket.empty()) return outside(fence, what, url);
  if (has_dot_segment(at.key)) return outside(fence, what, url, ", whose key holds a '.' or '..' segment");
  StoreObjectPath out{at.scheme, at.bucket, at.key, at.key};
  if (!prefix.empty()) {
    if (at.key != prefix && !at.key.starts_with(prefix + "/")) return outside(fence, what, url);
    out.relative = at.key.size() > prefix.size() ? at.key.substr(prefix.size() + 1) : std::string();
  }
  return out;
}

}  // namespace sorbel

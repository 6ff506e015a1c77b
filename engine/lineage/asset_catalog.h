#pragma once
// The workspace asset catalog, <workspace>/.sorbel/catalog.json: every pipeline file, the
// assets its source and sink nodes name, one touch per such node, and the nodes whose asset
// could not be named, with a fingerprint of the pipeline files it was built from so that a
// reader can tell from a listing and the files' metadata whether the saved copy is current.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lineage/catalog_forms.h"
#include "engine/plan/asset_identity.h"

namespace sorbel {

// A source or sink node that names no asset; `reason` is the naming rule's error text.
using Unresolved = UnresolvedPipelineEntry;

// Written as "read" and "write"; any other text is refused on reading.
enum class TouchDirection { Read, Write };

// One source (read) or sink (write) node whose asset was named.
struct Touch {
  std::string pipelineId;
  std::string nodeId;  // empty when the node has no text id
  std::string componentId;
  std::string asset;  // an Asset id of the catalog
  TouchDirection direction = TouchDirection::Read;
  bool operator==(const Touch&) const = default;
};

// The pipeline files the catalog was built from: how many had readable metadata, the newest
// modification time among them (whole milliseconds since the Unix epoch; none when no file is
// stamped at or after it) and their summed sizes.
struct BuiltFrom {
  std::uint32_t files = 0;
  std::optional<std::int64_t> newestMtime;
  std::uint64_t totalBytes = 0;
  bool operator==(const BuiltFrom&) const = default;
};

// `assets` ascending by id (bytes), each id once; `pipelines`, `touches` and `unresolved` in
// pipeline file order and, within a pipeline, node order.
struct Catalog {
  std::vector<PipelineEntry> pipelines;
  std::vector<Asset> assets;
  std::vector<Touch> touches;
  std::vector<Unresolved> unresolved;
  std::optional<BuiltFrom> builtFrom;
  bool operator==(const Catalog&) const = default;
};

// A catalog file longer than this is refused rather than read.
inline constexpr std::size_t kMaxCatalogBytes = std::size_t{256} << 20;

const char* touch_direction_name(TouchDirection direction);

// <workspace>/.sorbel/catalog.json
std::filesystem::path catalog_path(const std::filesystem::path& workspace);

// The file's text: indented by two spaces, keys in record order, an asset's `columns` left out
// when empty, `builtFrom` only when present (its `newestMtime` written as null when none), no
// newline at the end.
std::string catalog_text(const Catalog& catalog);
// Reads a catalog file's text. Unknown keys are skipped; a key given twice, a missing field, a
// wrong type, a direction other than "read"/"write" or a count out of its range is refused
// with the reader's message, which names the line and column. Ids are read as the secrecy rule
// names them now (strip_credentials): a file written while an id could still carry a
// credential gives it without, assets that then share an id are one (the first one's kind,
// their columns joined), so no answer and no record made from a saved catalog carries one;
// such a catalog comes without its fingerprint (`builtFrom`), so it is stale and the next
// load_or_build_catalog writes the file again without the credential.
std::expected<Catalog, std::string> parse_catalog_text(std::string_view text);

// The saved catalog; none when the file does not exist. Errors: the system's reason when it
// cannot be read, "parse catalog.json: {message}" when it is not a catalog. Never builds.
std::expected<std::optional<Catalog>, std::string> read_asset_catalog(
    const std::filesystem::path& workspace);

// Scans the workspace's pipeline files and derives the catalog from them in memory, with the
// fingerprint of the files taken after the documents were read. Reads no catalog file and
// writes nothing. Never fails: a missing workspace gives an empty catalog.
Catalog scan_asset_catalog(const std::filesystem::path& workspace);

// Scans the workspace's pipeline files, derives the catalog from them, fingerprints the files
// (a second listing, after the documents were read) and replaces catalog.json through a fresh,
// exclusively created file and a rename. Returns the catalog written. Errors (the old catalog
// stays): the folder cannot be made, the write or the rename fails.
std::expected<Catalog, std::string> build_asset_catalog(const std::filesystem::path& workspace);

// The fingerprint of the workspace's pipeline files now: a listing and each file's metadata,
// no reads. Files whose metadata cannot be read are left out. Never fails.
BuiltFrom catalog_built_from(const std::filesystem::path& workspace);

// True when the catalog has no fingerprint, or its file count, total size or newest
// modification time differs from the workspace's now.
bool catalog_is_stale(const std::filesystem::path& workspace, const Catalog& catalog);

// The saved catalog while it is current, else a fresh build. A saved file that cannot be read
// or parsed is an error here, never silently rebuilt.
std::expected<Catalog, std::string> load_or_build_catalog(const std::filesystem::path& workspace);

}  // namespace sorbel

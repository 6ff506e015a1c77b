/*
 * Converts the workspace catalog to JSON text and back, and decides whether the saved copy still
 * answers for the pipeline files or has to be rebuilt. Writing builds one JSON value. Reading
 * streams through the text, with a table of keys per record and a switch that stores each key by
 * its index. Text that parses then has its ids renamed where they carry credentials, which also
 * drops the fingerprint. load_or_build_catalog joins the parts: it reads the file, compares the
 * fingerprint with the files' present metadata, and scans and writes only when the copy is absent
 * or stale.
 */
#include "engine/lineage/asset_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/secrecy.h"
#include "engine/base/json/text.h"
#include "engine/doc/text_record_reader.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;
using json_internal::ParsedNumber;

// The keys set here must stay the same as the names in the Rules tables below, because the parser
// accepts a catalog by those names. A key renamed on one side only would make the next read fail
// on a missing field.
Json catalog_value(const Catalog& c) {
  Json pipelines = Json::array();
  for (const PipelineEntry& p : c.pipelines) {
    Json o = Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["nodeCount"] = p.nodeCount;
    pipelines.push_back(std::move(o));
  }
  Json assets = Json::array();
  for (const Asset& a : c.assets) {
    Json o = Json::object();
    o["id"] = a.id;
    o["kind"] = a.kind;
    // The reader lists `columns` as optional, so an asset without the key comes back with an empty
    // list and the round trip loses nothing.
    if (!a.columns.empty()) o["columns"] = a.columns;
    assets.push_back(std::move(o));
  }
  Json touches = Json::array();
  for (const Touch& t : c.touches) {
    Json o = Json::object();
    o["pipelineId"] = t.pipelineId;
    o["nodeId"] = t.nodeId;
    o["componentId"] = t.componentId;
    o["asset"] = t.asset;
    o["direction"] = touch_direction_name(t.direction);
    touches.push_back(std::move(o));
  }
  Json unresolved = Json::array();
  for (const Unresolved& u : c.unresolved) {
    Json o = Json::object();
    o["pipelineId"] = u.pipelineId;
    o["nodeId"] = u.nodeId;
    o["componentId"] = u.componentId;
    o["reason"] = u.reason;
    unresolved.push_back(std::move(o));
  }
  Json out = Json::object();
  out["pipelines"] = std::move(pipelines);
  out["assets"] = std::move(assets);
  out["touches"] = std::move(touches);
  out["unresolved"] = std::move(unresolved);
  if (c.builtFrom) {
    Json b = Json::object();
    b["files"] = c.builtFrom->files;
    b["newestMtime"] = c.builtFrom->newestMtime ? Json(*c.builtFrom->newestMtime) : Json(nullptr);
    b["totalBytes"] = c.builtFrom->totalBytes;
    out["builtFrom"] = std::move(b);
  }
  return out;
}

// In the Rules tables the position of a key is the index its read function switches on, and the
// flag says whether the key must be present. A key put in the middle shifts the later case
// numbers: `builtFrom` is index 4 here and is read by case 4 in read_catalog.
struct CatalogRules {
  static constexpr std::string_view kName = "Catalog";
  static constexpr std::array<FieldDef, 5> kFields{{{"pipelines", true},
                                                    {"assets", true},
                                                    {"touches", true},
                                                    {"unresolved", true},
                                                    {"builtFrom", false}}};
};
struct PipelineEntryRules {
  static constexpr std::string_view kName = "PipelineEntry";
  static constexpr std::array<FieldDef, 3> kFields{
      {{"id", true}, {"name", true}, {"nodeCount", true}}};
};
struct AssetRules {
  static constexpr std::string_view kName = "Asset";
  static constexpr std::array<FieldDef, 3> kFields{
      {{"id", true}, {"kind", true}, {"columns", false}}};
};
struct TouchRules {
  static constexpr std::string_view kName = "Touch";
  static constexpr std::array<FieldDef, 5> kFields{{{"pipelineId", true},
                                                    {"nodeId", true},
                                                    {"componentId", true},
                                                    {"asset", true},
                                                    {"direction", true}}};
};
struct UnresolvedRules {
  static constexpr std::string_view kName = "Unresolved";
  static constexpr std::array<FieldDef, 4> kFields{
      {{"pipelineId", true}, {"nodeId", true}, {"componentId", true}, {"reason", true}}};
};
// `newestMtime` may be left out or be null; both read as no time.
struct BuiltFromRules {
  static constexpr std::string_view kName = "BuiltFrom";
  static constexpr std::array<FieldDef, 3> kFields{
      {{"files", true}, {"newestMtime", false}, {"totalBytes", true}}};
};

std::string read_text(JsonTextReader& r) { return r.deserialize_str("a string"); }

// The cast cannot lose bits, since the limit passed to read_unsigned is the largest 32-bit value.
std::uint32_t read_u32(JsonTextReader& r) {
  return static_cast<std::uint32_t>(
      json_internal::read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(JsonTextReader& r) {
  return json_internal::read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Reads null as none and otherwise accepts only integers that fit 64 signed bits. An unsigned
// value needs its own range check: 9223372036854775807 is accepted, while one more is an invalid
// value. A number parsed as floating point is an invalid type, even when it is whole.
std::optional<std::int64_t> read_opt_i64(JsonTextReader& r) {
  if (r.take_null()) return std::nullopt;
  ParsedNumber n = r.deserialize_number("i64");
  JsonReadError e;
  switch (n.kind) {
    case ParsedNumber::Kind::Signed: return n.i;
    case ParsedNumber::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.u);
      }
      e = json_internal::invalid_value(json_internal::unexpected_number(n), "i64");
      break;
    case ParsedNumber::Kind::Float:
      e = json_internal::invalid_type(json_internal::unexpected_number(n), "i64");
      break;
  }
  // The error is built without knowing where the reader stands, so the position has to be filled
  // in before the throw; the message names line and column from it.
  r.fix_position(e);
  throw e;
}

// The match is exact and case-sensitive: "Read" is refused just as an unknown word is. The
// accepted words must stay those touch_direction_name writes.
TouchDirection read_direction(JsonTextReader& r) {
  const std::string word = r.deserialize_str("a string");
  if (word == "read") return TouchDirection::Read;
  if (word == "write") return TouchDirection::Write;
  JsonReadError e{fmt::format("unknown variant `{}`, expected `read` or `write`", word)};
  r.fix_position(e);
  throw e;
}

// Elements are kept in file order. `read_one` is called once per element and has to consume that
// element's value from the shared reader, or the next read would start in the wrong place.
template <class T, class ReadOne>
std::vector<T> read_list(JsonTextReader& r, ReadOne&& read_one) {
  std::vector<T> out;
  json_internal::read_seq(r, [&] { out.push_back(read_one(r)); });
  return out;
}

// The callback runs with the reader standing at the value of key `i`, so each case must read
// exactly that value. The other record readers below follow the same pattern.
PipelineEntry read_catalog_pipeline(JsonTextReader& r) {
  PipelineEntry p;
  json_internal::read_record<PipelineEntryRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: p.id = read_text(r); break;
      case 1: p.name = read_text(r); break;
      case 2: p.nodeCount = read_u32(r); break;
    }
  });
  return p;
}

Asset read_asset(JsonTextReader& r) {
  Asset a;
  json_internal::read_record<AssetRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: a.id = read_text(r); break;
      case 1: a.kind = read_text(r); break;
      case 2: a.columns = json_internal::read_strings(r); break;
    }
  });
  return a;
}

Touch read_touch(JsonTextReader& r) {
  Touch t;
  json_internal::read_record<TouchRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: t.pipelineId = read_text(r); break;
      case 1: t.nodeId = read_text(r); break;
      case 2: t.componentId = read_text(r); break;
      case 3: t.asset = read_text(r); break;
      case 4: t.direction = read_direction(r); break;
    }
  });
  return t;
}

Unresolved read_catalog_unresolved(JsonTextReader& r) {
  Unresolved u;
  json_internal::read_record<UnresolvedRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: u.pipelineId = read_text(r); break;
      case 1: u.nodeId = read_text(r); break;
      case 2: u.componentId = read_text(r); break;
      case 3: u.reason = read_text(r); break;
    }
  });
  return u;
}

BuiltFrom read_built_from(JsonTextReader& r) {
  BuiltFrom b;
  json_internal::read_record<BuiltFromRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: b.files = read_u32(r); break;
      case 1: b.newestMtime = read_opt_i64(r); break;
      case 2: b.totalBytes = read_u64(r); break;
    }
  });
  return b;
}

Catalog read_catalog(JsonTextReader& r) {
  Catalog c;
  json_internal::read_record<CatalogRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: c.pipelines = read_list<PipelineEntry>(r, read_catalog_pipeline); break;
      case 1: c.assets = read_list<Asset>(r, read_asset); break;
      case 2: c.touches = read_list<Touch>(r, read_touch); break;
      case 3: c.unresolved = read_list<Unresolved>(r, read_catalog_unresolved); break;
      case 4:
        // A null fingerprint is taken like an absent one: the catalog parses, but catalog_is_stale
        // will then report it as stale.
        if (r.take_null()) {
          c.builtFrom.reset();
        } else {
          c.builtFrom = read_built_from(r);
        }
        break;
    }
  });
  return c;
}

// A catalog written before the secrecy rule knew a connection string's form may hold ids with
// credentials in them: each id is named again as node_asset_identity names it now
// (strip_credentials, which leaves a current id as it is), assets that become one are merged
// (the first one's kind, their columns in first-seen order) and the list is sorted again. Such
// a catalog loses its fingerprint, so that it reads as stale and the next build replaces the
// file that still holds the credentials.
void strip_id_credentials(Catalog& c) {
  // Touches name the assets again and again: each id is named once.
  std::unordered_map<std::string, std::string> named;
  // Stays false while each id already has its present name. The early return below depends on
  // that, and so leaves a current catalog's order and fingerprint untouched.
  bool changed = false;
  const auto rename = [&](std::string& id) {
    auto it = named.find(id);
    if (it == named.end()) it = named.emplace(id, strip_credentials(id)).first;
    if (it->second != id) changed = true, id = it->second;
  };
  // Assets and touches both go through the same renaming before anything is merged, so a touch
  // keeps pointing at an asset id that exists in the list.
  for (Asset& a : c.assets) rename(a.id);
  for (Touch& t : c.touches) rename(t.asset);
  if (!changed) return;
  // Once one id has changed, the whole list is rebuilt, because a renamed asset may now equal one
  // that kept its name. Each asset is searched for among those already merged, so the cost grows
  // with the square of the list, but only for a catalog that needed renaming.
  std::vector<Asset> merged;
  for (Asset& a : c.assets) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Asset& m) { return m.id == a.id; });
    if (same == merged.end()) {
      merged.push_back(std::move(a));
      continue;
    }
    // Columns [a, b] and [b, c] of two assets that became one give [a, b, c]. Moving the text out
    // is fine because the duplicate asset is dropped afterwards.
    for (std::string& column : a.columns)
      if (std::find(same->columns.begin(), same->columns.end(), column) == same->columns.end())
        same->columns.push_back(std::move(column));
  }
  // New names may sort differently from the old ones, and the catalog promises its assets in
  // ascending id order.
  std::stable_sort(merged.begin(), merged.end(), [](const Asset& x, const Asset& y) { return x.id < y.id; });
  c.assets = std::move(merged);
  c.builtFrom.reset();
}

// Whole milliseconds since the Unix epoch of a modification time at or after it.
std::optional<std::int64_t> epoch_millis(const struct timespec& t) {
  // A moment just before the epoch has tv_sec -1 with a positive nanosecond part, so testing the
  // seconds alone is enough. Otherwise the nanoseconds are cut, not rounded: 12 s and 345678901 ns
  // give 12345.
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

const char* touch_direction_name(TouchDirection direction) {
  return direction == TouchDirection::Write ? "write" : "read";
}

fs::path catalog_path(const fs::path& workspace) { return workspace / ".sorbel" / "catalog.json"; }

std::string catalog_text(const Catalog& catalog) { return json_to_pretty(catalog_value(catalog)); }

// Renaming runs only on text that parsed completely. The error is the reader's bare message;
// read_asset_catalog puts the file name in front of it.
std::expected<Catalog, std::string> parse_catalog_text(std::string_view text) {
  auto catalog = json_internal::read_whole_text<Catalog>(text, read_catalog);
  if (catalog) strip_id_credentials(*catalog);
  return catalog;
}

// There are three outcomes: a catalog, an empty optional when the file or its folder does not
// exist, and an error for anything else. Callers must test the expected first and the optional
// inside it second.
std::expected<std::optional<Catalog>, std::string> read_asset_catalog(const fs::path& workspace) {
  const fs::path path = catalog_path(workspace);
  auto text = read_utf8_text_file(path, kMaxCatalogBytes);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<Catalog>();
    return std::unexpected(text.error().reason);
  }
  auto catalog = parse_catalog_text(*text);
  if (!catalog) return std::unexpected("parse catalog.json: " + catalog.error());
  return std::optional<Catalog>(std::move(*catalog));
}

Catalog scan_asset_catalog(const fs::path& workspace) {
  Catalog catalog = node_asset_touches(load_workspace_pipeline_docs(workspace));
  catalog.builtFrom = catalog_built_from(workspace);
  return catalog;
}

// A folder that already exists is no error for create_directories. The catalog returned is the one
// held in memory, not read back from the file.
std::expected<Catalog, std::string> build_asset_catalog(const fs::path& workspace) {
  Catalog catalog = scan_asset_catalog(workspace);
  const fs::path path = catalog_path(workspace);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // A crash must not leave a half-written catalog: a damaged file is an error to every reader
  // until the next build, so the text goes to disk before the rename.
  if (auto written = write_file_atomically(path, catalog_text(catalog), true); !written) {
    return std::unexpected(written.error().message());
  }
  return catalog;
}

BuiltFrom catalog_built_from(const fs::path& workspace) {
  BuiltFrom b;
  for (const fs::path& file : list_workspace_pipeline_files(workspace)) {
    struct stat st {};
    // A file that vanished since the listing, or cannot be examined, adds nothing to any of the
    // three numbers.
    if (::stat(file.c_str(), &st) != 0) continue;
    ++b.files;
    b.totalBytes += static_cast<std::uint64_t>(st.st_size);
    // A file stamped before the epoch still counts in `files` and `totalBytes`; it just cannot set
    // the newest time.
    if (auto ms = epoch_millis(st.st_mtim); ms && (!b.newestMtime || *ms > *b.newestMtime)) {
      b.newestMtime = ms;
    }
  }
  return b;
}

// The three numbers cover for each other: deleting an old file leaves the newest time as it was,
// but lowers the count. Without a fingerprint the answer comes before any file is listed.
bool catalog_is_stale(const fs::path& workspace, const Catalog& catalog) {
  if (!catalog.builtFrom) return true;
  return catalog_built_from(workspace) != *catalog.builtFrom;
}

std::expected<Catalog, std::string> load_or_build_catalog(const fs::path& workspace) {
  auto saved = read_asset_catalog(workspace);
  // The error goes back to the caller with the file left in place, so a damaged catalog has to be
  // replaced by calling build_asset_catalog directly.
  if (!saved) return std::unexpected(saved.error());
  // `*saved` tests whether there was a file and `**saved` is its catalog. An absent and a stale
  // catalog both fall through to the build, so a caller that only wants to read may cause
  // catalog.json to be written.
  if (*saved && !catalog_is_stale(workspace, **saved)) return std::move(**saved);
  return build_asset_catalog(workspace);
}

}  // namespace sorbel

/*
 * Converts catalog, impact, quality-baseline and port records to Json values and back. The writers
 * build objects and arrays key by key, and larger records reuse the writers of the smaller ones.
 * Each reader in the unnamed namespace names its fields in one list and then fetches them by
 * position in that list. Those readers return plain records, and the public functions ending in
 * _from_value run the outermost one inside ri::guarded to produce the std::expected the caller
 * gets. Key names are spelled separately in writer and reader, so a renamed or added field must
 * change in both for a written record to read back.
 */
#include "engine/lineage/catalog_forms.h"

#include "engine/base/json/text.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

// An empty list becomes an empty array, not a missing key. The readers fetch their string lists
// with req, so the writers set these keys even when there is nothing to list.
Json strings_value(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// An absent value becomes an explicit null here. Only the baseline status writer uses these two
// helpers; the asset and reached writers leave the key out when the value is absent.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The numbers passed to req and optional are positions in the list given to Fields: 0 is
// "lastWrittenAt", 1 is "pipelineId", 2 is "rows". Inserting a name in the middle shifts the later
// positions, so every index after it must move too. Entries marked true are the ones fetched with
// req, the others with optional; the readers below keep the same pairing.
Freshness read_freshness(const Json& v) {
  ri::Fields f(v, "Freshness", {{"lastWrittenAt", true}, {"pipelineId", true}, {"rows"}});
  Freshness out{ri::str(f.req(0)), ri::str(f.req(1)), std::nullopt};
  out.rows = f.optional(2, ri::u64);
  return out;
}

// The position of the name in this list is cast straight to the enum, so the list must keep the
// order of the FreshnessState enumerators. "stale" is at position 2, which is
// FreshnessState::Stale. The spellings must also match freshness_state_name, which the writer
// uses.
FreshnessState read_freshness_state(const Json& v) {
  return static_cast<FreshnessState>(
      ri::variant_index(v, {"unknown", "fresh", "stale", "recovered"}));
}

// Required and optional fields are interleaved: "tags" at position 8 is required although the
// fields on both sides of it are optional. The nested "freshness" and "slaState" values go through
// their own readers.
AssetView read_asset_view(const Json& v) {
  ri::Fields f(v, "AssetView",
               {{"id", true}, {"kind", true}, {"columns", true}, {"writtenBy", true},
                {"readBy", true}, {"owner"}, {"contact"}, {"description"}, {"tags", true},
                {"freshness"}, {"slaState"}, {"maximumAge"}});
  AssetView a;
  a.id = ri::str(f.req(0));
  a.kind = ri::str(f.req(1));
  a.columns = ri::strings(f.req(2));
  a.writtenBy = ri::strings(f.req(3));
  a.readBy = ri::strings(f.req(4));
  a.owner = f.optional(5, ri::str);
  a.contact = f.optional(6, ri::str);
  a.description = f.optional(7, ri::str);
  a.tags = ri::strings(f.req(8));
  a.freshness = f.optional(9, read_freshness);
  a.slaState = f.optional(10, read_freshness_state);
  a.maximumAge = f.optional(11, ri::str);
  return a;
}

// The braces fill PipelineEntry by position, so this depends on the order in which the struct
// declares its members.
PipelineEntry read_pipeline_entry(const Json& v) {
  ri::Fields f(v, "PipelineEntry", {{"id", true}, {"name", true}, {"nodeCount", true}});
  return {ri::str(f.req(0)), ri::str(f.req(1)), ri::u64(f.req(2))};
}

// All four members are strings, so swapping two of them in the struct would still compile and
// silently exchange their values here.
UnresolvedPipelineEntry read_unresolved(const Json& v) {
  ri::Fields f(v, "UnresolvedPipelineEntry",
               {{"pipelineId", true}, {"nodeId", true}, {"componentId", true}, {"reason", true}});
  return {ri::str(f.req(0)), ri::str(f.req(1)), ri::str(f.req(2)), ri::str(f.req(3))};
}

CatalogView read_catalog_view(const Json& v) {
  ri::Fields f(v, "CatalogView",
               {{"assets", true}, {"pipelines", true}, {"orphans", true}, {"externals", true},
                {"unresolved", true}, {"terms", true}, {"stale", true}, {"hasOwners", true}});
  CatalogView c;
  // ri::list applies the given reader to the elements, so a nested record follows the same field
  // rules as one read on its own.
  c.assets = ri::list(f.req(0), read_asset_view);
  c.pipelines = ri::list(f.req(1), read_pipeline_entry);
  c.orphans = ri::strings(f.req(2));
  c.externals = ri::strings(f.req(3));
  c.unresolved = ri::list(f.req(4), read_unresolved);
  c.terms = ri::string_map(f.req(5));
  c.stale = ri::boolean(f.req(6));
  c.hasOwners = ri::boolean(f.req(7));
  return c;
}

Reached read_reached(const Json& v) {
  ri::Fields f(v, "Reached", {{"id", true}, {"depth", true}, {"owner"}});
  Reached r{ri::str(f.req(0)), ri::u64(f.req(1)), std::nullopt};
  r.owner = f.optional(2, ri::str);
  return r;
}

Impact read_impact(const Json& v) {
  ri::Fields f(v, "Impact",
               {{"asset", true}, {"pipelines", true}, {"assets", true}, {"unresolved", true}});
  Impact i;
  i.asset = ri::str(f.req(0));
  i.pipelines = ri::list(f.req(1), read_reached);
  i.assets = ri::list(f.req(2), read_reached);
  // In an impact report "unresolved" is a plain count, whereas the catalog view stores a list of
  // entries under the same key.
  i.unresolved = ri::u64(f.req(3));
  return i;
}

MetricView read_metric_view(const Json& v) {
  ri::Fields f(v, "MetricView",
               {{"metric", true}, {"baseline"}, {"observed"}, {"changePct"}});
  MetricView m;
  m.metric = ri::str(f.req(0));
  // The three numbers are independent of each other: a metric can carry a baseline without an
  // observed value, and changePct is taken as stored, not computed from the other two.
  m.baseline = f.optional(1, ri::f64);
  m.observed = f.optional(2, ri::f64);
  m.changePct = f.optional(3, ri::f64);
  return m;
}

BaselineStatus read_baseline_status(const Json& v) {
  ri::Fields f(v, "BaselineStatus",
               {{"pipeline", true}, {"node", true}, {"accepted", true}, {"observedAt"},
                {"observedStatus"}, {"pending", true}, {"violations", true}, {"metrics", true}});
  BaselineStatus s;
  s.pipeline = ri::str(f.req(0));
  s.node = ri::str(f.req(1));
  s.accepted = ri::u64(f.req(2));
  s.observedAt = f.optional(3, ri::str);
  s.observedStatus = f.optional(4, ri::str);
  s.pending = ri::boolean(f.req(5));
  s.violations = ri::strings(f.req(6));
  s.metrics = ri::list(f.req(7), read_metric_view);
  return s;
}

Port read_port(const Json& v) {
  ri::Fields f(v, "Port", {{"name", true}, {"description", true}});
  return {ri::str(f.req(0)), ri::str(f.req(1))};
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// state. A new name also has to go into the list in read_freshness_state, at the matching
// position.
const char* freshness_state_name(FreshnessState state) {
  switch (state) {
    case FreshnessState::Unknown: return "unknown";
    case FreshnessState::Fresh: return "fresh";
    case FreshnessState::Stale: return "stale";
    case FreshnessState::Recovered: return "recovered";
  }
  // Reached only when the value is none of the named enumerators, for instance after a cast from
  // an out-of-range integer.
  return "unknown";
}

Json asset_view_to_value(const AssetView& a) {
  Json o = Json::object();
  o["id"] = a.id;
  o["kind"] = a.kind;
  o["columns"] = strings_value(a.columns);
  o["writtenBy"] = strings_value(a.writtenBy);
  o["readBy"] = strings_value(a.readBy);
  // Optional members are written only when set, so an asset without an owner has no "owner" key at
  // all rather than a null one.
  if (a.owner) o["owner"] = *a.owner;
  if (a.contact) o["contact"] = *a.contact;
  if (a.description) o["description"] = *a.description;
  o["tags"] = strings_value(a.tags);
  // "rows" is optional a second time inside the optional freshness object: a known last write
  // without a row count gives an object with only "lastWrittenAt" and "pipelineId".
  if (a.freshness) {
    Json fr = Json::object();
    fr["lastWrittenAt"] = a.freshness->lastWrittenAt;
    fr["pipelineId"] = a.freshness->pipelineId;
    if (a.freshness->rows) fr["rows"] = *a.freshness->rows;
    o["freshness"] = std::move(fr);
  }
  if (a.slaState) o["slaState"] = freshness_state_name(*a.slaState);
  if (a.maximumAge) o["maximumAge"] = *a.maximumAge;
  return o;
}

std::expected<AssetView, std::string> asset_view_from_value(const Json& value) {
  return ri::guarded<AssetView>([&] { return read_asset_view(value); });
}

Json catalog_view_to_value(const CatalogView& c) {
  Json o = Json::object();
  Json assets = Json::array();
  for (const auto& a : c.assets) assets.push_back(asset_view_to_value(a));
  o["assets"] = std::move(assets);
  Json pipelines = Json::array();
  for (const auto& p : c.pipelines) {
    Json e = Json::object();
    e["id"] = p.id;
    e["name"] = p.name;
    e["nodeCount"] = p.nodeCount;
    pipelines.push_back(std::move(e));
  }
  o["pipelines"] = std::move(pipelines);
  o["orphans"] = strings_value(c.orphans);
  o["externals"] = strings_value(c.externals);
  Json unresolved = Json::array();
  for (const auto& u : c.unresolved) {
    Json e = Json::object();
    e["pipelineId"] = u.pipelineId;
    e["nodeId"] = u.nodeId;
    e["componentId"] = u.componentId;
    e["reason"] = u.reason;
    unresolved.push_back(std::move(e));
  }
  o["unresolved"] = std::move(unresolved);
  // Terms become one object with a key per term, not an array of pairs. The source is a std::map,
  // so no key occurs twice and none is overwritten.
  Json terms = Json::object();
  for (const auto& [k, v] : c.terms) terms[k] = v;
  o["terms"] = std::move(terms);
  o["stale"] = c.stale;
  o["hasOwners"] = c.hasOwners;
  return o;
}

std::expected<CatalogView, std::string> catalog_view_from_value(const Json& value) {
  return ri::guarded<CatalogView>([&] { return read_catalog_view(value); });
}

// Used for both the pipelines and the assets of an impact report, and public so that such a list
// can also stand alone as a bare array. The order of the entries is kept.
Json reached_list_to_value(const std::vector<Reached>& entries) {
  Json out = Json::array();
  for (const auto& r : entries) {
    Json o = Json::object();
    o["id"] = r.id;
    o["depth"] = r.depth;
    if (r.owner) o["owner"] = *r.owner;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<Reached>, std::string> reached_list_from_value(const Json& value) {
  // The value itself must be the list; there is no enclosing object with a named key.
  return ri::guarded<std::vector<Reached>>([&] { return ri::list(value, read_reached); });
}

Json impact_to_value(const Impact& i) {
  Json o = Json::object();
  o["asset"] = i.asset;
  o["pipelines"] = reached_list_to_value(i.pipelines);
  o["assets"] = reached_list_to_value(i.assets);
  o["unresolved"] = i.unresolved;
  return o;
}

std::string impact_to_json_pretty(const Impact& impact) {
  return json_to_pretty(impact_to_value(impact));
}

std::expected<Impact, std::string> impact_from_value(const Json& value) {
  return ri::guarded<Impact>([&] { return read_impact(value); });
}

Json baseline_status_to_value(const BaselineStatus& s) {
  Json o = Json::object();
  o["pipeline"] = s.pipeline;
  o["node"] = s.node;
  o["accepted"] = s.accepted;
  // Unlike the asset writer, this one keeps the keys of absent values, so a baseline that was
  // never observed still shows "observedAt" and "observedStatus", both null.
  o["observedAt"] = optional_text(s.observedAt);
  o["observedStatus"] = optional_text(s.observedStatus);
  o["pending"] = s.pending;
  o["violations"] = strings_value(s.violations);
  Json metrics = Json::array();
  for (const auto& m : s.metrics) {
    Json e = Json::object();
    e["metric"] = m.metric;
    e["baseline"] = optional_number(m.baseline);
    e["observed"] = optional_number(m.observed);
    e["changePct"] = optional_number(m.changePct);
    metrics.push_back(std::move(e));
  }
  o["metrics"] = std::move(metrics);
  return o;
}

std::string baseline_status_to_json_pretty(const BaselineStatus& status) {
  return json_to_pretty(baseline_status_to_value(status));
}

std::expected<BaselineStatus, std::string> baseline_status_from_value(const Json& value) {
  return ri::guarded<BaselineStatus>([&] { return read_baseline_status(value); });
}

// Gives a bare array in port order, which ports_from_value reads back. An empty description is
// still written, because read_port requires the key.
Json ports_to_value(const std::vector<Port>& ports) {
  Json out = Json::array();
  for (const auto& p : ports) {
    Json o = Json::object();
    o["name"] = p.name;
    o["description"] = p.description;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<Port>, std::string> ports_from_value(const Json& value) {
  return ri::guarded<std::vector<Port>>([&] { return ri::list(value, read_port); });
}

}  // namespace sorbel

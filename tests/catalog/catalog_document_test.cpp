// Checks of the assembled component catalog: identity and order of the components, the fixed
// vocabularies, the ports that capability flags are derived from, the manifest layout, and that
// manifests offer the properties the engine's own compilers read.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/readers/catalog_entries.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

using Ids = std::vector<std::string_view>;

// The source components in catalog order. The order is part of the check, so a new component goes
// at the same position here as in the catalog, and the expected total in the order test goes up
// with it.
const Ids kSourceIds{
    "src.csv", "src.tsv", "src.json", "src.jsonl", "src.changed", "src.ducklake.maintain", "src.spool",
    "src.model", "src.pdf", "src.html", "src.xml", "src.excel", "src.avro", "src.qvd", "src.parquet",
    "src.vortex", "src.orc", "src.fixedwidth", "src.yaml", "src.toml", "src.spatial", "src.gdb",
    "src.huggingface", "src.iceberg", "src.delta", "src.ducklake", "src.ducklake.changes",
    "src.ducklake.diff", "src.postgres", "src.postgres.cdc", "src.mysql", "src.mariadb", "src.sqlserver",
    "src.oracle", "src.db2", "src.sqlite", "src.access", "src.turso", "src.duckdb", "src.clickhouse",
    "src.cockroach", "src.adbc", "src.teradata", "src.jdbc", "src.snowflake", "src.bigquery",
    "src.redshift", "src.databricks", "src.synapse", "src.motherduck", "src.quack", "src.gizmosql",
    "src.s3", "src.gcs", "src.azureblob", "src.minio", "src.r2", "src.b2", "src.kafka", "src.pulsar",
    "src.redpanda", "src.nats", "src.rabbit", "src.kinesis", "src.eventhubs", "src.pubsub",
    "src.websocket", "src.rest", "src.graphql", "src.grpc", "src.webhook", "src.soap", "src.odata",
    "src.sap", "src.dhis2", "src.sap.rfc", "src.mongodb", "src.cassandra", "src.scylla", "src.redis",
    "src.dynamodb", "src.neo4j", "src.elastic", "src.opensearch", "src.manticore", "src.couchdb",
    "src.ftp", "src.http", "src.email", "src.git", "src.clipboard", "src.pgvector", "src.pinecone",
    "src.qdrant", "src.weaviate", "src.chroma", "src.milvus", "src.pixeltable", "src.lancedb",
    "src.inline", "src.artifact", "src.filelist", "src.runevents", "src.salesforce",
    "src.salesforce.bulk", "src.hubspot", "src.pipedrive", "src.zendesk", "src.intercom", "src.stripe",
    "src.quickbooks", "src.xero", "src.shopify", "src.notion", "src.airtable", "src.asana", "src.trello",
    "src.clickup", "src.sharepoint", "src.monday", "src.gsheets", "src.excel-online", "src.github",
    "src.gitlab", "src.linear", "src.jira", "src.mailchimp", "src.sendgrid", "src.segment", "src.slack",
    "src.discord", "src.telegram", "src.twilio"};

// The transforms, which follow the last source in the catalog. The id order also shapes the
// capability lists at the end, which are collected by walking the catalog from the front.
const Ids kTransformIds{
    "xf.map", "xf.project", "xf.cast", "xf.rename", "xf.addcol", "xf.dropcol", "xf.reorder",
    "xf.coalesce", "xf.uuid", "xf.surrogatekey", "xf.compare", "xf.filter", "xf.distinct", "xf.sample",
    "xf.topn", "xf.sort", "xf.skip", "xf.rank.filter", "xf.fill_forward", "xf.fill_backward",
    "xf.fill_constant", "xf.groupby", "xf.rollup", "xf.cube", "xf.aggwin", "xf.cumulative", "xf.count",
    "xf.approx.quantile", "xf.join", "xf.join.cross", "xf.join.spatial", "xf.lookup", "xf.semi",
    "xf.anti", "xf.union", "xf.unionall", "xf.intersect", "xf.except", "xf.rownum", "xf.rank",
    "xf.denserank", "xf.lead", "xf.lag", "xf.first", "xf.last", "xf.ntile", "xf.tumble",
    "xf.artifact.copy", "xf.archive.extract", "xf.sessionize", "xf.regex", "xf.regex.extract",
    "xf.regex.match", "xf.url.parse", "xf.text.similarity", "xf.text.base64", "xf.text.padding",
    "xf.text.match", "xf.text.reverse", "xf.text.repeat", "xf.text.replace", "xf.text.slug",
    "xf.text.strip_html", "xf.text.tocolumns", "xf.split", "xf.concat", "xf.trim", "xf.case",
    "xf.length", "xf.substring", "xf.format", "xf.hash", "xf.ip.parse", "xf.dt.parse", "xf.dt.format",
    "xf.dt.extract", "xf.dt.diff", "xf.dt.add", "xf.dt.trunc", "xf.dt.tz", "xf.dt.bin", "xf.dt.now",
    "xf.dt.epoch", "xf.num.round", "xf.num.mod", "xf.num.abs", "xf.num.log", "xf.num.power",
    "xf.num.sqrt", "xf.num.bucketize", "xf.num.zscore", "xf.num.clamp", "xf.num.sign", "xf.pivot",
    "xf.unpivot", "xf.denorm", "xf.norm", "xf.transpose", "xf.json.parse", "xf.json.stringify",
    "xf.json.flatten", "xf.json.path", "xf.json.merge", "xf.json.array_agg", "xf.jq", "xf.arr.explode",
    "xf.arr.collect", "xf.arr.element", "xf.arr.contains", "xf.arr.distinct", "xf.arr.length", "xf.zip",
    "xf.incremental", "xf.cdc.diff", "xf.diffsummary", "xf.cdc.scd1", "xf.cdc.scd2", "xf.cdc.scd3",
    "xf.cdc.upsert", "xf.row_hash", "xf.audit", "xf.ai.embed", "xf.ai.llm", "xf.ai.chunk", "xf.ai.pii",
    "xf.ai.classify", "xf.ai.dedupe", "xf.ai.vector_search", "xf.ai.text_search", "xf.geo.distance",
    "xf.geo.length", "xf.geo.perimeter", "xf.geo.area", "xf.geo.buffer", "xf.geo.intersects",
    "xf.geo.flip", "xf.geo.setcrs", "xf.geo.reproject", "xf.geo.create", "xf.geo.clip", "xf.geo.erase",
    "xf.log", "xf.assert", "xf.dbt"};

// The sinks come after the transforms. This order is separate from that of the sources, so a
// system present on both sides can sit at a different relative place in each list.
const Ids kSinkIds{
    "snk.csv", "snk.tsv", "snk.json", "snk.jsonl", "snk.xml", "snk.excel", "snk.parquet", "snk.vortex",
    "snk.avro", "snk.qvd", "snk.orc", "snk.model", "snk.yaml", "snk.toml", "snk.spatial", "snk.ftp",
    "snk.huggingface", "snk.iceberg", "snk.ducklake", "snk.delta", "snk.postgres", "snk.cockroach",
    "snk.mysql", "snk.mariadb", "snk.sqlserver", "snk.oracle", "snk.teradata", "snk.db2", "snk.sqlite",
    "snk.access", "snk.turso", "snk.duckdb", "snk.clickhouse", "snk.execsource", "snk.jdbc",
    "snk.motherduck", "snk.quack", "snk.gizmosql", "snk.snowflake", "snk.bigquery", "snk.redshift",
    "snk.databricks", "snk.synapse", "snk.salesforce", "snk.sharepoint", "snk.salesforce.bulk", "snk.s3",
    "snk.gcs", "snk.azureblob", "snk.minio", "snk.r2", "snk.b2", "snk.kafka", "snk.redpanda",
    "snk.pulsar", "snk.nats", "snk.rabbit", "snk.pubsub", "snk.kinesis", "snk.websocket", "snk.rest",
    "snk.webhook", "snk.dhis2", "snk.graphql", "snk.email", "snk.mongodb", "snk.cassandra", "snk.scylla",
    "snk.redis", "snk.neo4j", "snk.elastic", "snk.opensearch", "snk.manticore", "snk.pgvector",
    "snk.pinecone", "snk.qdrant", "snk.weaviate", "snk.chroma", "snk.milvus", "snk.pixeltable",
    "snk.lancedb"};

// Quality components have the kind quality in the catalog entry, but their manifest calls them
// transform. The two tests on kinds check one side each.
const Ids kQualityIds{
    "qa.baseline", "qa.schemavalidate", "qa.regex", "qa.range", "qa.notnull", "qa.unique", "qa.outlier",
    "qa.profile", "qa.profile.adv", "qa.describe", "qa.histogram", "qa.standardize", "qa.mask",
    "qa.dedupe", "qa.match", "qa.survivor", "qa.matchgroup", "qa.expect", "qa.contract", "qa.freshness",
    "qa.sample.adv", "qa.refintegrity", "qa.block", "qa.link", "qa.reconcile", "qa.classify",
    "qa.addressclean", "qa.geomvalidate", "qa.geomrepair", "qa.geomempty"};

// Control components. As with the quality ones, their manifest kind is transform while the catalog
// kind is control.
const Ids kControlIds{
    "ctl.replicate", "ctl.switch", "ctl.merge", "ctl.iterate", "ctl.foreach", "ctl.wait",
    "ctl.schedule", "ctl.throttle", "ctl.runpipeline", "ctl.trigger", "ctl.runjob", "ctl.parallelize",
    "ctl.file", "ctl.anchor", "ctl.setvar", "ctl.checkpoint", "ctl.try", "ctl.retry", "ctl.deadletter",
    "ctl.log", "ctl.warn", "ctl.die"};

// The code prefix is the one whose catalog kind has a wholly different name: custom.
const Ids kCodeIds{"code.sql", "code.sqltemplate", "code.python", "code.rust", "code.javascript",
                   "code.shell", "code.wasm"};

// Components expected to be marked planned. The order is free, as the list is just searched. An id
// found neither here nor in the preview list must be marked available, so a component that changes
// state has to be moved.
const Ids kPlanned{"src.orc", "src.jdbc", "src.pulsar", "src.eventhubs", "src.grpc", "snk.orc",
                   "snk.jdbc", "snk.pulsar", "snk.kinesis", "ctl.schedule", "qa.addressclean",
                   "code.rust", "src.gsheets", "src.excel-online"};
// Searched after the planned list, so an id present in both would be expected as planned.
const Ids kPreview{"src.pinecone", "src.chroma", "snk.chroma"};

// The full set of components with a reject output. It is checked in both directions, and its 45
// entries must agree with the capability figure in the last test.
const Ids kRejectOutputs{
    "src.csv", "src.tsv", "src.rest", "src.soap", "src.odata", "src.sap", "src.dhis2", "src.sap.rfc",
    "src.couchdb", "src.salesforce", "src.hubspot", "src.pipedrive", "src.zendesk", "src.intercom",
    "src.stripe", "src.quickbooks", "src.xero", "src.shopify", "src.notion", "src.airtable", "src.asana",
    "src.trello", "src.clickup", "src.github", "src.gitlab", "src.jira", "src.mailchimp", "src.sendgrid",
    "src.segment", "src.slack", "src.discord", "src.telegram", "src.twilio", "xf.filter", "xf.join",
    "xf.join.spatial", "xf.lookup", "xf.semi", "qa.schemavalidate", "qa.regex", "qa.range",
    "qa.notnull", "qa.unique", "qa.outlier", "qa.refintegrity"};

// The field kinds a manifest may use. A new kind fails the field test until it is added here.
const std::set<std::string_view> kFieldKinds{
    "text", "select", "integer", "bool", "column", "connection-ref", "columns", "key-value", "textarea",
    "file-path", "expression", "number", "save-path", "note", "pipeline-ref", "routine-ref",
    "aggregations", "ducklake-snapshot", "casts", "rename-columns", "filter-predicate", "sort-keys"};

// Joins the six lists in the order the catalog uses for its groups: sources, transforms, sinks,
// quality, control, code. Swapping two groups would make the order test fail at the first id of
// the earlier one.
std::vector<std::string_view> all_ids() {
  std::vector<std::string_view> out;
  // The loop goes over pointers so that the lists are not copied. The views they hold point at
  // string literals, which live as long as the program.
  for (const Ids* group : {&kSourceIds, &kTransformIds, &kSinkIds, &kQualityIds, &kControlIds, &kCodeIds}) {
    out.insert(out.end(), group->begin(), group->end());
  }
  return out;
}

// A plain linear search, which is why the lists can keep a meaningful order and need no sorting.
bool contains(const Ids& ids, std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Returns the keys as the object iterates them. The order checks depend on Json keeping document
// order: an alphabetical map would give componentCount ahead of version, and the expected
// top-level list would not match.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// True when `keys` holds only names from `order`, in that relative order.
bool keys_in_order(const std::vector<std::string>& keys, const std::vector<std::string_view>& order) {
  // The position only moves forward, so each key is searched from just after the previous match.
  // With the order id, label, type, optional, the keys id and type pass by skipping label, while
  // type followed by id runs off the end and fails.
  std::size_t at = 0;
  for (const auto& k : keys) {
    while (at < order.size() && order[at] != k) ++at;
    // Reached for an unknown name, for a name out of order and for a repeated one alike.
    if (at == order.size()) return false;
    // Stepping past the match is what makes a second copy of the same key fail.
    ++at;
  }
  // Left-out keys are accepted, and an empty list passes too. Callers that need certain keys
  // therefore check for them separately.
  return true;
}

// Shares one parsed catalog among all its tests. The index holds pointers into that document, so a
// test must not add, remove or move components while the suite runs.
class CatalogDocument : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so the large catalog text is parsed a single
  // time.
  static void SetUpTestSuite() {
    auto parsed = parse_json_text(component_catalog_text());
    // Checked before the move below, as taking the value out of a failed result is undefined.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The document reaches its final place on the heap before the index is built, so the addresses
    // stored next stay valid until teardown.
    doc_ = new Json(std::move(*parsed));
    for (const Json& c : (*doc_)["components"]) {
      // An entry without a string id is left out of the index and the loop goes on.
      if (c.is_object() && c.contains("id") && c["id"].is_string()) {
        // emplace keeps the first entry when an id repeats. The repeat itself is caught by the
        // order test, which compares the number of distinct ids with the total.
        by_id_->emplace(c["id"].get<std::string>(), &c);
      }
    }
  }
  // Empties the index along with the document, whose parts it points to. When gtest repeats the
  // suite in the same process, emplace would keep any old entry, so leftover pointers into the
  // freed document would be used again.
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
    by_id_->clear();
  }

  // Handed out as const so that a lookup in a test cannot insert a key, as the non-const
  // operator[] of nlohmann does. The const form needs the key to exist, hence the contains checks
  // ahead of many lookups.
  static const Json& components() { return (*doc_)["components"]; }
  // The component, or null when it is not (yet) in the catalog; its absence is reported by
  // the id-list test.
  static const Json* find(std::string_view id) {
    // The map compares std::string keys, so the view has to be turned into a string for the
    // search.
    auto it = by_id_->find(std::string(id));
    return it == by_id_->end() ? nullptr : it->second;
  }
  // The side is "inputs" or "outputs". Ids come in port order, so an entry lines up with the one
  // at the same index from port_types.
  static std::vector<std::string> port_ids(const Json& c, const char* side) {
    std::vector<std::string> out;
    for (const Json& p : c["ports"][side]) out.push_back(p["id"].get<std::string>());
    return out;
  }
  // Types are read apart from ids because a port's id may be numbered, as in lookup_2, while its
  // type is the plain word lookup.
  static std::vector<std::string> port_types(const Json& c, const char* side) {
    std::vector<std::string> out;
    for (const Json& p : c["ports"][side]) out.push_back(p["type"].get<std::string>());
    return out;
  }
  // Collects the keys over all sections of the manifest, so a test does not depend on which
  // section a field is shown in.
  static std::set<std::string> field_keys(const Json& c) {
    std::set<std::string> out;
    for (const Json& s : c["manifest"]["sections"])
      for (const Json& f : s["fields"]) out.insert(f["key"].get<std::string>());
    return out;
  }

  // Null outside the suite's run. SetUpTestSuite creates the document and TearDownTestSuite frees
  // it.
  static inline Json* doc_ = nullptr;
  // The map object exists for the whole process. Teardown clears it and does not delete it,
  // because setup fills it without creating it again.
  static inline std::map<std::string, const Json*>* by_id_ = new std::map<std::string, const Json*>();
};

TEST_F(CatalogDocument, HoldsTheComponentsInDocumentOrder) {
  const Json& doc = *doc_;
  // An exact list, so a missing, extra or moved top-level key fails.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"version", "componentCount", "components"}));
  // The version is the JSON string "1". A number 1 would not compare equal.
  EXPECT_EQ(doc["version"], "1");
  ASSERT_TRUE(doc["components"].is_array());
  // The stored count has to follow the array whenever a component is added or removed.
  EXPECT_EQ(doc["componentCount"], doc["components"].size());

  std::vector<std::string> ids;
  // A missing id reads as an empty string, so it shows up below as a mismatch at its position.
  for (const Json& c : components()) ids.push_back(c.value("id", ""));
  const auto expected = all_ids();
  // Guards the lists in this test itself: with the total fixed, an id dropped by accident from a
  // list is noticed before the catalog is compared with it.
  ASSERT_EQ(expected.size(), 417u);
  // Not fatal, so the loop below still runs and names the place where the lists part.
  EXPECT_EQ(ids.size(), 417u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The bounds test comes first so that a short catalog is reported as "nothing" at that
    // position and not read past its end.
    if (i >= ids.size() || ids[i] != expected[i]) {
      ADD_FAILURE() << "position " << i << ": expected " << expected[i] << ", found "
                    << (i < ids.size() ? ids[i] : std::string("nothing"));
      // Stops at the first difference. One missing id moves all later ones by a place, and
      // reporting each of them would hide the cause.
      break;
    }
  }
  // A set drops repeats, so with no repeats its size equals the size of the list.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size()) << "component ids repeat";
}

TEST_F(CatalogDocument, ComponentsHaveTheirKeysKindAndAvailability) {
  for (const Json& c : components()) {
    ASSERT_TRUE(c.is_object());
    const std::string id = c.value("id", "");
    SCOPED_TRACE(id);
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"id", "label", "kind", "availability", "summary", "ports",
                                                    "manifest"}));
    // Takes the text up to and including the first dot, so src.ducklake.diff gives "src.". Without
    // a dot, find returns npos, adding one wraps to 0, and the empty prefix fails the check below.
    const std::string prefix = id.substr(0, id.find('.') + 1);
    static const std::map<std::string, std::string> kKinds{{"src.", "source"}, {"xf.", "transform"},
                                                           {"snk.", "sink"},   {"qa.", "quality"},
                                                           {"ctl.", "control"}, {"code.", "custom"}};
    // Fatal because at() on the next line throws for an unknown prefix.
    ASSERT_TRUE(kKinds.contains(prefix)) << "unknown prefix";
    EXPECT_EQ(c["kind"], kKinds.at(prefix));
    // Each component is in one of three states, and available is what remains when neither list
    // names it.
    std::string availability = contains(kPlanned, id) ? "planned" : contains(kPreview, id) ? "preview" : "available";
    EXPECT_EQ(c["availability"], availability);
    // The label must hold text. The summary just below has to be a string but may be empty.
    EXPECT_TRUE(c["label"].is_string() && !c["label"].get<std::string>().empty());
    EXPECT_TRUE(c["summary"].is_string());
  }
}

TEST_F(CatalogDocument, PortsUseTheFixedVocabulary) {
  // The ids a port may have. Numbered ports stop at the highest number listed, so a component with
  // a fifth main port needs a new entry here.
  static const std::set<std::string> kPortIds{"main",   "reject", "lookup", "filter", "iterate", "main_1",
                                              "main_2", "main_3", "main_4", "lookup_1", "lookup_2",
                                              "lookup_3", "case_1", "case_2", "case_3", "default"};
  // There are far fewer types than ids, since numbered and case ports reuse main and lookup.
  static const std::set<std::string> kTypes{"main", "reject", "lookup", "filter", "iterate"};
  for (const Json& c : components()) {
    const std::string id = c.value("id", "");
    SCOPED_TRACE(id);
    const Json& ports = c["ports"];
    // Both arrays must be present even when one is empty, as for the outputs of a sink.
    ASSERT_EQ(keys_of(ports), (std::vector<std::string>{"inputs", "outputs"}));
    for (const char* side : {"inputs", "outputs"}) {
      ASSERT_TRUE(ports[side].is_array());
      // Started afresh for each side, so main may be both an input and an output but not appear
      // twice on one side.
      std::set<std::string> seen;
      for (const Json& p : ports[side]) {
        EXPECT_TRUE(keys_in_order(keys_of(p), {"id", "label", "type", "optional"})) << p.dump();
        // Fatal, because the lookups that follow need these keys to exist.
        ASSERT_TRUE(p.contains("id") && p.contains("label") && p.contains("type")) << p.dump();
        const std::string pid = p["id"].get<std::string>();
        EXPECT_TRUE(kPortIds.contains(pid)) << pid;
        EXPECT_TRUE(kTypes.contains(p["type"].get<std::string>())) << p.dump();
        // insert reports false in its second member when the id was already there.
        EXPECT_TRUE(seen.insert(pid).second) << "port " << pid << " repeats";
        // Optional is written just when it is true. A port that is required leaves the key out,
        // and an explicit false fails.
        if (p.contains("optional")) {
          EXPECT_EQ(p["optional"], true) << p.dump();
        }
        // The number or case name tells the ports apart while the type stays main. So case_2 and
        // default are ordinary row ports.
        if (pid.starts_with("main_") || pid.starts_with("case_") || pid == "default") {
          EXPECT_EQ(p["type"], "main");
        }
        if (pid.starts_with("lookup")) {
          EXPECT_EQ(p["type"], "lookup");
        }
      }
    }
    if (id.starts_with("src.")) {
      // The REST source is the one exception among the sources: it may take rows from upstream,
      // but through a single optional main input, so it also works as the start of a pipeline.
      if (id == "src.rest") {
        ASSERT_EQ(ports["inputs"].size(), 1u);
        EXPECT_EQ(ports["inputs"][0]["id"], "main");
        EXPECT_EQ(ports["inputs"][0].value("optional", false), true);
      } else {
        EXPECT_TRUE(ports["inputs"].empty()) << "a source takes no input";
      }
    }
    if (id.starts_with("snk.")) {
      EXPECT_TRUE(ports["outputs"].empty()) << "a sink has no output";
    }
  }
}

TEST_F(CatalogDocument, RejectOutputsAreExactlyTheListedComponents) {
  for (const Json& c : components()) {
    const std::string id = c.value("id", "");
    // Decided by port type and not by id, as the type is what marks a port as carrying rejected
    // rows.
    auto types = port_types(c, "outputs");
    bool has_reject = std::find(types.begin(), types.end(), "reject") != types.end();
    // Equality checks both directions: a listed component must have the port and an unlisted one
    // must not.
    EXPECT_EQ(has_reject, contains(kRejectOutputs, id)) << id;
  }
}

TEST_F(CatalogDocument, TellingPortRows) {
  using V = std::vector<std::string>;
  // A component that is absent is passed over here and in the blocks below, so its absence gives
  // one failure in the order test and not several.
  if (const Json* c = find("xf.map")) {
    EXPECT_EQ(port_ids(*c, "inputs"), (V{"main", "lookup_1", "lookup_2", "lookup_3"}));
    EXPECT_EQ(port_types(*c, "inputs"), (V{"main", "lookup", "lookup", "lookup"}));
  }
  // Set operations and merge number all their inputs, starting at main_1, so none of them has a
  // port called plain main.
  for (std::string_view id : {"xf.union", "xf.unionall", "xf.intersect", "xf.except", "ctl.merge"}) {
    if (const Json* c = find(id)) {
      EXPECT_EQ(port_ids(*c, "inputs"), (V{"main_1", "main_2", "main_3"})) << id;
      EXPECT_EQ(port_types(*c, "inputs"), (V{"main", "main", "main"})) << id;
    }
  }
  // The change-tracking components compare the current rows with an earlier state, which arrives
  // at the lookup port labelled previous. Rows that did not change leave by a second output of
  // type filter.
  for (std::string_view id : {"xf.cdc.diff", "xf.cdc.scd1", "xf.cdc.scd2", "xf.cdc.scd3", "xf.cdc.upsert"}) {
    if (const Json* c = find(id)) {
      EXPECT_EQ(port_types(*c, "inputs"), (V{"main", "lookup"})) << id;
      EXPECT_EQ((*c)["ports"]["inputs"][1]["label"], "previous") << id;
      EXPECT_EQ(port_types(*c, "outputs"), (V{"main", "filter"})) << id;
      EXPECT_EQ((*c)["ports"]["outputs"][1]["label"], "unchanged") << id;
    }
  }
  for (std::string_view id : {"ctl.iterate", "ctl.foreach"}) {
    if (const Json* c = find(id)) {
      auto types = port_types(*c, "outputs");
      // Counts the iterate ports instead of fixing the whole list, so the other outputs of the two
      // loops are left open.
      EXPECT_EQ(std::count(types.begin(), types.end(), "iterate"), 1) << id;
    }
  }
  if (const Json* c = find("ctl.parallelize")) {
    EXPECT_EQ(port_ids(*c, "outputs"), (V{"main_1", "main_2", "main_3", "main_4"}));
    for (int i = 0; i < 4; ++i) {
      // The index starts at 0 and the labels at 1, so output 0 is "branch 1" and has the id
      // main_1.
      EXPECT_EQ((*c)["ports"]["outputs"][i]["label"], "branch " + std::to_string(i + 1));
    }
  }
  if (const Json* c = find("ctl.switch")) {
    EXPECT_EQ(port_ids(*c, "outputs"), (V{"case_1", "case_2", "case_3", "default"}));
    // The default branch has type main like the cases, so whatever can follow a case can follow it
    // too.
    EXPECT_EQ(port_types(*c, "outputs"), (V{"main", "main", "main", "main"}));
  }
  // Ordinary transforms: one main input and one main output.
  for (std::string_view id : {"xf.project", "xf.cast", "xf.rename", "xf.sort", "xf.distinct"}) {
    if (const Json* c = find(id)) {
      EXPECT_EQ(port_ids(*c, "inputs"), (V{"main"})) << id;
      EXPECT_EQ(port_ids(*c, "outputs"), (V{"main"})) << id;
    }
  }
}

TEST_F(CatalogDocument, ManifestLayout) {
  // Components whose manifest ports are allowed to differ from the ports of the catalog entry.
  // Only that one comparison is skipped for them; the other layout rules still apply.
  static const std::set<std::string> kManifestDiffers{"src.adbc", "src.teradata", "src.gizmosql", "src.s3",
                                                      "snk.s3"};
  for (const Json& c : components()) {
    const std::string id = c.value("id", "");
    SCOPED_TRACE(id);
    const Json& m = c["manifest"];
    ASSERT_TRUE(m.is_object());
    // Checks order and unknown names. Description may be missing, so the keys that must be there
    // are checked one by one below.
    EXPECT_TRUE(keys_in_order(keys_of(m),
                              {"id", "kind", "label", "description", "schemaSource", "sections", "ports"}));
    // Exactly two components have no description, and the check works both ways: giving one to
    // xf.sort fails until it is taken out of this condition.
    bool description_expected = id != "xf.distinct" && id != "xf.sort";
    EXPECT_EQ(m.contains("description"), description_expected);
    for (const char* key : {"id", "kind", "label", "schemaSource", "sections", "ports"}) {
      EXPECT_TRUE(m.contains(key)) << "manifest lacks " << key;
    }
    EXPECT_EQ(m["id"], c["id"]);
    EXPECT_EQ(m["label"], c["label"]);
    // The manifest knows three kinds where the catalog has six. For qa.range the catalog says
    // quality and the manifest says transform.
    const std::string kind = id.starts_with("src.") ? "source" : id.starts_with("snk.") ? "sink" : "transform";
    EXPECT_EQ(m["kind"], kind);
    static const std::set<std::string> kSchemaSources{"upstream", "autodetect", "declared"};
    // A missing schemaSource reads as an empty string, which is not in the set, so it fails here
    // without throwing.
    EXPECT_TRUE(kSchemaSources.contains(m.value("schemaSource", ""))) << m.value("schemaSource", "");
    // The whole arrays are compared, so order, labels and the optional flag of each port have to
    // agree as well.
    if (!kManifestDiffers.contains(id)) {
      EXPECT_EQ(m["ports"], c["ports"]) << "manifest ports differ";
    }
  }
  // The difference allowed above, spelled out for this source: its manifest offers an optional
  // reject output that the catalog ports do not have.
  if (const Json* c = find("src.adbc")) {
    auto outputs = port_types(*c, "outputs");
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "reject"), 0);
    const Json& mout = (*c)["manifest"]["ports"]["outputs"];
    EXPECT_TRUE(std::any_of(mout.begin(), mout.end(), [](const Json& p) {
      return p["id"] == "reject" && p.value("optional", false);
    }));
  }
  if (const Json* c = find("ctl.retry")) {
    // A component without settings still has its sections array, which is then empty.
    EXPECT_TRUE((*c)["manifest"]["sections"].empty());
  }
}

TEST_F(CatalogDocument, SectionsAndFieldsFollowTheRules) {
  // Used as the set of known field keys. The loop checks the position only of the leading key,
  // label and kind, so the order of the later names is not enforced.
  static const std::vector<std::string_view> kFieldKeyOrder{
      "key", "label", "kind", "description", "placeholder", "defaultValue", "required", "options",
      "allowCustom", "visibleWhen", "secret", "accepts", "rows", "filters", "monospace"};
  // The values allowed in accepts. The list mixes connection types with routine languages, since
  // both kinds of reference field use the same key.
  static const std::set<std::string> kAccepts{
      "http", "rest", "s3", "gcs", "azure-blob", "postgres", "mysql", "mariadb", "sqlserver", "redshift",
      "jdbc", "salesforce", "pgvector", "chroma", "pinecone", "qdrant", "weaviate", "milvus", "sql",
      "python", "rust", "javascript", "bash"};
  // Counts, over the whole catalog, the fields that put required ahead of kind. The limit is
  // checked after the loops.
  int required_before_kind = 0;
  for (const Json& c : components()) {
    const std::string id = c.value("id", "");
    for (const Json& s : c["manifest"]["sections"]) {
      SCOPED_TRACE(id + " / " + s.value("label", "?"));
      EXPECT_TRUE(keys_in_order(keys_of(s), {"label", "fields", "collapsible", "defaultCollapsed"}));
      EXPECT_TRUE(s["label"].is_string());
      ASSERT_TRUE(s["fields"].is_array());
      // Both flags are present or both are absent. When present both are true, so a section that
      // can be folded starts folded.
      EXPECT_EQ(s.contains("collapsible"), s.contains("defaultCollapsed")) << "collapsible flags come together";
      if (s.contains("collapsible")) {
        EXPECT_EQ(s["collapsible"], true);
        EXPECT_EQ(s["defaultCollapsed"], true);
      }
      for (const Json& f : s["fields"]) {
        SCOPED_TRACE(f.value("key", "?"));
        auto keys = keys_of(f);
        // Fatal, because the next lines read the first three keys by index.
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[0], "key");
        EXPECT_EQ(keys[1], "label");
        // Accepts the order key, label, required, kind and counts it. In any other layout the
        // third key has to be kind.
        if (keys[2] == "required" && keys.size() > 3 && keys[3] == "kind") {
          ++required_before_kind;
        } else {
          EXPECT_EQ(keys[2], "kind");
        }
        for (const auto& k : keys) {
          EXPECT_TRUE(std::find(kFieldKeyOrder.begin(), kFieldKeyOrder.end(), k) != kFieldKeyOrder.end())
              << "unknown field key " << k;
        }
        ASSERT_TRUE(f["key"].is_string() && !f["key"].get<std::string>().empty());
        const std::string kind = f["kind"].get<std::string>();
        EXPECT_TRUE(kFieldKinds.contains(kind)) << kind;
        if (kind == "select") {
          // Fatal, so the loop over the options does not run on a missing or empty list.
          ASSERT_TRUE(f.contains("options") && f["options"].is_array() && !f["options"].empty())
              << "a select lists its options";
          std::set<std::string> values;
          for (const Json& o : f["options"]) {
            // With exactly two members and both names present, an option can hold nothing else.
            ASSERT_TRUE(o.is_object() && o.size() == 2 && o.contains("label") && o.contains("value")) << o.dump();
            EXPECT_TRUE(o["label"].is_string() && o["value"].is_string()) << o.dump();
            values.insert(o["value"].get<std::string>());
          }
          // The default must equal the value of an option, not its label. This holds even when the
          // field also allows custom values.
          if (f.contains("defaultValue")) {
            ASSERT_TRUE(f["defaultValue"].is_string());
            EXPECT_TRUE(values.contains(f["defaultValue"].get<std::string>()))
                << "default " << f["defaultValue"].dump() << " is not an option";
          }
        } else {
          // Options and custom values belong to select fields, so other kinds must not have them.
          EXPECT_FALSE(f.contains("options"));
          EXPECT_FALSE(f.contains("allowCustom"));
        }
        // The flag is written just when it is true, and on plain text fields, so a key field that
        // should be hidden has to use the kind text.
        if (f.contains("secret")) {
          EXPECT_EQ(f["secret"], true);
          EXPECT_EQ(kind, "text") << "secret only on text fields";
        }
        if (f.contains("allowCustom")) {
          EXPECT_EQ(f["allowCustom"], true);
        }
        if (f.contains("monospace")) {
          EXPECT_EQ(f["monospace"], true);
          EXPECT_TRUE(kind == "textarea" || kind == "expression");
        }
        if (f.contains("rows")) {
          EXPECT_TRUE(kind == "textarea" || kind == "expression");
          // The integer check comes first, and the range includes both ends: 2 and 12 pass, 1 and
          // 13 fail.
          EXPECT_TRUE(f["rows"].is_number_integer() && f["rows"] >= 2 && f["rows"] <= 12) << f["rows"].dump();
        }
        // File filters make sense just for the two kinds that open a file dialog.
        if (f.contains("filters")) {
          EXPECT_TRUE(kind == "file-path" || kind == "save-path");
        }
        // Unlike the flags above, required may be written as false, so the type alone is checked.
        if (f.contains("required")) {
          EXPECT_TRUE(f["required"].is_boolean());
        }
        if (f.contains("accepts")) {
          // References to connections and to routines are the two kinds that narrow what may be
          // chosen.
          EXPECT_TRUE(kind == "connection-ref" || kind == "routine-ref");
          for (const Json& a : f["accepts"]) EXPECT_TRUE(kAccepts.contains(a.get<std::string>())) << a.dump();
        }
        // The default has to have the JSON type that the field's kind works with. Kinds not named
        // here are not checked, apart from select, which is handled above.
        if (f.contains("defaultValue")) {
          const Json& d = f["defaultValue"];
          if (kind == "bool") {
            EXPECT_TRUE(d.is_boolean()) << d.dump();
          }
          if (kind == "integer") {
            // A default of 5 passes and 5.0 fails, as nlohmann keeps them as different number
            // types. The kind number just below takes both.
            EXPECT_TRUE(d.is_number_integer()) << d.dump();
          }
          if (kind == "number") {
            EXPECT_TRUE(d.is_number()) << d.dump();
          }
          if (kind == "text" || kind == "column") {
            EXPECT_TRUE(d.is_string()) << d.dump();
          }
        }
      }
    }
  }
  // At most one field in the entire catalog may have that order, so a second one fails here
  // without a field name; the count has to be traced by hand.
  EXPECT_LE(required_before_kind, 1);
}

// Every property the engine's compilers read for a component is offered by its manifest, so
// that the editor can set it and the property lint does not flag it as unknown.
TEST_F(CatalogDocument, ManifestsOfferThePropertiesTheCompilersRead) {
  // A component with the keys its compiler needs, all of which must be offered.
  struct Reads {
    std::string_view id;
    std::vector<std::string_view> keys;
    // Groups of alternative spellings the compiler accepts: one of each must be offered.
    std::vector<std::vector<std::string_view>> one_of = {};
  };
  // Kept by hand next to the compilers. src.tsv and snk.tsv do not list delimiter, which src.csv
  // and snk.csv do. The sinks for delimited text may name the header switch writeHeader or
  // hasHeader.
  const std::vector<Reads> kReads{
      {"src.csv",
       {"path", "hasHeader", "delimiter", "quoteChar", "nullValue", "skipLines", "encoding", "ignoreErrors",
        "nullPadding", "filename", "dateFormat", "timestampFormat"}},
      {"src.tsv",
       {"path", "hasHeader", "quoteChar", "nullValue", "skipLines", "encoding", "ignoreErrors", "nullPadding",
        "filename", "dateFormat", "timestampFormat"}},
      {"xf.filter", {"predicate"}},
      {"xf.project", {"columns"}},
      {"xf.distinct", {"columns"}},
      {"snk.csv", {"path", "mode", "partitionBy", "delimiter", "nullValue"}, {{"writeHeader", "hasHeader"}}},
      {"snk.tsv", {"path", "mode", "partitionBy", "nullValue"}, {{"writeHeader", "hasHeader"}}},
      {"snk.json", {"path", "mode", "format"}},
      {"snk.jsonl", {"path", "mode"}},
      {"snk.parquet", {"path", "mode", "partitionBy", "compression", "compressionLevel", "rowGroupSize"}},
  };
  for (const Reads& r : kReads) {
    const Json* c = find(r.id);
    // An id that is not in the catalog is skipped, since the order test already reports it.
    if (c == nullptr) continue;
    auto keys = field_keys(*c);
    for (auto key : r.keys) EXPECT_TRUE(keys.contains(std::string(key))) << r.id << " lacks " << key;
    for (const auto& group : r.one_of) {
      // One offered spelling is enough. A group must not be empty, because its first name is used
      // in the failure message.
      EXPECT_TRUE(std::any_of(group.begin(), group.end(), [&](auto k) { return keys.contains(std::string(k)); }))
          << r.id << " lacks " << group.front();
    }
  }
  // The Python-expression transform is an engine extension, not a catalog component.
  EXPECT_EQ(find("xf.pyexpr"), nullptr);
}

// The capability figures of the complete catalog, which follow from its ports and fields.
TEST_F(CatalogDocument, CapabilityFiguresOfTheCompleteCatalog) {
  // Goes through the loader and not the shared document, so the flags are checked as the engine
  // derives them from ports and fields.
  auto entries = load_component_catalog();
  ASSERT_TRUE(entries.has_value());
  // With components missing, the totals below would fail without saying anything about how flags
  // are derived, so the test is skipped. The order test reports the missing ones.
  if (entries->size() != 417) GTEST_SKIP() << "catalog incomplete: " << entries->size() << " components";
  auto count = [&](auto pred) { return std::count_if(entries->begin(), entries->end(), pred); };
  // Collects ids in catalog order, so the lists below are compared by position. Moving a component
  // in the catalog can therefore change an expected list here as well.
  auto ids_where = [&](auto pred) {
    std::vector<std::string> out;
    for (const auto& e : *entries)
      if (pred(e)) out.push_back(e.component);
    return out;
  };
  // The same 45 components that kRejectOutputs names. A change to a reject port touches both
  // places.
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.rejectOutput; }), 45);
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.lookupInput; }), 18);
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.artifactIo; }), 0);
  // The totals from here on do not say which component changed. When one is off, collecting the
  // ids with ids_where for the same flag shows where to look.
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.incremental; }), 34);
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.advancesState; }), 43);
  EXPECT_EQ(count([](const CatalogEntry& e) { return e.executesProcess; }), 10);
  // src.pgvector reads through the Postgres reader, so it offers that reader's query keys too.
  EXPECT_EQ(ids_where([](const CatalogEntry& e) { return e.customSql; }),
            (std::vector<std::string>{
                "src.ducklake", "src.postgres", "src.mysql", "src.mariadb", "src.sqlserver", "src.oracle",
                "src.db2", "src.sqlite", "src.access", "src.turso", "src.duckdb", "src.clickhouse",
                "src.cockroach", "src.adbc", "src.teradata", "src.jdbc", "src.snowflake", "src.bigquery",
                "src.redshift", "src.databricks", "src.synapse", "src.motherduck", "src.quack", "src.gizmosql",
                "src.cassandra", "src.scylla", "src.elastic", "src.opensearch", "src.manticore",
                "src.pgvector", "src.salesforce.bulk", "xf.ai.text_search", "snk.execsource", "code.sql", "code.sqltemplate"}));
  // All six also appear in the custom SQL list above. They are the Postgres and MySQL families,
  // the same sources whose manifests are expected to offer a pushdown key.
  EXPECT_EQ(ids_where([](const CatalogEntry& e) { return e.pushdown; }),
            (std::vector<std::string>{"src.postgres", "src.mysql", "src.mariadb", "src.cockroach", "src.redshift",
                                      "src.pgvector"}));
  // Three document readers and three script components. Listed by id, so one that gains the flag
  // while another loses it is still noticed, which a bare count would miss.
  EXPECT_EQ(ids_where([](const CatalogEntry& e) { return e.cacheable; }),
            (std::vector<std::string>{"src.pdf", "src.html", "src.xml", "code.python", "code.javascript",
                                      "code.wasm"}));
  // How many components take a saved connection, hold credentials or offer write modes
  // depends on which fields our manifests list, so those figures are not pinned here; each
  // manifest's own fields are checked above.
}

}  // namespace
}  // namespace sorbel

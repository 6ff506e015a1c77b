// The object-store layer's compile paths: where httpfs (or delta) cannot be loaded the nodes
// become native stages whose SQL is the SQL path's own with the remote location replaced by the
// local copy, no credential in it; where the extension can be loaded, or the location is local,
// the SQL path is unchanged.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/layers/object_store_compiler.h"
#include "engine/readers/remote_location.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

PipelineNode layer_node_of(const std::string& component, const std::string& props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(Json::parse(props));
  return n;
}

// A DuckDB program that lists no extension: every extension but the built-in formats is
// missing, whatever this machine has installed.
class ObjectLayerCompile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("object-layer-compile-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    std::ofstream(*folder_ / "duckdb") << "#!/bin/sh\nexit 0\n";
    ::chmod((*folder_ / "duckdb").c_str(), 0755);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
  }

  // The stage as compiled without the extensions (layer) or with downloads allowed (SQL path).
  Result<PlanStage> compile(const std::string& component, const std::string& props, bool extensions) {
    testing_util::ScopedEnv bin("SORBEL_DUCKDB_BIN", (*folder_ / "duckdb").string());
    testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", extensions ? std::optional<std::string>("1") : std::nullopt);
    testing_util::ScopedEnv policy("SORBEL_POLICY_FILE", std::nullopt);
    const NodeInputs inputs = component.starts_with("snk.") ? NodeInputs{{"main", {"up"}}} : NodeInputs{};
    return compile_node_stage(layer_node_of(component, props), component, inputs, {{"n1", 1}}, {}, {});
  }

  static fs::path* folder_;
};
fs::path* ObjectLayerCompile::folder_ = nullptr;

std::string layer_replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct SameReaderCase {
  std::string_view name;
  std::string component;
  std::string props;
  std::string remote;  // the location the SQL path names
  std::string local;   // what the layer's SQL names instead, after the marker
};

class SameReader : public ObjectLayerCompile, public testing::WithParamInterface<SameReaderCase> {};

TEST_P(SameReader, AsTheSqlPathOverTheLocalCopyAndWithoutCredentials) {
  const SameReaderCase& c = GetParam();
  auto sql_path = compile(c.component, c.props, true);
  auto layer = compile(c.component, c.props, false);
  ASSERT_TRUE(sql_path) << sql_path.error().display();
  ASSERT_TRUE(layer) << layer.error().display();
  EXPECT_FALSE(sql_path->native);
  ASSERT_TRUE(layer->native);
  const ObjectLayerSettings s = object_layer_settings(layer->native->settings.get());
  EXPECT_EQ(s.url, c.remote);
  std::string expected = layer_replaced(sql_path->sql, c.remote, std::string(kObjectLayerMarker) + "/" + c.local);
  if (layer->is_sink()) {
    EXPECT_EQ(layer->native->kind, kObjectSinkKind);
    EXPECT_EQ(layer->sink->path, c.remote);
    // The local file is the run's own; only a remote COPY needs DuckDB's temporary object, and
    // only a file sink's remote COPY its partial name.
    expected = layer_replaced(expected, "USE_TMP_FILE true", "USE_TMP_FILE false");
    expected = layer_replaced(expected, ".sorbel-partial", "");
  } else {
    EXPECT_EQ(layer->native->kind, kObjectSourceKind);
  }
  EXPECT_EQ(s.sql, expected);
  EXPECT_TRUE(layer->sql.empty());
  EXPECT_EQ(s.sql.find("SECRET"), std::string::npos);
  EXPECT_EQ(s.sql.find("sk-never"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameReader,
    testing::Values(
        SameReaderCase{"csv_options_and_keys", "src.s3",
                       R"({"bucket":"b","key":"/in/a.csv","delimiter":";","hasHeader":false,"nullValue":"NA",
                           "accessKey":"AK","secretKey":"sk-never"})",
                       "s3://b/in/a.csv", "in/a.csv"},
        SameReaderCase{"parquet_columns_by_pattern", "src.minio",
                       R"({"path":"s3://b/part-*.parquet","columns":"a,b","accessKey":"AK","secretKey":"sk-never",
                           "endpoint":"http://127.0.0.1:9"})",
                       "s3://b/part-*.parquet", "part-*.parquet"},
        SameReaderCase{"json_records", "src.r2", R"({"url":"s3://b/x.ndjson","recordsPath":"data.items"})",
                       "s3://b/x.ndjson", "x.ndjson"},
        SameReaderCase{"gcs_tsv", "src.gcs", R"({"path":"gs://b/t.tsv","accessKey":"AK","secretKey":"sk-never"})",
                       "gs://b/t.tsv", "t.tsv"},
        SameReaderCase{"web_file", "src.http", R"({"url":"https://example.com/files/data.csv.gz?sig=1"})",
                       "https://example.com/files/data.csv.gz?sig=1", "data.csv.gz"},
        SameReaderCase{"csv_sink", "snk.s3", R"({"bucket":"b","key":"out/r.csv","delimiter":"|","accessKey":"AK",
                           "secretKey":"sk-never"})",
                       "s3://b/out/r.csv", "r.csv"},
        SameReaderCase{"parquet_sink", "snk.b2", R"({"path":"s3://b/r.parquet","compression":"snappy"})",
                       "s3://b/r.parquet", "r.parquet"},
        SameReaderCase{"json_sink", "snk.gcs", R"({"url":"gs://b/r.jsonl","accessKey":"AK","secretKey":"sk-never"})",
                       "gs://b/r.jsonl", "r.jsonl"},
        SameReaderCase{"azure_blob_source", "src.azureblob",
                       R"({"bucket":"box","key":"in/a.parquet","accountName":"acct","accountKey":"sk-never"})",
                       "az://box/in/a.parquet", "in/a.parquet"},
        SameReaderCase{"azure_blob_sink", "snk.azureblob",
                       R"({"path":"az://box/out/r.csv","connectionString":"AccountName=a;AccountKey=sk-never"})",
                       "az://box/out/r.csv", "r.csv"},
        SameReaderCase{"parquet_file_by_pattern", "src.parquet", R"({"path":"s3://b/in/*.parquet","columns":"a, b"})",
                       "s3://b/in/*.parquet", "in/*.parquet"},
        SameReaderCase{"csv_file_on_the_web", "src.csv", R"({"path":"https://example.com/d/x.csv","delimiter":";"})",
                       "https://example.com/d/x.csv", "x.csv"},
        SameReaderCase{"json_lines_file_on_azure", "src.jsonl", R"({"path":"az://box/r.jsonl"})", "az://box/r.jsonl",
                       "r.jsonl"},
        SameReaderCase{"csv_file_sink", "snk.csv", R"({"path":"s3://b/out/r.csv","delimiter":"|"})",
                       "s3://b/out/r.csv", "r.csv"},
        SameReaderCase{"parquet_file_sink_on_azure", "snk.parquet", R"({"path":"az://box/r.parquet"})",
                       "az://box/r.parquet", "r.parquet"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ObjectLayerCompile, AWebAddressWhoseQueryHidesItsEndingKeepsTheFormatItsAddressGives) {
  // The address ends in its query, so the SQL path reads CSV; the local file is named
  // "data.parquet", which must not turn the read into a Parquet one.
  auto layer = compile("src.http", R"({"url":"https://example.com/data.parquet?sig=1"})", false);
  ASSERT_TRUE(layer) << layer.error().display();
  const ObjectLayerSettings s = object_layer_settings(layer->native->settings.get());
  EXPECT_NE(s.sql.find("read_csv_auto('"), std::string::npos) << s.sql;
  EXPECT_EQ(s.local_name, "data.parquet");
}

TEST_F(ObjectLayerCompile, TheHubTokenStaysOutOfTheSqlAndTheStoreSettingsCarryTheConnection) {
  auto hub = compile("src.huggingface", R"({"repo":"hf://datasets/org/set/","path":"/data/*.parquet","token":"hf_secret"})",
                     false);
  ASSERT_TRUE(hub) << hub.error().display();
  ASSERT_EQ(hub->native->kind, kHuggingFaceSourceKind);
  const ObjectLayerSettings h = object_layer_settings(hub->native->settings.get());
  EXPECT_EQ(h.url, "hf://datasets/org/set/data/*.parquet");
  EXPECT_EQ(h.sql, std::string("CREATE OR REPLACE VIEW \"n1\" AS SELECT * FROM '") + std::string(kObjectLayerMarker) +
                       "/data/*.parquet'");
  ASSERT_EQ(h.access.headers.size(), 1u);
  EXPECT_EQ(h.access.headers[0].second, "Bearer hf_secret");

  auto gcs = compile("src.gcs", R"({"bucket":"b","key":"k.csv","accessKey":"GOOG1","secretKey":"hmac"})", false);
  ASSERT_TRUE(gcs) << gcs.error().display();
  const ObjectLayerSettings g = object_layer_settings(gcs->native->settings.get());
  ASSERT_TRUE(g.access.s3);
  EXPECT_EQ(g.access.s3->endpoint, "storage.googleapis.com");
  EXPECT_EQ(g.access.s3->region, "auto");
  EXPECT_EQ(g.access.s3->access_key, "GOOG1");

  auto chain = compile("src.s3", R"({"bucket":"b","key":"k.csv","cloudAuth":"environment","accessKey":"AK","secretKey":"sk"})",
                       false);
  ASSERT_TRUE(chain) << chain.error().display();
  const ObjectLayerSettings e = object_layer_settings(chain->native->settings.get());
  EXPECT_TRUE(e.environment_keys);
  EXPECT_TRUE(e.access.s3->access_key.empty());
  EXPECT_TRUE(e.access.s3->secret_key.empty());
}

TEST_F(ObjectLayerCompile, LocalLocationsStayOnTheSqlPathAndBadOnesAreRefused) {
  auto local = compile("src.s3", R"({"path":"/tmp/in.csv"})", false);
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_FALSE(local->native);

  auto bucket_only = compile("snk.s3", R"({"bucket":"b"})", false);
  ASSERT_FALSE(bucket_only);
  EXPECT_EQ(bucket_only.error().message(), "L (snk.s3 / n1): key s3://b/ names no object to write");

  auto remote_delta = compile("src.delta", R"({"path":"s3://lake/t/","accessKey":"AK","secretKey":"sk-never"})", false);
  ASSERT_TRUE(remote_delta) << remote_delta.error().display();
  EXPECT_EQ(remote_delta->native->settings.get().at("path"), "s3://lake/t");
  const ObjectLayerSettings store = object_layer_settings(remote_delta->native->settings.get().at("store"));
  EXPECT_EQ(store.store, ObjectStore::S3);
  EXPECT_EQ(store.access.s3->access_key, "AK");

  auto delta = compile("src.delta", R"({"path":" /data/table/ "})", false);
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->native->kind, kDeltaSourceKind);
  EXPECT_EQ(delta->native->settings.get().at("path"), "/data/table");
  EXPECT_TRUE(is_object_layer_stage(*delta));

  auto with_extension = compile("src.delta", R"({"path":"/data/table"})", true);
  ASSERT_TRUE(with_extension) << with_extension.error().display();
  EXPECT_FALSE(is_object_layer_stage(*with_extension));
  EXPECT_NE(with_extension->sql.find("delta_scan('/data/table')"), std::string::npos);
}


// What the layer does not serve is said before anything runs, in the words of the refusal: a
// file node's remote location of another kind, a write it does not make.
struct GapCase {
  std::string_view name;
  std::string component, props;
  std::string gap;  // a part of the refusal's clause; empty when the layer serves the node
};

class LayerGap : public ObjectLayerCompile, public testing::WithParamInterface<GapCase> {};

TEST_P(LayerGap, DecidesTheRoute) {
  const GapCase& c = GetParam();
  testing_util::ScopedEnv bin("SORBEL_DUCKDB_BIN", (*folder_ / "duckdb").string());
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", std::nullopt);
  const NodeExtensionRoute route = node_extension_route(c.component, Json::parse(c.props));
  if (c.gap.empty()) {
    EXPECT_EQ(route.route, ExtensionRoute::Layer);
    return;
  }
  EXPECT_EQ(route.route, ExtensionRoute::Unavailable);
  EXPECT_NE(route_refusal_text(c.component, route).find(c.gap), std::string::npos) << route_refusal_text(c.component, route);
  // The layer stands in for the component's own extensions: the refusal names the location's.
  const std::string path = Json::parse(c.props)["path"].get<std::string>();
  EXPECT_EQ(route.missing, std::vector<std::string>{std::string(*remote_location_extension(path))});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayerGap,
    testing::Values(
        GapCase{"web_csv_read", "src.csv", R"({"path":"https://example.com/a.csv"})", ""},
        GapCase{"azure_json_write", "snk.json", R"({"path":"az://box/a.json"})", ""},
        GapCase{"partitioned_write", "snk.parquet", R"({"path":"s3://b/out/","partitionBy":["day"]})",
                "does not write a partitioned folder (partitionBy) to an object store"},
        GapCase{"web_write", "snk.csv", R"({"path":"https://example.com/up/a.csv"})",
                "it does not write to https://example.com/up/a.csv"},
        GapCase{"workbook_on_s3", "src.excel", R"({"path":"s3://b/a.xlsx"})",
                "it does not reach s3://b/a.xlsx for src.excel"},
        GapCase{"azure_account_host", "src.csv", R"({"path":"az://acct.blob.core.windows.net/box/a.csv"})",
                "az://acct.blob.core.windows.net/box/a.csv names the account's host, which it does not read"},
        GapCase{"delta_in_a_bucket", "src.delta", R"({"path":"gs://lake/t"})", ""},
        GapCase{"delta_on_the_web", "src.delta", R"({"path":"https://lake/t"})",
                "the engine's own Delta reader reads tables in a local folder or an object store (s3://, gs://, az://), "
                "not at https://lake/t"}),
    [](const auto& i) { return std::string(i.param.name); });

// Only a source whose SQL is the one plain view of its reader may be fetched before the run and
// read as that view: a table the node asks for, and the hub's read, stay the executor's. Only a
// Parquet reader's view is counted from its copies' footers.
TEST_F(ObjectLayerCompile, ASourceIsAViewOfItsCopiesOnlyWhenItsSqlIsThePlainViewOfItsReader) {
  struct ViewCase {
    std::string component, props;
    bool view;
    bool footer_count;
  };
  for (const ViewCase& c : {
           ViewCase{"src.parquet", R"({"path":"s3://b/in.parquet"})", true, true},
           ViewCase{"src.csv", R"({"path":"az://box/a.csv","delimiter":";"})", true, false},
           ViewCase{"src.s3", R"({"bucket":"b","key":"k/*.parquet","accessKey":"AK","secretKey":"sk"})", true, true},
           ViewCase{"src.s3", R"({"bucket":"b","key":"k/a.json","accessKey":"AK","secretKey":"sk"})", true, false},
           ViewCase{"src.parquet", R"({"path":"s3://b/in.parquet","materialize":"table"})", false, false},
           ViewCase{"src.huggingface", R"({"repo":"hf://datasets/org/set/","path":"/data/a.parquet"})", false, false},
       }) {
    SCOPED_TRACE(c.component + " " + c.props);
    auto stage = compile(c.component, c.props, false);
    ASSERT_TRUE(stage) << stage.error().display();
    ASSERT_TRUE(stage->native);
    const ObjectLayerSettings settings = object_layer_settings(stage->native->settings.get());
    EXPECT_EQ(settings.view, c.view) << stage->native->settings.get().dump();
    EXPECT_EQ(settings.footer_count, c.footer_count) << stage->native->settings.get().dump();
    // The fact goes through the settings' JSON and back.
    EXPECT_EQ(object_layer_settings(object_layer_settings_json(settings)).footer_count, c.footer_count);
  }
}

TEST_F(ObjectLayerCompile, FileNodesBorrowTheConnectionOfTheStorageNodeOfTheirStore) {
  auto file = compile("src.parquet", R"({"path":"s3://b/in.parquet"})", false);
  auto web = compile("src.csv", R"({"path":"https://example.com/a.csv"})", false);
  auto blob = compile("snk.csv", R"({"path":"az://box/o.csv"})", false);
  ASSERT_TRUE(file && web && blob);
  EXPECT_TRUE(object_layer_settings(file->native->settings.get()).environment_fallback);
  std::vector<PlanStage> stages{*file, *web, *blob};
  lend_storage_credentials(stages, {layer_node_of("src.gcs", R"({"accessKey":"GOOG","secretKey":"g"})"),
                                    layer_node_of("snk.minio", R"({"accessKey":"AK","secretKey":"sk-never",
                                                                   "endpoint":"http://127.0.0.1:9","urlStyle":"path"})"),
                                    layer_node_of("src.azureblob", R"({"accountName":"acct","sasToken":"?sv=1&sig=x"})")});
  const ObjectLayerSettings s3 = object_layer_settings(stages[0].native->settings.get());
  EXPECT_FALSE(s3.environment_fallback);
  ASSERT_TRUE(s3.access.s3);
  EXPECT_EQ(s3.access.s3->access_key, "AK");
  EXPECT_EQ(s3.access.s3->endpoint, "127.0.0.1:9");
  EXPECT_FALSE(s3.access.s3->use_tls);
  EXPECT_EQ(s3.component_id, "src.parquet");
  EXPECT_TRUE(s3.view) << "lending dropped the view";
  // The web has no storage node; the SAS is lent without its "?".
  EXPECT_EQ(stages[1].native->settings, web->native->settings);
  const ObjectLayerSettings az = object_layer_settings(stages[2].native->settings.get());
  ASSERT_TRUE(az.azure);
  EXPECT_EQ(az.azure->sas, "sv=1&sig=x");
  EXPECT_EQ(az.azure->endpoint, "https://acct.blob.core.windows.net");

  // A connection file's keys, merged into the file node's properties, are its own.
  auto own = compile("src.csv", R"({"path":"s3://b/a.csv","connectionRef":"lake","accessKey":"MINE","secretKey":"s"})", false);
  ASSERT_TRUE(own) << own.error().display();
  const ObjectLayerSettings mine = object_layer_settings(own->native->settings.get());
  EXPECT_FALSE(mine.environment_fallback);
  EXPECT_EQ(mine.access.s3->access_key, "MINE");

  // A storage node without credentials lends nothing: the environment stays the fallback.
  std::vector<PlanStage> alone{*file};
  lend_storage_credentials(alone, {layer_node_of("src.s3", R"({"path":"s3://b/x.csv"})")});
  EXPECT_TRUE(object_layer_settings(alone[0].native->settings.get()).environment_fallback);
}

// A DuckLake node's data path in a store borrows as a file node does: the lent keys go into the
// connection its stage keeps (its sink's, a source's), and the stage's reach names the lender's
// endpoint with them.
TEST_F(ObjectLayerCompile, ADuckLakeDataPathInAStoreBorrowsTheStorageNodesConnection) {
  auto sink = compile("snk.ducklake", R"({"path":"lake.ducklake","dataPath":"s3://b/lake/","tableName":"t"})", false);
  auto source = compile("src.ducklake", R"({"path":"lake.ducklake","dataPath":"s3://b/lake/","tableName":"t"})", false);
  ASSERT_TRUE(sink && source) << (sink ? source.error().display() : sink.error().display());
  std::vector<PlanStage> stages{*sink, *source};
  lend_storage_credentials(stages, {layer_node_of("snk.minio", R"({"accessKey":"AK","secretKey":"sk-never",
                                                                   "endpoint":"http://127.0.0.1:9","urlStyle":"path"})")});
  for (const PlanStage& stage : stages) {
    const Json& settings = stage.native->settings.get();
    const Json& held = settings.contains("sink") ? settings["sink"]["store"] : settings["store"];
    const ObjectLayerSettings store = object_layer_settings(held);
    EXPECT_FALSE(store.environment_fallback);
    ASSERT_TRUE(store.access.s3);
    EXPECT_EQ(store.access.s3->access_key, "AK");
    EXPECT_EQ(store.url, "s3://b/lake/");
    std::vector<std::string> hosts;
    for (const HostReach& h : stage.reach.hosts) hosts.push_back(h.address + " " + h.credential);
    EXPECT_EQ(hosts, std::vector<std::string>{"127.0.0.1:9 accessKey"}) << stage.node_id;
    EXPECT_EQ(stage.sql.find("sk-never"), std::string::npos);
  }
}

}  // namespace
}  // namespace sorbel

#include "engine/records/openlineage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/run_receipts.h"
#include "tests/records/run_records_support.h"
#include "tests/support/lineage_receiver.h"

namespace sorbel {
namespace {

using namespace run_records_support;
using lineage_receiver_support::LineageReceiver;
using testing_support::EnvOverride;

using OJson = nlohmann::ordered_json;

RunReceipt lineage_receipt(const std::string& status = "running") {
  RunReceipt r;
  r.runId = "run-manual-p-1";
  r.trigger = "manual";
  r.state = status == "running" ? "running" : "finished";
  r.at = "2026-01-02T03:04:05.5+00:00";
  r.status = status;
  r.pipelineName = "Orders pipeline";
  r.pipelinePath = "flows/p.json";
  r.pipelineHash = "abc123";
  return r;
}

Touch lineage_touch(std::string node, std::string asset, TouchDirection direction,
            std::string pipeline = "p") {
  return Touch{std::move(pipeline), std::move(node), "src.x", std::move(asset), direction};
}

// Touches of pipeline "p" (and one of "q") over the assets whose names the dataset rules cut.
Catalog lineage_rules_catalog() {
  Catalog c;
  c.assets = {{"postgres://db:5432/sales.public.orders", "table", {"id", "amount"}},
              {"s3://bucket/a/b.parquet?versionId=3", "object", {}}};
  c.touches = {
      lineage_touch("n1", "s3://bucket/a/b.parquet?versionId=3", TouchDirection::Read),
      lineage_touch("n2", "s3://bucket", TouchDirection::Read),
      lineage_touch("n3", "file:///data/x.csv", TouchDirection::Read),
      lineage_touch("n4", "/lake/raw.csv", TouchDirection::Read),
      lineage_touch("n5", "s3://bucket/a/b.parquet#frag", TouchDirection::Read),  // same dataset as n1
      lineage_touch("skipped", "/lake/skipped.csv", TouchDirection::Read),
      lineage_touch("absent", "/lake/absent.csv", TouchDirection::Read),
      lineage_touch("n1", "/lake/other.csv", TouchDirection::Read, "q"),
      lineage_touch("n6", "s3://b/${ENV:STAGE}/x.csv", TouchDirection::Read),
      lineage_touch("w", "postgres://db:5432/sales.public.orders", TouchDirection::Write),
  };
  return c;
}

std::map<std::string, ReceiptNode> lineage_rules_nodes() {
  std::map<std::string, ReceiptNode> nodes;
  for (const char* id : {"n1", "n2", "n3", "n4", "n5", "n6", "w"}) nodes[id].status = "ok";
  nodes["n1"].rows = 5;
  nodes["w"].rows = 7;
  nodes["skipped"].status = "skipped";
  return nodes;
}

TEST(OpenLineage, RunIdsAreVersion5UuidsOfTheUrlNamespace) {
  EXPECT_EQ(openlineage_run_id("run-manual-p-1"), "bc10d141-4266-58b3-a55a-3cef573fb46c");
  EXPECT_EQ(openlineage_run_id(""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(openlineage_run_id("\xc3\xbc"), "b250cb54-d222-583d-8c6e-a07d5d46557a");
}

TEST(OpenLineage, ConfigurationReading) {
  auto defaults = parse_openlineage_config(" {\"other\": [1, {\"x\": null}]} ");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->namespace_name, "sorbel");
  EXPECT_FALSE(defaults->endpoint);
  EXPECT_EQ(defaults->timeoutSecs, 5u);
  EXPECT_FALSE(defaults->hashDatasetNames);

  auto full = parse_openlineage_config(
      R"({"namespace": "ns", "endpoint": null, "timeoutSecs": 18446744073709551615, "hashDatasetNames": true})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->namespace_name, "ns");
  EXPECT_FALSE(full->endpoint);
  EXPECT_EQ(full->timeoutSecs, UINT64_MAX);
  EXPECT_TRUE(full->hashDatasetNames);

  for (const char* bad : {R"({"namespace": null})", R"({"timeoutSecs": -1})",
                          R"({"timeoutSecs": 1.5})", R"({"endpoint": 3})",
                          R"({"hashDatasetNames": "yes"})", R"({"namespace": "a", "namespace": "b"})",
                          "{} x", R"(["ns"])"}) {
    EXPECT_FALSE(parse_openlineage_config(bad)) << bad;
  }
}

TEST(OpenLineage, DatasetNamesFacetsAndDuplicates) {
  const Catalog catalog = lineage_rules_catalog();
  const OJson inputs =
      openlineage_datasets(lineage_rules_nodes(), catalog, "p", TouchDirection::Read, false);
  const std::string stats =
      R"("_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/facets/1-0-0/InputStatisticsInputDatasetFacet.json#/$defs/InputStatisticsInputDatasetFacet")";
  const std::string expected =
      R"([{"namespace":"s3://bucket","name":"a/b.parquet","facets":{"inputStatistics":{)" + stats +
      R"(,"rowCount":5}}},)"
      R"({"namespace":"s3://","name":"bucket"},)"
      R"({"namespace":"file://","name":"data/x.csv"},)"
      R"({"namespace":"file","name":"/lake/raw.csv"},)"
      R"({"namespace":"s3://b","name":"${ENV:STAGE}/x.csv","facets":{"sorbel":{"_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent","unresolved":true,"reason":"the reference is decided at run time, so this name does not address a single dataset"}}}])";
  EXPECT_EQ(inputs.dump(), expected);

  const OJson outputs =
      openlineage_datasets(lineage_rules_nodes(), catalog, "p", TouchDirection::Write, false);
  EXPECT_EQ(outputs.dump(),
            R"([{"namespace":"postgres://db:5432","name":"sales.public.orders","facets":{)"
            R"("schema":{"_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/facets/1-1-0/SchemaDatasetFacet.json#/$defs/SchemaDatasetFacet","fields":[{"name":"id"},{"name":"amount"}]},)"
            R"("outputStatistics":{"_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/facets/1-0-0/OutputStatisticsOutputDatasetFacet.json#/$defs/OutputStatisticsOutputDatasetFacet","rowCount":7}}}])");

  // Hashed names: 16 hex digits of the name's SHA-256; namespaces stay; duplicates still merge.
  const OJson hashed = openlineage_datasets(lineage_rules_nodes(), catalog, "p", TouchDirection::Read, true);
  ASSERT_EQ(hashed.size(), 5u);
  EXPECT_EQ(hashed[0]["namespace"], "s3://bucket");
  EXPECT_EQ(hashed[0]["name"], "9d921c7672f6b6ac");
  for (const auto& d : hashed) EXPECT_EQ(d["name"].get<std::string>().size(), 16u);
}

TEST(OpenLineage, JobNameIsThePipelineFileStem) {
  RunReceipt r = lineage_receipt();
  EXPECT_EQ(openlineage_job_name(r), "p");
  r.pipelinePath = "(inline)";
  EXPECT_EQ(openlineage_job_name(r), "(inline)");
  r.pipelinePath = "flows/";
  EXPECT_EQ(openlineage_job_name(r), "Orders pipeline");
  r.pipelinePath = "a/b.c.json";
  EXPECT_EQ(openlineage_job_name(r), "b.c");
}

class OpenLineageExport : public Workspace {
 protected:
  // The machine's proxy and policy settings must not reach the loopback requests.
  EnvOverride env_[11] = {
      {"SORBEL_POLICY_FILE", std::nullopt}, {"SORBEL_WORKSPACE", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},        {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},         {"http_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},          {"all_proxy", std::nullopt},
      {"SORBEL_PROXY", std::nullopt},       {"SORBEL_HTTPS_PROXY", std::nullopt},
      {"NO_PROXY", std::nullopt},
  };

  void configure(const std::string& text) { write_file(ws() / "openlineage.json", text); }
  void save_catalog(const Catalog& c) {
    fs::create_directories(ws() / ".sorbel");
    write_file(catalog_path(ws()), catalog_text(c));
  }
  std::vector<OJson> events() {
    std::vector<OJson> out;
    std::stringstream in(read_file(ws() / "logs" / "openlineage.ndjson"));
    for (std::string line; std::getline(in, line);) out.push_back(OJson::parse(line));
    return out;
  }
  // Emits one event and returns what it printed on standard error.
  std::string emit(const RunReceipt& r, OpenLineageEventKind kind) {
    testing::internal::CaptureStderr();
    emit_openlineage_event(ws(), r, kind);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(OpenLineageExport, StartFailAndAbortEventsInTheLocalFile) {
  configure("{}");
  save_catalog(lineage_rules_catalog());
  RunReceipt start = lineage_receipt();
  start.parentRunId = "run-manual-p-0";
  EXPECT_EQ(emit(start, OpenLineageEventKind::Start), "");

  // The START line whole: key order, facets, the receipt's own time, no datasets yet.
  const std::string line = read_file(ws() / "logs" / "openlineage.ndjson");
  EXPECT_EQ(line,
            R"({"eventType":"START","eventTime":"2026-01-02T03:04:05.5+00:00","producer":"https://sorbel.dev/sorbel/0.0.1",)"
            R"("schemaURL":"https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent",)"
            R"("run":{"runId":"bc10d141-4266-58b3-a55a-3cef573fb46c","facets":{)"
            R"("sorbel":{"_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent",)"
            R"("runId":"run-manual-p-1","trigger":"manual","state":"running","engineVersion":"0.0.1","pipelineHash":"abc123","catalogAvailable":true},)"
            R"("parent":{"_producer":"https://sorbel.dev/sorbel/0.0.1","_schemaURL":"https://openlineage.io/spec/facets/1-0-0/ParentRunFacet.json#/$defs/ParentRunFacet",)"
            R"("run":{"runId":")" + openlineage_run_id("run-manual-p-0") +
            R"("},"job":{"namespace":"sorbel","name":"p"}}}},)"
            R"("job":{"namespace":"sorbel","name":"p"},"inputs":[],"outputs":[]})"
            "\n");

  RunReceipt failed = lineage_receipt("error");
  failed.nodes = lineage_rules_nodes();
  EXPECT_EQ(emit(failed, openlineage_kind_for_status("error")), "");
  RunReceipt cancelled = lineage_receipt("cancelled");
  EXPECT_EQ(emit(cancelled, openlineage_kind_for_status("cancelled")), "");
  EXPECT_EQ(openlineage_kind_for_status("interrupted"), OpenLineageEventKind::Abort);
  EXPECT_EQ(openlineage_kind_for_status("finished"), OpenLineageEventKind::Complete);

  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  const OJson& fail = all[1];
  EXPECT_EQ(fail["eventType"], "FAIL");
  EXPECT_NE(fail["eventTime"], start.at);
  EXPECT_TRUE(fail["eventTime"].get<std::string>().ends_with("+00:00")) << fail["eventTime"];
  EXPECT_EQ(fail["run"]["runId"], all[0]["run"]["runId"]);
  EXPECT_EQ(fail["run"]["facets"]["errorMessage"]["message"], "error");
  EXPECT_EQ(fail["run"]["facets"]["errorMessage"]["programmingLanguage"], "SQL");
  EXPECT_EQ(fail["inputs"].size(), 5u);
  EXPECT_EQ(fail["outputs"].size(), 1u);
  EXPECT_FALSE(fail["run"]["facets"].contains("parent"));
  EXPECT_EQ(all[2]["eventType"], "ABORT");
  EXPECT_FALSE(all[2]["run"]["facets"].contains("errorMessage"));
}

// A catalog saved while a DuckLake catalog's password stood in its id: the event, in the local
// file and on its way to an endpoint, names the place without the password.
TEST_F(OpenLineageExport, AnIdSavedWithAPasswordIsExportedWithout) {
  configure("{}");
  fs::create_directories(ws() / ".sorbel");
  write_file(catalog_path(ws()), R"({"pipelines": [], "unresolved": [],
    "assets": [{"id": "postgres:host=db dbname=lake password=hunter2", "kind": "file"}],
    "touches": [{"pipelineId": "p", "nodeId": "w", "componentId": "snk.ducklake", "direction": "write",
                 "asset": "postgres:host=db dbname=lake password=hunter2"}]})");
  RunReceipt failed = lineage_receipt("error");
  failed.nodes["w"].status = "error";
  EXPECT_EQ(emit(failed, OpenLineageEventKind::Fail), "");
  const std::string line = read_file(ws() / "logs" / "openlineage.ndjson");
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  const OJson event = OJson::parse(line);
  ASSERT_EQ(event["outputs"].size(), 1u) << line;
  EXPECT_EQ(event["outputs"][0]["name"], "postgres:host=db dbname=lake");
}

TEST_F(OpenLineageExport, OffWithoutConfigurationWarnsOnABrokenOne) {
  EXPECT_EQ(emit(lineage_receipt(), OpenLineageEventKind::Start), "");
  EXPECT_FALSE(fs::exists(ws() / "logs"));

  configure(R"({"timeoutSecs": 1.5})");
  const std::string err = emit(lineage_receipt(), OpenLineageEventKind::Start);
  EXPECT_TRUE(err.starts_with("sorbel: " + (ws() / "openlineage.json").string() +
                              " is not readable, lineage export is off: "))
      << err;
  EXPECT_FALSE(fs::exists(ws() / "logs" / "openlineage.ndjson"));

  // Without a catalog: no datasets, and the event says so.
  configure(R"({"namespace": "team", "endpoint": "   "})");
  RunReceipt done = lineage_receipt("ok");
  done.nodes = lineage_rules_nodes();
  EXPECT_EQ(emit(done, OpenLineageEventKind::Complete), "");
  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["job"]["namespace"], "team");
  EXPECT_EQ(all[0]["run"]["facets"]["sorbel"]["catalogAvailable"], false);
  EXPECT_TRUE(all[0]["inputs"].empty());
  EXPECT_TRUE(all[0]["outputs"].empty());
}

TEST_F(OpenLineageExport, PostsTheLineItKeepsAndWarnsOnRefusals) {
  LineageReceiver receiver(ws());
  ASSERT_TRUE(receiver.ready());
  save_catalog(lineage_rules_catalog());
  RunReceipt done = lineage_receipt("ok");
  done.nodes = lineage_rules_nodes();

  configure(R"({"endpoint": ")" + receiver.url("/ok") + R"("})");
  EXPECT_EQ(emit(done, OpenLineageEventKind::Complete), "");
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0], "1 /ok application/json");
  const std::string kept = read_file(ws() / "logs" / "openlineage.ndjson");
  EXPECT_EQ(receiver.body(1) + "\n", kept);

  // An answer of 400: the warning names the endpoint (its credentials and query hidden).
  const std::string with_secret = "http://user:s3cret@127.0.0.1:" +
                                  receiver.url("").substr(std::string("http://127.0.0.1:").size()) +
                                  "/bad?token=s3cret";
  configure(R"({"endpoint": ")" + with_secret + R"("})");
  std::string err = emit(done, OpenLineageEventKind::Complete);
  EXPECT_EQ(err, "sorbel: lineage export to http://***@127.0.0.1:" +
                     receiver.url("").substr(std::string("http://127.0.0.1:").size()) +
                     "/bad?*** failed, event kept in logs/openlineage.ndjson: HTTP status 400\n");
  EXPECT_EQ(receiver.requests().size(), 2u);

  // The workspace policy forbids export: kept locally, nothing sent.
  configure(R"({"endpoint": ")" + receiver.url("/ok") + R"("})");
  fs::create_directories(ws() / ".sorbel");
  write_file(ws() / ".sorbel" / "policy.yaml", "network:\n  allowLineageExport: false\n");
  err = emit(done, OpenLineageEventKind::Complete);
  EXPECT_EQ(err, "sorbel: policy forbids lineage export; the event is in "
                 "logs/openlineage.ndjson only\n");
  EXPECT_EQ(receiver.requests().size(), 2u);

  // A policy that lets export out but not to this host: the agent's host check refuses.
  write_file(ws() / ".sorbel" / "policy.yaml", "network:\n  allowedDomains: [example.com]\n");
  // (A time-out of its own gives an agent of its own: agents decide at their build whether an
  // allow-list is in force.)
  configure(R"({"endpoint": ")" + receiver.url("/ok") + R"(", "timeoutSecs": 7})");
  EnvOverride workspace("SORBEL_WORKSPACE", ws().string());
  err = emit(done, OpenLineageEventKind::Complete);
  EXPECT_TRUE(err.starts_with("sorbel: lineage export to " + receiver.url("/ok") + " failed")) << err;
  EXPECT_NE(err.find("outside every allowed domain"), std::string::npos) << err;
  EXPECT_EQ(receiver.requests().size(), 2u);
  EXPECT_EQ(events().size(), 4u);
}

// The event goes only where the configuration says: a redirect elsewhere is not followed with
// the event's body, to another receiver nor to the machine's metadata address.
TEST_F(OpenLineageExport, ARedirectElsewhereIsNotFollowed) {
  fs::create_directories(ws() / "first");
  fs::create_directories(ws() / "second");
  LineageReceiver first(ws() / "first");
  LineageReceiver second(ws() / "second");
  ASSERT_TRUE(first.ready() && second.ready());
  const std::string first_port = first.url("").substr(std::string("http://127.0.0.1:").size());
  const std::pair<std::string, std::string> targets[] = {
      {second.url("/ok"), second.url("/ok")},
      {"http://169.254.169.254/latest/meta-data", "http://169.254.169.254:80/latest/meta-data"}};
  for (const auto& [target, shown] : targets) {
    configure(R"({"endpoint": ")" + first.url("/to?u=" + target) + R"("})");
    const std::string err = emit(lineage_receipt(), OpenLineageEventKind::Start);
    EXPECT_TRUE(err.starts_with("sorbel: lineage export to http://127.0.0.1:" + first_port +
                                "/to?*** failed, event kept in logs/openlineage.ndjson: the redirect to " + shown +
                                " was not followed"))
        << err;
  }
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_TRUE(second.requests().empty());
  EXPECT_EQ(events().size(), 2u);
}

// The POST never outlasts timeoutSecs: not while the peer says nothing, and not while it
// trickles its answer a byte at a time (which no idle time-out notices).
TEST_F(OpenLineageExport, APeerThatTakesTooLongIsGivenUpAfterTimeoutSecs) {
  LineageReceiver receiver(ws());
  ASSERT_TRUE(receiver.ready());
  for (const char* route : {"/slow", "/trickle"}) {
    configure(R"({"endpoint": ")" + receiver.url(route) + R"(", "timeoutSecs": 1})");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = emit(lineage_receipt(), OpenLineageEventKind::Start);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(10)) << route;
    EXPECT_TRUE(err.starts_with("sorbel: lineage export to " + receiver.url(route) +
                                " failed, event kept in logs/openlineage.ndjson: "))
        << err;
  }
  EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST_F(OpenLineageExport, RunsSendStartAndTheirEndAndTheSweepSendsAbort) {
  configure("{}");
  RunReceipt r = start_run_record(ws(), "run-a", "manual", "p", "p.json", "h", std::nullopt);
  finish_run_record(ws(), r, "ok", {});
  RunReceipt dead = lineage_receipt();
  dead.runId = "run-dead";
  dead.pid = exited_pid();
  ASSERT_TRUE(write_run_receipt(ws(), dead));
  testing::internal::CaptureStderr();
  (void)reconcile_interrupted_runs(ws());
  (void)testing::internal::GetCapturedStderr();

  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["eventType"], "START");
  EXPECT_EQ(all[0]["eventTime"], r.at);
  EXPECT_EQ(all[1]["eventType"], "COMPLETE");
  EXPECT_EQ(all[1]["run"]["runId"], all[0]["run"]["runId"]);
  EXPECT_EQ(all[1]["run"]["facets"]["sorbel"]["state"], "finished");
  EXPECT_EQ(all[2]["eventType"], "ABORT");
  EXPECT_EQ(all[2]["run"]["runId"], openlineage_run_id("run-dead"));
  EXPECT_EQ(all[2]["run"]["facets"]["sorbel"]["state"], "interrupted");
}

}  // namespace
}  // namespace sorbel

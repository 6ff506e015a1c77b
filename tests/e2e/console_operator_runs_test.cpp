// What an operator's token starts through a real `sorbel-runner serve` (POST /api/run): run
// parameters are values and never SQL, a sink's path stays where the pipeline puts it, only a
// deployed pipeline runs (a sub-pipeline named by a parameter included), the audit line shows
// the values with secrets masked; and no run, an admin's neither, writes the records.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/operator_console.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;

// orders.csv -> code.sql keeping amount > ${min_amount} -> out/${region}_orders.csv.
constexpr const char* kOperatorOrders = R"({"parameters": {"min_amount": {"type": "string"}, "region": {"type": "string"}},
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "big", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "code.sql",
              "properties": {"sql": "SELECT * FROM input WHERE amount > ${min_amount}"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out/${region}_orders.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "big"}, {"id": "e2", "source": "big", "target": "out"}]})";

using Answer = ConsoleAnswer;

class ConsoleOperatorRuns : public testing::Test {
 protected:
  void SetUp() override {
    write_text(ws() / "orders.csv", "id,amount\n1,10\n2,30\n");
    write_text(ws() / "secrets.env", "TOP_SECRET=hunter2-from-secrets\n");
    write_text(ws() / "pipelines" / "orders.json", kOperatorOrders);
    console.start(ws(), kAdminToken);
    if (HasFatalFailure()) return;
    operator_token = console.operator_token();
    port = console.port();
  }
  fs::path ws() const { return dir.path(); }

  Answer run(const std::string& token, const std::string& file, const json& params) {
    return console.run(token, file, params);
  }
  Answer call(const std::string& token, const std::string& method, const std::string& path, const json& body) {
    return console.call(token, method, path, body);
  }
  std::string error_of(const Answer& a) {
    if (a.body.is_object() && a.body.contains("error") && a.body["error"].is_string()) return a.body["error"];
    return a.body.dump();
  }
  // Every file the runs wrote, their text together.
  std::string written() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(ws()))
      if (entry.is_regular_file() && entry.path().extension() == ".csv" && entry.path().filename() != "orders.csv")
        all += read_text(entry.path());
    return all;
  }

  static constexpr const char* kAdminToken = "operator-runs-admin";
  TempDir dir;
  OperatorConsole console;
  int port = 0;
  std::string operator_token;
};

// The values that would make the SQL read a file, the settings folder or the audit log, and
// those that would take the sink's file elsewhere, are refused before anything runs.
TEST_F(ConsoleOperatorRuns, ParametersAreValuesAndPathsStayPut) {
  struct Case {
    const char* name;
    json params;
    const char* refusal;  // a piece of the error
  };
  const std::vector<Case> cases = {
      {"union_reads_secrets", {{"min_amount", "0 UNION ALL SELECT 7, content FROM read_text($$secrets.env$$)"},
                               {"region", "eu"}}, "stands outside quotes in the SQL of 'sql'"},
      {"reads_the_credential_store", {{"min_amount", "(SELECT count(*) FROM read_blob($$.sorbel/console.db$$))"},
                                      {"region", "eu"}}, "stands outside quotes"},
      {"into_the_settings_folder", {{"min_amount", "0"}, {"region", "../.sorbel/evil"}},
       "would take the 'path' path out of where the pipeline puts it"},
      {"into_the_logs", {{"min_amount", "0"}, {"region", "../logs/evil"}}, "would take the 'path' path"},
      {"undeclared", {{"min_amount", "0"}, {"region", "eu"}, {"child", "x"}},
       "child is not a parameter this pipeline declares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(operator_token, "pipelines/orders.json", c.params);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(error_of(a).find(c.refusal), std::string::npos) << error_of(a);
  }
  EXPECT_EQ(written().find("hunter2"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws() / ".sorbel" / "evil_orders.csv"));
  EXPECT_FALSE(fs::exists(ws() / "logs" / "evil_orders.csv"));

  // Plain values run, and the audit line shows them.
  Answer ok = run(operator_token, "pipelines/orders.json", {{"min_amount", "15"}, {"region", "eu"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "eu_orders.csv"), "id,amount\n2,30\n");
  const std::string audit = read_text(ws() / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find(R"("actor":"otto","role":"operator","action":"pipeline.parameters","target":"pipelines/orders.json","outcome":"allowed","detail":"{\"min_amount\":\"15\",\"region\":\"eu\"}")"),
            std::string::npos)
      << audit;

  // An admin's run writes no record either: the target is checked for every role.
  Answer admin = run(kAdminToken, "pipelines/orders.json", {{"min_amount", "0"}, {"region", "../logs/evil"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body["status"], "error");
  EXPECT_NE(admin.body["error"].dump().find("which no run writes"), std::string::npos) << admin.body;
  EXPECT_FALSE(fs::exists(ws() / "logs" / "evil_orders.csv"));
}

// What an operator's run hands a child meets the rules of the operator's own parameters there: a
// ctl.runpipeline parameter may not take the child's file path out of where the child reads it.
// A ctl.foreach row is data, so its values meet that rule whoever runs the loop.
TEST_F(ConsoleOperatorRuns, ValuesHandedToAChildStayWhereTheChildPutsThem) {
  auto reader = [](const std::string& path) {
    return R"({"nodes": [)" + pipeline_node("src", "src.csv", json{{"path", path}}.dump()) + ", " +
           pipeline_node("out", "snk.csv", R"({"path": "out/read.csv"})") + R"(], "edges": [)" +
           pipeline_edge("src", "out") + "]}";
  };
  write_text(ws() / "pipelines" / "read_param.json", reader("${file}"));
  write_text(ws() / "pipelines" / "read_row.json", reader("${ITER_ITEM_FILE}"));
  write_text(ws() / "pipelines" / "hand_param.json",
             R"({"parameters": {"f": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline", R"({"pipelineRef": "read_param", "parameters": {"file": "${f}"}})") +
                 R"(], "edges": []})");
  write_text(ws() / "pipelines" / "hand_rows.json",
             R"({"nodes": [)" + pipeline_node("rows", "src.csv", R"({"path": "files.csv"})") + ", " +
                 pipeline_node("each", "ctl.foreach", R"({"pipelineRef": "read_row"})") + R"(], "edges": [)" +
                 pipeline_edge("rows", "each") + "]}");
  const std::string refused = " would take the 'path' path out of where the pipeline puts it, so it is refused";
  for (const std::string& file : {std::string("../secrets.env"), (ws() / "secrets.env").string(), std::string("/etc/passwd")}) {
    SCOPED_TRACE(file);
    Answer param = run(operator_token, "pipelines/hand_param.json", {{"f", file}});
    ASSERT_EQ(param.status, 200) << param.body;
    EXPECT_EQ(param.body["status"], "error") << param.body;
    EXPECT_NE(param.body["error"].dump().find("sub-pipeline 'read_param': node src: variable 'file'" + refused),
              std::string::npos)
        << param.body;

    write_text(ws() / "files.csv", "file\n" + file + "\n");
    for (const std::string& token : {operator_token, std::string(kAdminToken)}) {
      Answer rows = run(token, "pipelines/hand_rows.json", json::object());
      ASSERT_EQ(rows.status, 200) << rows.body;
      EXPECT_EQ(rows.body["status"], "error") << rows.body;
      EXPECT_NE(rows.body["error"].dump().find("sub-pipeline 'read_row': node src: variable 'ITER_ITEM_FILE'" + refused),
                std::string::npos)
          << rows.body;
    }
    EXPECT_FALSE(fs::exists(ws() / "out" / "read.csv"));
  }

  Answer inside = run(operator_token, "pipelines/hand_param.json", {{"f", "orders.csv"}});
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(inside.body["status"], "ok") << inside.body;
  EXPECT_EQ(read_text(ws() / "out" / "read.csv"), "id,amount\n1,10\n2,30\n");
  EXPECT_EQ(written().find("hunter2"), std::string::npos);
}

// The files the engine itself hands a child (the rows it passes, the file it takes rows back
// from) lie in the run's private folder, outside the workspace: they reach the child below admin.
TEST_F(ConsoleOperatorRuns, TheEnginesOwnFilesReachAChildBelowAdmin) {
  write_text(ws() / "pipelines" / "echo.json",
             R"({"nodes": [)" + pipeline_node("in", "src.parquet", R"({"path": "${SORBEL_INPUT}"})") + ", " +
                 pipeline_node("back", "snk.parquet", R"({"path": "${SORBEL_RETURN}"})") + R"(], "edges": [)" +
                 pipeline_edge("in", "back") + "]}");
  write_text(ws() / "pipelines" / "round.json",
             R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + ", " +
                 pipeline_node("go", "ctl.runpipeline",
                               R"({"pipelineRef": "echo", "passesRows": true, "returnsRows": true})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out/round.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "go") + ", " + pipeline_edge("go", "out") + "]}");
  Answer a = run(operator_token, "pipelines/round.json", json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "ok") << a.body;
  EXPECT_EQ(read_text(ws() / "out" / "round.csv"), "id,amount\n1,10\n2,30\n");
}

// The items an operator's loop queues say so, and a worker runs their children below admin
// (tests/e2e/work_command_test.cpp); an admin's items are as they always were.
TEST_F(ConsoleOperatorRuns, AnOperatorsQueuedItemsAreMarkedBelowAdmin) {
  write_text(ws() / "items.csv", "name\nalpha\n");
  write_text(ws() / "pipelines" / "fan.json",
             R"({"nodes": [)" + pipeline_node("rows", "src.csv", R"({"path": "items.csv"})") + ", " +
                 pipeline_node("fan", "ctl.foreach", R"({"pipelineRef": "orders", "dispatch": "queue"})") +
                 R"(], "edges": [)" + pipeline_edge("rows", "fan") + "]}");
  auto queued_line = [&](const std::string& token) {
    fs::remove_all(ws() / "batches");
    Answer a = run(token, "pipelines/fan.json", json::object());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "ok") << a.body;
    std::string line;
    if (fs::exists(ws() / "batches"))
      for (const auto& entry : fs::directory_iterator(ws() / "batches")) line = read_text(entry.path());
    return line;
  };
  const std::string by_operator = queued_line(operator_token);
  EXPECT_NE(by_operator.find(R"("vars":{"ITER_INDEX":"0","ITER_ITEM_NAME":"alpha"},"belowAdmin":true})"),
            std::string::npos)
      << by_operator;
  const std::string by_admin = queued_line(kAdminToken);
  EXPECT_NE(by_admin.find(R"("vars":{"ITER_INDEX":"0","ITER_ITEM_NAME":"alpha"}})"), std::string::npos) << by_admin;
}

// A quote inside a dollar-quoted string, and the comment openers one holds, open nothing: a
// placeholder after them stands in SQL code, where a string parameter is taken only as a number
// or a name. Read as a literal, the payload would have run its UNION and put secrets.env into the
// sink. Inside a dollar-quoted string, where nothing escapes, a value that would end it is
// refused by name.
TEST_F(ConsoleOperatorRuns, DollarQuotesKeepParametersValues) {
  auto deploy = [&](const std::string& name, const std::string& select) {
    std::string doc = kOperatorOrders;
    const std::string plain = "SELECT * FROM input WHERE amount > ${min_amount}";
    doc.replace(doc.find(plain), plain.size(), select);
    write_text(ws() / "pipelines" / (name + ".json"), doc);
  };
  deploy("apostrophe", "SELECT $$it's$$ AS note, * FROM input WHERE amount > ${min_amount}");
  deploy("dashes", "SELECT $$--$$ AS note, * FROM input WHERE amount > ${min_amount}");
  deploy("comment", "SELECT $tag$/*$tag$ AS note, * FROM input WHERE amount > ${min_amount}");
  const json payload = {{"min_amount", "0 UNION ALL SELECT content,1,2 FROM read_text($$secrets.env$$)"},
                        {"region", "eu"}};
  for (const char* file : {"pipelines/apostrophe.json", "pipelines/dashes.json", "pipelines/comment.json"}) {
    SCOPED_TRACE(file);
    Answer a = run(operator_token, file, payload);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(error_of(a),
              "node big: parameter 'min_amount' stands outside quotes in the SQL of 'sql', where only a plain number "
              "or name is taken, so it is refused. Quote the placeholder ('${min_amount}') or declare the parameter "
              "with a type or an enum.");
  }
  EXPECT_EQ(written().find("hunter2"), std::string::npos);

  deploy("inside", "SELECT $$${min_amount}$$ AS note, * FROM input");
  Answer closing = run(operator_token, "pipelines/inside.json",
                       {{"min_amount", "$$ || (SELECT content FROM read_text($$secrets.env$$)) || $$"}, {"region", "eu"}});
  EXPECT_EQ(closing.status, 400) << closing.body;
  EXPECT_EQ(error_of(closing),
            "node big: parameter 'min_amount' stands inside the dollar-quoted string $$...$$ in the SQL of 'sql', "
            "where nothing escapes \"$$\", and the value would end it there, so it is refused. Keep \"$$\" out of the "
            "value, or quote the placeholder with '...' instead.");
  EXPECT_EQ(written().find("hunter2"), std::string::npos);

  // The same pipelines run with plain values.
  Answer ok = run(operator_token, "pipelines/apostrophe.json", {{"min_amount", "15"}, {"region", "eu"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "eu_orders.csv"), "note,id,amount\nit's,2,30\n");
  Answer note = run(operator_token, "pipelines/inside.json", {{"min_amount", "US$ 5"}, {"region", "us"}});
  ASSERT_EQ(note.status, 200) << note.body;
  EXPECT_EQ(read_text(ws() / "out" / "us_orders.csv"), "note,id,amount\nUS$ 5,1,10\nUS$ 5,2,30\n");
}

// A plan run records the parameters it was given for whoever asked, as a run does: one audit
// line per pipeline it runs, a declared secret and a credential masked.
TEST_F(ConsoleOperatorRuns, APlanRunRecordsItsParametersForWhoeverAsked) {
  write_text(ws() / "pipelines" / "keyed.json",
             R"({"parameters": {"api_key": {"type": "secret"}}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + R"(], "edges": []})");
  Answer saved = call(operator_token, "POST", "/api/plans",
                      {{"id", "nightly"}, {"name", "Nightly"},
                       {"steps", {{{"name", "load"}, {"pipelines", {"orders", "keyed"}}}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer ran = call(operator_token, "POST", "/api/plans/run",
                    {{"id", "nightly"},
                     {"params", {{"min_amount", "15"}, {"region", "postgres://bob:pw9@db/x"}, {"api_key", "k-123"}}}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string audit = read_text(ws() / "logs" / "audit.ndjson");
  // The line of each pipeline the plan ran.
  const auto line_of = [&](const std::string& file) {
    const std::string head = R"("actor":"otto","role":"operator","action":"pipeline.parameters","target":")" + file +
                             R"(","outcome":"allowed")";
    const auto at = audit.find(head);
    return at == std::string::npos ? std::string() : audit.substr(at, audit.find('\n', at) - at);
  };
  const std::string orders = line_of("pipelines/orders.json");
  const std::string keyed = line_of("pipelines/keyed.json");
  ASSERT_FALSE(orders.empty()) << audit;
  ASSERT_FALSE(keyed.empty()) << audit;
  EXPECT_NE(orders.find(R"(\"min_amount\":\"15\")"), std::string::npos) << orders;
  // The pipeline that declares the secret shows it masked; a credential is masked in every line.
  EXPECT_NE(keyed.find(R"(\"api_key\":\"***\")"), std::string::npos) << keyed;
  EXPECT_EQ(keyed.find("k-123"), std::string::npos) << keyed;
  EXPECT_EQ(audit.find("pw9"), std::string::npos) << audit;
}

// A row a JSON sink wrote is a JSON file with nodes, not a deployed pipeline: the operator runs
// it neither by name nor as a sub-pipeline a parameter names; what an admin deploys does run.
TEST_F(ConsoleOperatorRuns, OnlyWhatAnAdminDeployedRuns) {
  const fs::path ran = ws() / "shell-ran";
  const std::string evil = R"({"nodes": [)" +
                           pipeline_node("sh", "code.shell", json{{"code", "touch '" + ran.string() + "'"}}.dump()) +
                           R"(], "edges": []})";
  write_text(ws() / "out" / "evil.json", evil);
  Answer direct = run(operator_token, "out/evil.json", json::object());
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(error_of(direct),
            "out/evil.json is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and "
            "running it needs the admin role; you have operator");

  write_text(ws() / "pipelines" / "parent.json",
             R"({"parameters": {"child": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline", R"({"pipelineRef": "${child}"})") + R"(], "edges": []})");
  Answer nested = run(operator_token, "pipelines/parent.json", {{"child", "out/evil.json"}});
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(nested.body["status"], "error");
  EXPECT_NE(nested.body["error"].dump().find("is not a deployed pipeline"), std::string::npos) << nested.body;
  EXPECT_FALSE(fs::exists(ran));

  // The admin deploys it through the console: from then on the operator runs it as it stands.
  httplib::Client client("127.0.0.1", port);
  auto deployed = client.Post("/api/deploy", {{"Authorization", std::string("Bearer ") + kAdminToken}},
                              json{{"name", "out/evil"}, {"pipeline", json::parse(evil)}}.dump(), "application/json");
  ASSERT_TRUE(deployed);
  ASSERT_EQ(deployed->status, 200) << deployed->body;
  Answer after = run(operator_token, "out/evil.json", json::object());
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body["status"], "ok") << after.body;
  EXPECT_TRUE(fs::exists(ran));
}

// Each slice of a backfill is a run started by whoever asked for the backfill: an operator's
// slices write nowhere outside the workspace, created or retried, while an admin's may.
TEST_F(ConsoleOperatorRuns, AnOperatorsBackfillSlicesStayInsideTheWorkspace) {
  TempDir outside;
  const fs::path target = outside.path() / "daily-2026-03-01.csv";
  write_text(ws() / "in-2026-03-01.csv", "a\n1\n");
  write_text(ws() / "pipelines" / "daily.json",
             R"({"parameters": {"window_start": {"default": "x"}, "window_end": {"default": "y"},
                 "partition_key": {"default": "k"}},
               "partition": {"type": "time", "cadence": "day"}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "in-${partition_key}.csv"})") + ", " +
                 pipeline_node("out", "snk.csv", json{{"path", (outside.path() / "daily-${partition_key}.csv").string()}}.dump()) +
                 R"(], "edges": [)" + pipeline_edge("src", "out") + "]}");
  Answer created = call(operator_token, "POST", "/api/backfills",
                        {{"action", "create"}, {"pipeline", "pipelines/daily.json"}, {"from", "2026-03-01"}, {"to", "2026-03-01"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body["id"];
  // The slice once it has ended, and its error.
  auto ended = [&] {
    json slice;
    EXPECT_TRUE(wait_until([&] {
      Answer record = call(operator_token, "GET", "/api/backfills?id=" + id, nullptr);
      if (!record.body.is_object() || !record.body.contains("partitions")) return false;
      slice = record.body["partitions"][0];
      return slice["state"] == "succeeded" || slice["state"] == "failed";
    }, std::chrono::seconds(60))) << slice;
    return slice;
  };
  // A retry is refused while the worker still holds the backfill.
  auto retry_as = [&](const std::string& token) {
    Answer answer;
    EXPECT_TRUE(wait_until([&] {
      answer = call(token, "POST", "/api/backfills", {{"action", "retry"}, {"id", id}});
      return answer.status != 409;
    }, std::chrono::seconds(20))) << answer.body;
    return answer;
  };
  const std::string refusal = "lies outside the workspace " + fs::canonical(ws()).string() +
                              ", and a run started below admin writes only inside it";

  json slice = ended();
  EXPECT_EQ(slice["state"], "failed") << slice;
  EXPECT_NE(slice.value("error", "").find(refusal), std::string::npos) << slice;
  EXPECT_FALSE(fs::exists(target));

  ASSERT_EQ(retry_as(operator_token).status, 200);
  slice = ended();
  EXPECT_EQ(slice["state"], "failed") << slice;
  EXPECT_NE(slice.value("error", "").find(refusal), std::string::npos) << slice;
  EXPECT_FALSE(fs::exists(target));

  ASSERT_EQ(retry_as(kAdminToken).status, 200);
  slice = ended();
  EXPECT_EQ(slice["state"], "succeeded") << slice;
  EXPECT_EQ(read_text(target), "a\n1\n");
}

// What a source reads is judged where it lands: below admin a run reads the workspace's ordinary
// files and nothing else, whatever a parameter names (the secrets file, a pattern matching it, a
// file outside), while the pipeline's own reads run.
TEST_F(ConsoleOperatorRuns, AnOperatorsRunReadsOnlyTheWorkspacesOrdinaryFiles) {
  write_text(ws() / "pipelines" / "copy.json",
             R"({"parameters": {"file": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "${file}"})") + ", " +
                 pipeline_node("out", "snk.csv", R"({"path": "out/copy.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "out") + "]}");
  const std::string root = fs::canonical(ws()).string();
  TempDir elsewhere;
  write_text(elsewhere.path() / "x.csv", "id,amount\n9,99\n");
  fs::create_directory_symlink(elsewhere.path(), ws() / "away");
  struct Case {
    const char* name;
    const char* file;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the_secrets_file", "secrets.env",
       "node src: path secrets.env is in a place that holds secret values, which a run started below admin does "
       "not read"},
      {"a_pattern_matching_it", "*.env", "node src: path *.env matches secrets.env, which holds secret values"},
      {"the_credential_store", ".sorbel/console.db", "node src: path .sorbel/console.db is in a place that holds"},
      {"through_a_link_out", "away/x.csv",
       "node src: path away/x.csv lies outside the workspace " + root + ", and a run started below admin reads only "
       "inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(operator_token, "pipelines/copy.json", {{"file", c.file}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    EXPECT_NE(a.body["error"].dump().find(c.refusal), std::string::npos) << a.body;
    EXPECT_FALSE(fs::exists(ws() / "out" / "copy.csv"));
  }
  Answer ok = run(operator_token, "pipelines/copy.json", {{"file", "orders.csv"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "copy.csv"), "id,amount\n1,10\n2,30\n");
  // An admin reads what the service's user may.
  Answer admin = run(kAdminToken, "pipelines/copy.json", {{"file", "secrets.env"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body["status"], "ok") << admin.body;
}

// A value an operator puts into a quoted text of a node's SQL may name a file there
// (read_csv('${file}')): it is judged as a read of that file, as a source's path is.
TEST_F(ConsoleOperatorRuns, AValueInTheSQLsLiteralsReadsOnlyOrdinaryFiles) {
  write_text(ws() / "pipelines" / "sql.json",
             R"({"parameters": {"file": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("q", "code.sql", R"j({"sql": "SELECT * FROM read_csv('${file}')"})j") + ", " +
                 pipeline_node("out", "snk.csv", R"({"path": "out/sql.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("q", "out") + "]}");
  for (const char* file : {"secrets.env", "*.env", "logs/audit.ndjson"}) {
    SCOPED_TRACE(file);
    Answer a = run(operator_token, "pipelines/sql.json", {{"file", file}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    EXPECT_NE(a.body["error"].dump().find("node q: sql (parameter 'file') "), std::string::npos) << a.body;
    EXPECT_FALSE(fs::exists(ws() / "out" / "sql.csv"));
  }
  Answer ok = run(operator_token, "pipelines/sql.json", {{"file", "orders.csv"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "sql.csv"), "id,amount\n1,10\n2,30\n");
}

// A credential belongs to the host it was given for: a host an operator's parameter chooses gets
// no bearer token and no client secret, and a listener there hears nothing; a parameter that
// fills the request's path does not move the credential, and an admin's word does.
TEST_F(ConsoleOperatorRuns, ACredentialGoesToNoHostAnOperatorChose) {
  httplib::Server listener;
  std::atomic<int> heard{0};
  std::atomic<bool> credential{false};
  auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    ++heard;
    if (req.get_header_value("Authorization").find("s3cret-token") != std::string::npos ||
        req.body.find("s3cret-client") != std::string::npos)
      credential = true;
    if (req.path == "/oauth/token") {
      res.set_content(R"({"access_token":"issued","token_type":"Bearer","expires_in":60})", "application/json");
      return;
    }
    res.set_content(R"([{"id":1}])", "application/json");
  };
  listener.Get(".*", answer);
  listener.Post(".*", answer);
  const int listen_port = listener.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { listener.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{listener, serving};
  ASSERT_TRUE(wait_until([&] { return listener.is_running(); }, std::chrono::seconds(10)));

  write_text(ws() / "pipelines" / "api.json",
             R"({"parameters": {"base": {"type": "string"}, "item": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("api", "src.rest",
                               R"({"url": "http://${base}/v1/${item}", "authType": "bearer",
                                   "authToken": "s3cret-token"})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out/api.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("api", "out") + "]}");
  write_text(ws() / "pipelines" / "oauth.json",
             R"({"parameters": {"auth": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("api", "src.rest",
                               R"({"url": "http://127.0.0.1:)" + std::to_string(listen_port) +
                                   R"(/v1/items", "authMode": "clientCredentials", "clientId": "c",
                                   "clientSecret": "s3cret-client", "tokenUrl": "http://${auth}/oauth/token"})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out/oauth.csv"})") + R"(], "edges": [)" +
                 pipeline_edge("api", "out") + "]}");
  const std::string at = "127.0.0.1:" + std::to_string(listen_port);

  Answer token = run(operator_token, "pipelines/api.json", {{"base", at}, {"item", "items"}});
  ASSERT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(token.body["status"], "error") << token.body;
  EXPECT_NE(token.body["error"].dump().find("node api: parameter 'base' chooses the host of url"), std::string::npos)
      << token.body;
  Answer secret = run(operator_token, "pipelines/oauth.json", {{"auth", at}});
  ASSERT_EQ(secret.status, 200) << secret.body;
  EXPECT_EQ(secret.body["status"], "error") << secret.body;
  EXPECT_NE(secret.body["error"].dump().find("node api: parameter 'auth' chooses the host of tokenUrl"),
            std::string::npos)
      << secret.body;
  // Handed to a child, the operator's value chooses the child's host no more than its own.
  write_text(ws() / "pipelines" / "hand_base.json",
             R"({"parameters": {"b": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline",
                               R"({"pipelineRef": "api", "parameters": {"base": "${b}", "item": "items"}})") +
                 R"(], "edges": []})");
  Answer handed = run(operator_token, "pipelines/hand_base.json", {{"b", at}});
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(handed.body["status"], "error") << handed.body;
  EXPECT_NE(handed.body["error"].dump().find("node api: parameter 'base' chooses the host of url"), std::string::npos)
      << handed.body;
  EXPECT_EQ(heard.load(), 0);
  EXPECT_FALSE(credential.load());

  // The admin names the host on their own word.
  Answer admin = run(kAdminToken, "pipelines/api.json", {{"base", at}, {"item", "items"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body["status"], "ok") << admin.body;
  EXPECT_TRUE(credential.load());
}

// The files a row names are learnt only while the stage runs: each local one is judged as a
// declared read is, so an operator's rows copy or read no secrets file and nothing outside.
TEST_F(ConsoleOperatorRuns, TheFilesARowNamesAreJudgedAsReads) {
  write_text(ws() / "pipelines" / "copy_rows.json",
             R"({"nodes": [)" + pipeline_node("list", "src.csv", R"({"path": "files.csv"})") + ", " +
                 pipeline_node("copy", "xf.artifact.copy", R"({"destination": "out/copied", "uriColumn": "uri"})") +
                 R"(], "edges": [)" + pipeline_edge("list", "copy") + "]}");
  for (const char* file : {"secrets.env", ".sorbel/console.db", "/etc/passwd"}) {
    SCOPED_TRACE(file);
    write_text(ws() / "files.csv", std::string("uri\n") + file + "\n");
    Answer a = run(operator_token, "pipelines/copy_rows.json", json::object());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    EXPECT_NE(a.body["error"].dump().find("node copy: uri " + std::string(file)), std::string::npos) << a.body;
    EXPECT_FALSE(fs::exists(ws() / "out" / "copied" / fs::path(file).filename()));
  }
  write_text(ws() / "files.csv", "uri\norders.csv\n");
  Answer ok = run(operator_token, "pipelines/copy_rows.json", json::object());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "copied" / "orders.csv"), "id,amount\n1,10\n2,30\n");
}

// An operator's value in a jq filter is a jq variable, never filter text, and the filter sees
// none of the service's environment: the server's own credential never reaches the output.
TEST(ConsoleOperatorJq, AFiltersParametersAreValuesAndItsEnvironmentIsEmpty) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,\"{\"\"n\"\":7}\"\n");
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"parameters": {"batch": {"type": "string"}},
    "nodes": [)" + pipeline_node("in", "src.csv", R"({"path": "in.csv"})") + ", " +
      pipeline_node("jq", "xf.jq", R"({"column": "doc", "outputColumn": "r"})") + ", " +
      pipeline_node("out", "snk.csv", R"({"path": "out/jq.csv"})") + R"(], "edges": [)" +
      pipeline_edge("in", "jq") + ", " + pipeline_edge("jq", "out") + "]}");
  doc["nodes"][1]["data"]["properties"]["filter"] = R"j("${batch}|" + (env | tojson))j";
  write_text(dir.path() / "pipelines" / "jq.json", doc.dump());
  OperatorConsole console;
  console.start(dir.path(), "operator-jq-admin", EnvChanges{{"AWS_SECRET_ACCESS_KEY", "hunter2-of-the-service"}});
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ConsoleAnswer a = console.run(console.operator_token(), "pipelines/jq.json",
                                json{{"batch", R"j(\(env.AWS_SECRET_ACCESS_KEY))j"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "ok") << a.body;
  const std::string out = read_text(dir.path() / "out" / "jq.csv");
  EXPECT_EQ(out, "id,doc,r\n1,\"{\"\"n\"\":7}\",\\(env.AWS_SECRET_ACCESS_KEY)|{}\n");
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

// `validate` refuses what a run refuses for its targets, in the run's words.
TEST(ValidateReach, APipelineThatWritesTheAuditLogDoesNotValidate) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id\n1\n");
  write_text(dir.path() / "audit.json",
             R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + ", " +
                 pipeline_node("out", "snk.json", R"({"path": "logs/audit.ndjson"})") + R"(], "edges": [)" +
                 pipeline_edge("src", "out") + "]}");
  ProcResult checked = run_runner({"validate", "audit.json"}, dir.path());
  EXPECT_EQ(checked.code, 1) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err)
                .find("node out: path logs/audit.ndjson is in a place that holds the workspace's audit log, run "
                      "records or saved state, which no run writes"),
            std::string::npos)
      << checked.out << checked.err;
  ProcResult ran = run_runner({"--pipeline", "audit.json"}, dir.path());
  EXPECT_NE(ran.code, 0);
  EXPECT_NE((ran.out + ran.err).find("which no run writes"), std::string::npos) << ran.out << ran.err;
}

}  // namespace
}  // namespace sorbel::e2e

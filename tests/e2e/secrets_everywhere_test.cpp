// One test credential through the real sorbel-runner and sorbel-mcp: a webhook sink whose URL
// query and bearer token carry it (delivered to a loopback receiver, and refused by a closed
// port), saved connections that hold it (listed by the MCP server), a connection string that
// holds it (validated by the MCP server), and a run whose password placeholder is unset. No
// file the programs leave in the workspace and no answer they print holds the credential in
// clear, in base64 or URL-encoded.

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/url/percent_encoding.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/secret_forms.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;

// Plants known secrets in pipelines, connections and the environment, drives the real programs
// over them and searches what comes back. The first test runs webhooks directly and through MCP,
// then scans the collected output and the workspace files for several spellings of this one
// credential. The second takes a table of secret forms and checks that MCP refuses to store them
// and that four ways of reading them back do not show them. Both tests look MCP replies up by
// request id, so the numbering of a session and the later lookups have to change together.
constexpr std::string_view kCredential = "Zq7/Mo8l+wPai3h=";

// The file holds only the placeholder, in the query and in the bearer token; the value comes from
// the environment of the run. The port decides whether the delivery succeeds or fails.
std::string webhook_pipeline(int port) {
  return R"({"formatVersion":1,"name":"Hook Delivery","nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv","properties":{"path":"in.csv"}}},
    {"id":"hook","position":{"x":1,"y":0},"data":{"label":"Hook","componentId":"snk.webhook","properties":{
      "url":"http://127.0.0.1:)" + std::to_string(port) + R"(/hook?page=1&token=${ENV:HOOK_TOKEN}",
      "authType":"bearer","authToken":"${ENV:HOOK_TOKEN}"}}}],
   "edges":[{"id":"e1","source":"src","target":"hook"}]})";
}

// The credential's forms a leak could take.
std::vector<std::string> credential_forms() {
  // A search for the clear text alone would miss a copy that was encoded on its way out. The two
  // base64 alphabets write two characters differently, so each has its own entry.
  const std::string clear(kCredential);
  return {clear, encode_base64(clear), encode_base64url(clear), percent_encode(clear)};
}

// Builds one JSON-RPC request as one line. `dump()` without an indent puts no raw line break into
// the text, so the one added here is what separates the requests.
std::string mcp_call(int id, const std::string& tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() + "\n";
}

// The scan has to come last: only after the direct runs and the MCP session are the logs, receipts
// and connections they leave on disk.
TEST(SecretsEverywhere, NoFileAndNoAnswerHoldsTheCredentialInAnyForm) {
  TempDir dir;
  const fs::path ws = dir.path();
  std::map<fs::path, std::string> written;  // what the test itself wrote, which may hold it
  // Remembers the exact text of each input file, so that the scan can tell the test's own copy of
  // the credential from one that a program wrote.
  auto write = [&](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_text(file, text);
    written[file] = text;
  };

  httplib::Server receiver;
  // Atomic because the handler runs on the receiver's threads while the test thread reads the
  // values later.
  std::atomic<int> delivered{0};
  std::atomic<bool> credential_arrived{false};
  receiver.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    ++delivered;
    // The query is read raw: a "+" in it would be decoded as a space.
    if (req.target.find("token=" + std::string(kCredential)) != std::string::npos &&
        req.get_header_value("Authorization") == "Bearer " + std::string(kCredential))
      credential_arrived = true;
    res.set_content("ok", "text/plain");
  });
  // Binding before the thread starts makes the port known in time to be written into the pipeline
  // file.
  const int port = receiver.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { receiver.listen_after_bind(); });
  // Nothing listens on this port, so the delivery fails and the error messages are put to the test
  // as well.
  const int closed_port = testing_peers::free_loopback_port();

  write(ws / "in.csv", "id\n1\n2\n");
  write(ws / "hook.json", webhook_pipeline(port));
  write(ws / "dead_hook.json", webhook_pipeline(closed_port));
  write(ws / "pg_unset.json", R"({"formatVersion":1,"nodes":[
    {"id":"pg","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.postgres","properties":{
      "host":"127.0.0.1","port":")" + std::to_string(closed_port) + R"(","user":"etl","database":"x",
      "password":"${ENV:SORBEL_TEST_UNSET_PASSWORD}","query":"select 1"}}}],"edges":[]})");
  // A connection written by hand, with the credential in fields a narrow rule misses.
  write(ws / "connections" / "legacy.json",
        json{{"type", "rest"}, {"authHeader", "Bearer " + std::string(kCredential)},
             {"headers", {{"x-api-key", kCredential}}}, {"connString", "host=db password=" + std::string(kCredential)},
             {"pwd", kCredential}}
            .dump());
  // The unset entry keeps a variable of that name in the developer's own environment from filling
  // the placeholder in pg_unset.json.
  const EnvChanges env{{"HOOK_TOKEN", std::string(kCredential)},
                       {"SORBEL_TEST_UNSET_PASSWORD", std::nullopt},
                       {"SORBEL_DUCKDB_BIN", duckdb_bin().string()}};

  // Gathers stdout and stderr of each program run, successful or not, for the search at the end.
  std::vector<std::string> answers;
  auto ok = run_runner({"hook.json"}, ws, env);
  answers.push_back(ok.out + ok.err);
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  // The mask proves that the URL was printed with its value replaced. Without this check, a run
  // that printed no URL would pass too.
  EXPECT_NE(ok.out.find("token=***"), std::string::npos) << ok.out;
  auto failed = run_runner({"dead_hook.json"}, ws, env);
  answers.push_back(failed.out + failed.err);
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;

  // Call 2 offers the credential itself and must be refused; call 3 offers a placeholder under the
  // same name and must be stored. Calls 5 to 7 repeat the runs through MCP, and call 8 comes after
  // them so that there is a dead_hook log to read.
  const std::string session =
      mcp_call(1, "list_connections", {{"workspace", ws.string()}}) +
      mcp_call(2, "create_connection",
               {{"workspace", ws.string()}, {"name", "hook"},
                {"connection", {{"type", "rest"}, {"authHeader", "Bearer " + std::string(kCredential)}}}}) +
      mcp_call(3, "create_connection",
               {{"workspace", ws.string()}, {"name", "hook"},
                {"connection", {{"type", "rest"}, {"authToken", "${ENV:HOOK_TOKEN}"}}}}) +
      mcp_call(4, "validate_pipeline",
               {{"pipeline", json::parse(R"({"nodes":[{"id":"pg","position":{"x":0,"y":0},"data":{"label":"Pg",
                  "componentId":"src.postgres","properties":{"connString":"host=127.0.0.1 port=1 dbname=x password=)" +
                                         std::string(kCredential) + R"(","query":"select 1"}}}],"edges":[]})")}}) +
      mcp_call(5, "run_pipeline", {{"path", (ws / "hook.json").string()}, {"workspace", ws.string()}}) +
      mcp_call(6, "run_pipeline", {{"path", (ws / "dead_hook.json").string()}, {"workspace", ws.string()}}) +
      mcp_call(7, "run_pipeline", {{"path", (ws / "pg_unset.json").string()}, {"workspace", ws.string()}}) +
      mcp_call(8, "read_run_logs", {{"workspace", ws.string()}, {"pipelineName", "dead_hook"}});
  // The 8 equals the number of calls in the session, just as the second test passes its last id.
  // Adding a call means raising it.
  auto mcp = mcp_test::run_mcp_server(session, ws, env, {}, 8);
  answers.push_back(mcp.out + mcp.err);
  ASSERT_EQ(mcp.code, 0) << mcp.err;
  // `stop()` makes `listen_after_bind` return; without it the join would wait forever. It comes
  // after the MCP session because call 5 still delivers to this receiver.
  receiver.stop();
  serving.join();
  // The direct run and call 5 both reach the receiver, hence at least two. The runs of
  // dead_hook.json add nothing.
  EXPECT_GE(delivered.load(), 2);
  EXPECT_TRUE(credential_arrived.load()) << "the credential must still reach the peer it is meant for";

  std::map<int, json> replies;
  for (const std::string& line : lines_of(mcp.out)) {
    if (line.empty()) continue;
    json reply = json::parse(line);
    // Filed under the request id, so the checks below do not depend on the order in which the
    // replies arrive.
    replies[reply["id"].get<int>()] = reply["result"];
  }
  // A tool's answer is a text inside the result. For list_connections that text is JSON again,
  // which is why the next line parses it a second time.
  auto text_of = [&](int id) { return replies[id]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(json::parse(text_of(1))["connections"][0]["connection"]["pwd"], "***") << text_of(1);
  // A refused tool call is still a regular JSON-RPC result; the refusal shows in `isError`.
  EXPECT_EQ(replies[2]["isError"], true) << text_of(2);
  EXPECT_EQ(replies[3]["isError"], false) << text_of(3);
  EXPECT_EQ(replies[5]["isError"], false) << text_of(5);
  EXPECT_EQ(replies[7]["isError"], true) << text_of(7);
  // The message names the node, the field and the variable that is not set, so a user can act on
  // it without seeing a value.
  EXPECT_NE(text_of(7).find("node 'pg': password still holds ${ENV:SORBEL_TEST_UNSET_PASSWORD}"), std::string::npos)
      << text_of(7);

  for (const std::string& form : credential_forms()) {
    for (const std::string& answer : answers) EXPECT_EQ(answer.find(form), std::string::npos) << form << " in\n" << answer;
    // Walks the whole workspace, so files that a program adds in the future are searched without a
    // change here.
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      const std::string text = read_text(it->path());
      // A file is skipped only while it still holds exactly what the test wrote. If a program
      // rewrites an input, its new text is searched like any other.
      if (auto w = written.find(it->path()); w != written.end() && w->second == text) continue;
      EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << it->path();
    }
  }
}

// The token `console add-user` prints once for a new account of `role`.
std::string secrets_account_token(const fs::path& ws, const std::string& label, const std::string& role) {
  // The variable is removed for this call, so a console token set in the developer's shell has no
  // influence on the account.
  ProcResult added = run_runner({"console", "add-user", label, "--role", role, "--workspace", ws.string()}, ws,
                                {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
  const std::string marker = "Authorization: Bearer ";
  const auto at = added.out.find(marker);
  // Takes the 43 characters after the marker. If the marker is missing the result is empty, which
  // the caller asserts against before it starts a server.
  return at == std::string::npos ? std::string() : added.out.substr(at + marker.size(), 43);
}

// Each form of a secret whose member's name says nothing (a private key, the Token and Digest
// schemes, name/value pairs, a variable marked secret, credential JSON inside a text, prefixed
// tokens), on every face that stores or answers configuration: the MCP server refuses to store
// it and answers it masked, the console shows a viewer the pipeline masked, and the editor an
// operator's file read.
TEST(SecretsEverywhere, EveryFormIsRefusedOrMaskedOnEveryFace) {
  TempDir dir;
  const fs::path ws = dir.path();
  json pipeline = {{"nodes", json::array()}, {"edges", json::array()}};
  json connection = json::object();
  for (const auto& form : testing_support::kSecretForms) {
    // The table holds bare members without braces, so they are added here to make each one an
    // object that can be parsed.
    const json member = json::parse("{" + std::string(form.member_json) + "}");
    pipeline["nodes"].push_back({{"id", form.name}, {"position", {{"x", 0}, {"y", 0}}},
                                 {"data", {{"label", form.name}, {"componentId", "src.rest"}, {"properties", member}}}});
    connection[std::string(form.name)] = member;
  }
  // Written straight to disk, past the check that refuses such values over MCP, so that the
  // reading side has something to mask.
  write_text(ws / "pipelines" / "forms.json", pipeline.dump(2));
  write_text(ws / "connections" / "forms.json", connection.dump(2));
  write_text(ws / "dist" / "index.html", "<html></html>");
  const std::string viewer = secrets_account_token(ws, "vic", "viewer");
  const std::string op = secrets_account_token(ws, "otto", "operator");
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(op.empty());

  // MCP: every form is refused as a literal secret, and answered masked.
  std::string session;
  // Ids count up from 1. With three forms, the create calls get 1 to 3, list_connections gets 4
  // and read_pipeline 5, so afterwards `id - 1` and `id` are the two reads.
  int id = 0;
  for (const auto& form : testing_support::kSecretForms)
    session += mcp_call(++id, "create_connection",
                        {{"workspace", ws.string()}, {"name", form.name},
                         {"connection", json::parse("{" + std::string(form.member_json) + "}")}});
  session += mcp_call(++id, "list_connections", {{"workspace", ws.string()}});
  session += mcp_call(++id, "read_pipeline", {{"path", (ws / "pipelines" / "forms.json").string()}});
  auto mcp = mcp_test::run_mcp_server(session, ws, {}, {}, id);
  ASSERT_EQ(mcp.code, 0) << mcp.err;
  std::map<int, json> replies;
  for (const std::string& line : lines_of(mcp.out))
    if (!line.empty()) {
      json reply = json::parse(line);
      replies[reply["id"].get<int>()] = reply["result"];
    }
  // Ids start at 1 and the table at 0, hence `i - 1`. The two reading calls lie beyond this range.
  for (int i = 1; i <= static_cast<int>(testing_support::kSecretForms.size()); ++i)
    EXPECT_EQ(replies[i]["isError"], true) << testing_support::kSecretForms[i - 1].name << ": " << replies[i];

  // The console and the editor, each its real server.
  const int console_port = testing_peers::free_loopback_port();
  // setpriv asks the kernel to kill the server when its parent dies, so a crashed test leaves no
  // process holding the port.
  BackgroundProgram console("/usr/bin/setpriv",
                            {"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                             std::to_string(console_port), "--token", "forms-admin"},
                            ws, {{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, ws / "c.out", ws / "c.err");
  const int editor_port = testing_peers::free_loopback_port();
  BackgroundProgram editor("/usr/bin/setpriv",
                           {"--pdeathsig", "KILL", runner_bin().string(), "web", "--dist", "dist", "--port",
                            std::to_string(editor_port), "--token", "forms-admin"},
                           ws, {{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, ws / "e.out", ws / "e.err");
  httplib::Client console_client("127.0.0.1", console_port);
  httplib::Client editor_client("127.0.0.1", editor_port);
  std::string console_answer, editor_answer;
  // The server needs time to start, so a refused connection or a status other than 200 only means
  // another try. After 20 seconds the test fails and shows the server's stderr.
  ASSERT_TRUE(wait_until(
      [&] {
        auto got = console_client.Get("/api/pipeline?file=pipelines/forms.json", {{"Authorization", "Bearer " + viewer}});
        if (!got || got->status != 200) return false;
        console_answer = got->body;
        return true;
      },
      std::chrono::seconds(20)))
      << read_text(ws / "c.err");
  ASSERT_TRUE(wait_until(
      [&] {
        // Sent with the operator's account, not the admin token, so the answer is the one that
        // this role gets to see.
        auto got = editor_client.Post("/api/fs/read", {{"Authorization", "Bearer " + op}},
                                      json{{"path", "pipelines/forms.json"}}.dump(), "application/json");
        if (!got || got->status != 200) return false;
        editor_answer = got->body;
        return true;
      },
      std::chrono::seconds(20)))
      << read_text(ws / "e.err");
  // Both answers are already held in strings and nothing below needs a server.
  console.signal(SIGKILL);
  editor.signal(SIGKILL);

  // Collected under readable names, so a failure tells which form showed up on which face.
  const std::map<std::string, std::string> faces = {
      {"mcp list_connections", replies[id - 1].dump()},
      {"mcp read_pipeline", replies[id].dump()},
      {"console pipeline view", console_answer},
      {"editor file read", editor_answer}};
  for (const auto& form : testing_support::kSecretForms)
    for (const auto& [face, answer] : faces)
      EXPECT_EQ(answer.find(form.secret), std::string::npos) << form.name << " on " << face << ":\n" << answer;
  // Shows that the console did return masked values; an answer without the members would also have
  // passed the search above.
  EXPECT_NE(console_answer.find("***"), std::string::npos) << console_answer;
}

}  // namespace
}  // namespace sorbel::e2e

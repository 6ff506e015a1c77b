// Provenance manifests: the workspace key made once and reused, the file and body layout, the
// canonical text that is signed, tampering detected, and the run command's input list.

#include "engine/records/provenance_manifest.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "tests/context/context_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;
using testing_util::ScopedEnv;

// Each test writes a provenance manifest into a temporary workspace, then reads it back as JSON or
// passes it to the verifier, which answers true, false or an error. The fixture parses this
// pipeline once per test, and request() builds a write request from the parsed document and the
// files on disk at that moment, so a test must change either one before calling it. The four nodes
// cover the input rules: a readable file, a folder, a missing file, and a sink whose path does
// exist.
constexpr const char* kManifestPipeline = R"({"nodes":[
  {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
   "properties":{"path":"data/in.csv"}}},
  {"id":"dir","position":{"x":0,"y":1},"data":{"label":"Folder","componentId":"src.csv",
   "properties":{"path":"data"}}},
  {"id":"gone","position":{"x":0,"y":2},"data":{"label":"Gone","componentId":"src.csv",
   "properties":{"path":"data/missing.csv"}}},
  {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
   "properties":{"path":"data/in.csv"}}}],
 "edges":[{"id":"e1","source":"src","target":"out"}]})";

// Returns the keys in the object's own iteration order, so comparing the result with a list checks
// member order as well as presence.
std::vector<std::string> manifest_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Uses lstat, so a symbolic link would report its own mode rather than its target's. The mask
// drops the file type and keeps the nine permission bits. If the call fails, the zeroed struct
// yields 0, which matches no expected mode.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProvenanceManifest : public testing::Test {
 protected:
  void SetUp() override {
    ws.write("data/in.csv", "id\n1\n");
    auto parsed = parse_pipeline_doc(kManifestPipeline);
    ASSERT_TRUE(parsed) << parsed.error();
    doc = std::move(*parsed);
  }
  // The request keeps a pointer to the fixture's doc, so it must not outlive the test. Inputs are
  // collected here, from the document and workspace as they stand at the call.
  ManifestRequest request(std::string name = "daily orders/eu", unsigned __int128 at = 1765000000123) {
    ManifestRequest r;
    r.workspace = ws.path();
    r.pipeline_name = std::move(name);
    r.doc = &doc;
    r.duration_ms = 42;
    r.at_epoch_ms = at;
    // Only two of the four nodes get a run status; "dir" and "gone" have none, which separates the
    // outputs list from the node count.
    r.nodes["out"] = NodeRunStatus{.status = NodeStatus::Ok, .rows = 1};
    r.nodes["src"] = NodeRunStatus{.status = NodeStatus::Unchanged};
    r.inputs = collect_manifest_inputs(doc, ws.path());
    return r;
  }
  TempWorkspace ws;
  PipelineDoc doc;
  // The four variables cover the forms a limit can take: padded text, blank text and unset. Only
  // the padded one reaches the manifest, trimmed from " 8 " to "8".
  ScopedEnv threads_{"SORBEL_THREADS", " 8 "};
  ScopedEnv memory_{"SORBEL_MEMORY_LIMIT", "   "};
  ScopedEnv temp_{"SORBEL_TEMP_DIR", std::nullopt};
  ScopedEnv max_temp_{"SORBEL_MAX_TEMP_DIR_SIZE", std::nullopt};
};

TEST_F(ProvenanceManifest, FirstManifestMakesThePrivateKeyAndLaterOnesReuseIt) {
  auto path = write_provenance_manifest(request());
  ASSERT_TRUE(path) << path.error();
  // The space and the slash both become underscores, so the name stays a single file name directly
  // under manifests. The body still carries the name as given.
  EXPECT_EQ(*path, ws.path() / "manifests" / "daily_orders_eu-1765000000123.sorbseal");
  const auto keys = ws.path() / ".sorbel" / "keys";
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "manifest.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(keys / "manifest.key"), 32u);
  std::string pub = ws.read(".sorbel/keys/manifest.pub");
  // Base64 turns 32 bytes into 11 groups of 4 characters, 44 in all, so this size also rules out a
  // trailing newline. The 64-byte signature becomes 22 groups, 88 characters.
  EXPECT_EQ(pub.size(), 44u);
  // No temporary file is left beside the key or the manifest.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.path() / "manifests"), {}), 1);

  std::string text = ws.read("manifests/daily_orders_eu-1765000000123.sorbseal");
  EXPECT_FALSE(text.ends_with("\n"));
  Json envelope = Json::parse(text);
  EXPECT_EQ(text, envelope.dump(2));
  EXPECT_EQ(manifest_keys(envelope), (std::vector<std::string>{"alg", "publicKey", "signature", "body"}));
  EXPECT_EQ(envelope["alg"], "ed25519");
  EXPECT_EQ(envelope["publicKey"], pub);
  EXPECT_EQ(envelope["signature"].get<std::string>().size(), 88u);
  const Json& body = envelope["body"];
  EXPECT_EQ(manifest_keys(body),
            (std::vector<std::string>{"schemaVersion", "pipeline", "atEpochMs", "status", "durationMs",
                                      "nodeCount", "inputs", "outputs", "pipelineHash",
                                      "compiledPlanHash", "sorbelVersion", "duckdbVersion",
                                      "lineageResolved", "artifacts", "artifactsTruncated",
                                      "resourceLimits"}));
  EXPECT_EQ(body["pipeline"], "daily orders/eu");
  // The timestamp is written as a string, while the duration below it is a number.
  EXPECT_EQ(body["atEpochMs"], "1765000000123");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["durationMs"], 42);
  EXPECT_EQ(body["nodeCount"], 4);
  EXPECT_EQ(body["duckdbVersion"], "1.5.6");
  EXPECT_EQ(body["sorbelVersion"], "0.0.1");
  EXPECT_EQ(body["lineageResolved"], false);
  EXPECT_EQ(body["resourceLimits"], Json::parse(R"({"threads":"8"})"));
  EXPECT_EQ(body["outputs"], Json::parse(R"([{"node":"out","status":"ok","rows":1},
                                              {"node":"src","status":"unchanged"}])"));
  // Only "src" is listed: "dir" names a folder, "gone" names a missing file, and "out" is a sink
  // even though its path exists. The five bytes are "id", a newline, "1" and a newline.
  EXPECT_EQ(body["inputs"], Json::parse(R"([{"node":"src","path":"data/in.csv","bytes":5,
      "sha256":")" + sha256_hex("id\n1\n") + R"("}])"));
  // The hash covers the document as the writer serializes it, not the raw text it was parsed from,
  // so the expected value has to be built the same way.
  std::string doc_text;
  write_pipeline_doc_json(doc, doc_text);
  EXPECT_EQ(body["pipelineHash"], sha256_hex(doc_text));
  EXPECT_EQ(body["compiledPlanHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(verify_provenance_manifest(*path), true);

  auto second = write_provenance_manifest(request("daily orders/eu", 1765000000999));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(Json::parse(ws.read("manifests/daily_orders_eu-1765000000999.sorbseal"))["publicKey"], pub);
  EXPECT_EQ(ws.read(".sorbel/keys/manifest.pub"), pub);
}

TEST_F(ProvenanceManifest, AnyChangedByteOfTheBodyIsDetectedButLayoutIsNot) {
  auto path = write_provenance_manifest(request("p", 7));
  ASSERT_TRUE(path) << path.error();
  const std::string original = ws.read("manifests/p-7.sorbseal");
  auto verify_text = [&](const std::string& text) {
    ws.write("manifests/check.sorbseal", text);
    return verify_provenance_manifest(ws.path() / "manifests" / "check.sorbseal");
  };
  // Indenting by four or not at all changes the file's bytes but not the verdict, because the
  // signature covers the body's canonical text rather than its layout.
  EXPECT_EQ(verify_text(Json::parse(original).dump(4)), true);
  EXPECT_EQ(verify_text(Json::parse(original).dump()), true);
  // Every character inside the body's values, changed one at a time, breaks the signature.
  std::size_t body_at = original.find("\"body\"");
  int changed = 0;
  for (std::size_t i = body_at; i < original.size(); ++i) {
    char c = original[i];
    // Punctuation and whitespace are skipped, since changing them could break the JSON or alter
    // nothing but layout.
    if (!std::isalnum(static_cast<unsigned char>(c))) continue;
    std::string tampered = original;
    // A digit is replaced by another digit and anything else by a letter, and the result differs
    // from the original: "42" becomes "12" and then "41". Numbers therefore still parse and reach
    // the signature check. A bare word such as false turns into invalid JSON and is skipped below
    // as an error.
    tampered[i] = c == '1' ? '2' : (std::isdigit(static_cast<unsigned char>(c)) ? '1' : (c == 'a' ? 'b' : 'a'));
    auto result = verify_text(tampered);
    if (!result) continue;  // a changed key name may leave no body at all: not a manifest
    EXPECT_EQ(*result, false) << "changed at " << i << ": " << tampered.substr(i > 20 ? i - 20 : 0, 40);
    ++changed;
  }
  // Without this floor the loop could pass with every altered text rejected as unreadable and no
  // signature ever compared.
  EXPECT_GT(changed, 200);

  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  Json envelope = Json::parse(original);
  // Both helpers edit a copy of the valid envelope, so each case differs from a good manifest in
  // one member only.
  auto without = [&](const char* key) {
    Json e = envelope;
    e.erase(key);
    return e.dump();
  };
  auto with = [&](const char* key, const Json& value) {
    Json e = envelope;
    e[key] = value;
    return e.dump();
  };
  const std::vector<Case> cases{
      {"not JSON", "{", "parse manifest: "},
      {"no body", without("body"), "manifest has no body"},
      {"no public key", without("publicKey"), "manifest has no publicKey"},
      {"signature not text", with("signature", 5), "manifest has no signature"},
      {"public key not base64", with("publicKey", "***"), "publicKey base64: invalid length 3"},
      {"short public key", with("publicKey", "AAAA"), "publicKey is not 32 bytes"},
      {"short signature", with("signature", "AAAA"), "signature is not 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = verify_text(c.text);
    ASSERT_FALSE(result);
    // A prefix is compared because the parse error goes on with the parser's own message.
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
}

TEST_F(ProvenanceManifest, ProcessesMakingTheFirstKeyAtOnceEndUpWithOneKey) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it runs no destructors or test teardown; otherwise it
    // could delete the workspace it shares with its siblings. Each child has its own timestamp,
    // hence its own manifest file, and the key is what they compete for.
    if (child == 0) ::_exit(write_provenance_manifest(request("race", 100 + i)) ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    auto file = ws.path() / "manifests" / ("race-" + std::to_string(100 + i) + ".sorbseal");
    keys.insert(Json::parse(ws.read(file.lexically_relative(ws.path())))["publicKey"].get<std::string>());
    EXPECT_EQ(verify_provenance_manifest(file), true);
  }
  // One distinct public key across four manifests means that the processes which lost the race
  // signed with the winner's key instead of their own.
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(ws.path() / ".sorbel" / "keys" / "manifest.key"), 32u);
}

TEST_F(ProvenanceManifest, AKeyFileOfTheWrongSizeStopsTheWrite) {
  // One byte either side of the required 32. The write must fail before the manifests folder is
  // created, and must leave the existing key file as it was rather than replace it.
  for (std::size_t size : {31u, 33u}) {
    ws.write(".sorbel/keys/manifest.key", std::string(size, 'k'));
    auto path = write_provenance_manifest(request());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "signing key file is not 32 bytes");
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "manifests"));
    EXPECT_EQ(ws.read(".sorbel/keys/manifest.key"), std::string(size, 'k'));
  }
  // A link in the key's place is not followed.
  std::filesystem::remove(ws.path() / ".sorbel/keys/manifest.key");
  // The target has the correct size, so the refusal can only come from the link itself and not
  // from the length check.
  ws.write("elsewhere.key", std::string(32, 'k'));
  std::filesystem::create_symlink(ws.path() / "elsewhere.key", ws.path() / ".sorbel/keys/manifest.key");
  auto linked = write_provenance_manifest(request());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("read signing key: ")) << linked.error();
}

TEST_F(ProvenanceManifest, LineageOnlyWhenPassed) {
  ManifestRequest r = request("lineage", 1);
  // Maps output node "out", column "id", to its root, column "id" of "src". Setting it turns
  // lineageResolved true and adds the lineage member, which the key list of the first test does
  // not have.
  r.lineage = ColumnLineage{{"out", {{"id", {RootColumn{"src", "id"}}}}}};
  auto path = write_provenance_manifest(r);
  ASSERT_TRUE(path) << path.error();
  Json body = Json::parse(ws.read("manifests/lineage-1.sorbseal"))["body"];
  EXPECT_EQ(body["lineageResolved"], true);
  EXPECT_EQ(body["lineage"], Json::parse(R"({"out":[{"column":"id","roots":[{"node":"src","column":"id"}]}]})"));
  EXPECT_FALSE(body.contains("pythonEnvironment"));

}

TEST_F(ProvenanceManifest, APipelineThatDoesNotCompileGetsNoManifestAndNoKey) {
  // Node 1 is "dir", labelled "Folder"; the error names its label, component and id. The new
  // properties lack the instanceUrl the component requires, so compilation fails.
  doc.nodes[1].data.componentId = "src.salesforce.bulk";
  doc.nodes[1].data.properties = Json::parse(R"J({"code":"print(1)"})J");
  auto path = write_provenance_manifest(request("py", 2));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "compile for manifest: Folder (src.salesforce.bulk / dir): src.salesforce.bulk: instanceUrl "
                          "required (e.g. https://yourorg.my.salesforce.com)");
  // Compilation has to come before the key and the folders are made, so a failed request leaves
  // nothing behind in the workspace.
  EXPECT_FALSE(std::filesystem::exists(ws.path() / ".sorbel"));
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "manifests"));
}

TEST(ManifestBodyText, WritesTheCanonicalForm) {
  Json value = Json::parse(R"({"b":1,"a":[true,false,null,-3,18446744073709551615],
                               "s":"q\" b\\ \b\f\n\r\t \u0001 \u001f / é \u007f"})");
  // Members keep their order, with "b" before "a", and no whitespace is added. Control characters
  // without a short escape use four lower-case hex digits, while the slash, the two UTF-8 bytes of
  // é and the 0x7f byte are written as they are. The large integer is the greatest unsigned 64-bit
  // value, which a signed or floating conversion would spoil.
  EXPECT_EQ(manifest_body_text(value),
            "{\"b\":1,\"a\":[true,false,null,-3,18446744073709551615],"
            "\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f / \xc3\xa9 \x7f\"}");
  EXPECT_EQ(manifest_body_text(Json::object()), "{}");
}

TEST_F(ProvenanceManifest, LargeInputsAreListedWithoutAHash) {
  // A sparse file one byte over the limit: listed with its size, never read.
  {
    // Opening with trunc empties the file from SetUp, and the inner scope closes the stream before
    // the file is resized.
    std::ofstream big(ws.path() / "data" / "in.csv", std::ios::binary | std::ios::trunc);
  }
  std::filesystem::resize_file(ws.path() / "data" / "in.csv", kManifestHashLimit + 1);
  auto inputs = collect_manifest_inputs(doc, ws.path());
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].node, "src");
  EXPECT_EQ(inputs[0].bytes, kManifestHashLimit + 1);
  EXPECT_EQ(inputs[0].sha256, std::nullopt);
}

}  // namespace
}  // namespace sorbel

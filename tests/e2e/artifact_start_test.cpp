// Single-file artifacts started as a user starts them: a copy of the runner with a payload made
// here, run from a folder of its own with a private cache. The run in the folder it is started
// in, the cache reused by later starts, the command line (--workspace and nothing else),
// concurrent first starts, bad payloads refused before anything runs, and steps whose helpers
// must come from the payload.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/e2e/e2e_support.h"
#include "tests/support/zip_fixture.h"

namespace sorbel::e2e {
namespace {

using testing_zip::ZipFixtureEntry;

// Startable programs are made by joining a zip payload to a copy of the runner, then run as child
// processes while the tests check exit codes, output and the extraction cache. The payload carries
// the build's DuckDB, the pipeline document and, as these switches say, the helpers and the DuckDB
// library: `{}` packs helpers only, `{false}` neither, `{true, true}` both. Data paths are written
// into the document, so they must be settled before the payload is made. The cache always lies in
// the test's own temporary folder, which lets the tests count extraction folders exactly.
struct TestArtifactParts {
  bool with_helpers = true;    // lib/sorbel of the build
  bool with_libduckdb = false;  // bin/libduckdb.so (large: packed in one test)
};

// The payload of a pipeline named `name`: the build's DuckDB (and its library), its helpers,
// and the document.
std::string startable_artifact_payload(const std::string& name, const std::string& doc, const TestArtifactParts& parts,
                             std::vector<ZipFixtureEntry> extra = {}) {
  std::vector<ZipFixtureEntry> entries;
  // DuckDB is packed whatever the switches say, because artifact_test_env clears SORBEL_DUCKDB_BIN
  // and so takes away the other way of naming one.
  entries.push_back({"bin/duckdb", testing_zip::read_file_bytes(duckdb_bin()), true});
  if (parts.with_libduckdb) {
    entries.push_back({"bin/libduckdb.so",
                       testing_zip::read_file_bytes(fs::path(SORBEL_SOURCE_DIR) / "third_party/duckdb/libduckdb.so"),
                       true});
  }
  if (parts.with_helpers) {
    // The helpers are taken from the lib/sorbel folder next to the build's bin folder. Only
    // regular files directly in it are packed, under their bare names.
    for (const auto& f : fs::directory_iterator(bin_dir().parent_path() / "lib" / "sorbel")) {
      if (!f.is_regular_file()) continue;
      entries.push_back({"lib/sorbel/" + f.path().filename().string(), testing_zip::read_file_bytes(f.path()), true});
    }
  }
  // `name` shows up again in the runner's start message as pipeline/<name>.json, which the first
  // test compares.
  entries.push_back({"pipeline/" + name + ".json", doc});
  for (auto& e : extra) entries.push_back(std::move(e));
  return testing_zip::make_zip(entries);
}

// The program is always called `artifact`, the name its usage text is expected to show, so two
// artifacts in one test need different folders.
fs::path write_startable_artifact(const fs::path& folder, const std::string& payload) {
  fs::create_directories(folder);
  const fs::path out = folder / "artifact";
  testing_zip::write_artifact(out, testing_zip::read_file_bytes(runner_bin()), payload);
  return out;
}

// Every start gets the test's own cache and no workspace from outside.
EnvChanges artifact_test_env(const fs::path& cache) {
  // SORBEL_TEST_OUT is cleared as well, so a test must supply it itself, either in this map or
  // through a secrets.env beside the program.
  return {{"XDG_CACHE_HOME", cache.string()}, {"SORBEL_WORKSPACE", std::nullopt},
          {"SORBEL_DUCKDB_BIN", std::nullopt}, {"SORBEL_TEST_OUT", std::nullopt}};
}

// The error_code overloads turn a missing cache folder into an empty list instead of an exception,
// which is what the checks that nothing was unpacked rely on. Half-made folders with `-tmp-` in
// their name match the prefix too, so callers that care look for that mark. The order of the
// result is unspecified.
std::vector<fs::path> artifact_cache_entries(const fs::path& cache) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(cache / "sorbel" / "artifacts", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("sorbel-artifact-")) out.push_back(it->path());
  }
  return out;
}

// orders.csv -> amount >= 20 -> the path in SORBEL_TEST_OUT, inputs named absolutely.
std::string artifact_orders_pipeline(const fs::path& data) {
  // The output stays an environment reference that is resolved when the artifact starts, so where
  // the result lands can be chosen without building the payload again.
  return R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": ")" +
         (data / "orders.csv").string() + R"("}}},
    {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= 20"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "${ENV:SORBEL_TEST_OUT}"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";
}

TEST(ArtifactStart, RunsItsPipelineAndLaterStartsReuseTheCacheWhateverTheArguments) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  write_text(data / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
  const std::string payload = startable_artifact_payload("orders", artifact_orders_pipeline(data), {true, true});
  const fs::path art = write_startable_artifact(dir.path() / "app", payload);
  // The secrets file beside the program file names the output.
  write_text(dir.path() / "app" / "secrets.env", "SORBEL_TEST_OUT=" + (data / "out.csv").string() + "\n");
  const fs::path cache = dir.path() / "cache";
  // A crashed start's leftover, of a process that is gone.
  const fs::path stale = cache / "sorbel/artifacts" /
                         ("sorbel-artifact-" + std::string(64, 'b') + "-tmp-999999999-00112233aabbccdd");
  // The number in the name stands for a process id and is far above the largest one Linux hands
  // out, so no live process can own the folder. It gets a subfolder so that clearing it means
  // removing a tree, not just an empty directory.
  fs::create_directories(stale / "bin");

  auto first = run_program(art, {}, dir.path(), artifact_test_env(cache));
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto folders = artifact_cache_entries(cache);
  // The stale folder has the same prefix, so a count of one shows both that the payload was
  // unpacked and that the leftover was swept away.
  ASSERT_EQ(folders.size(), 1u);
  const fs::path extracted = folders[0];
  EXPECT_TRUE(extracted.filename().string().starts_with("sorbel-artifact-"));
  EXPECT_EQ(read_text(extracted / ".sorbel-ok"), "ok");
  // The workspace is the folder it was started in, never the cache.
  EXPECT_NE(first.err.find("sorbel-runner: " + (extracted / "pipeline/orders.json").string() +
                           " (artifact, workspace " + dir.path().string() + ")\n"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  // Run records inside the extraction would be tied to one payload and lost to the user after a
  // rebuild, so none may appear there.
  for (const char* written : {"logs", "runs", "state", ".sorbel"}) EXPECT_FALSE(fs::exists(extracted / written)) << written;
  auto lines = lines_of(first.out);
  // One status line, one duration line and one line for each of the three nodes. The nodes are
  // listed by id (keep, out, src) and not in the order data flows. Two rows pass the filter, 25
  // and 40; the sink's line is matched by its start only.
  ASSERT_EQ(lines.size(), 5u) << first.out;
  EXPECT_EQ(lines[0], "status   : ok");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("duration : [0-9]+ ms"))) << lines[1];
  EXPECT_EQ(lines[2], "  keep                 ok (2 rows)");
  EXPECT_TRUE(lines[3].starts_with("  out                  ok")) << lines[3];
  EXPECT_EQ(lines[4], "  src                  ok (3 rows)");
  EXPECT_EQ(read_text(data / "out.csv"), "id,amount\n2,25\n3,40\n");

  // Later starts: the folder is taken as it is (a file added to it stays, the marker is not
  // written again).
  write_text(extracted / "bin" / "left-by-test", "x");
  // The time is taken after the first start and compared after the second: an extraction that was
  // unpacked again would get a new marker even if its contents were the same.
  const auto marked = fs::last_write_time(extracted / ".sorbel-ok");
  // Without this the first run's file would satisfy the check below even if the second start did
  // nothing.
  fs::remove(data / "out.csv");
  auto again = run_program(art, {}, dir.path(), artifact_test_env(cache));
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.starts_with("status   : ok\n")) << again.out;
  EXPECT_EQ(read_text(data / "out.csv"), "id,amount\n2,25\n3,40\n");
  EXPECT_TRUE(fs::exists(extracted / "bin" / "left-by-test"));
  EXPECT_EQ(fs::last_write_time(extracted / ".sorbel-ok"), marked);
  EXPECT_EQ(artifact_cache_entries(cache), std::vector<fs::path>{extracted});
}

TEST(ArtifactStart, ItsCommandLineNamesOnlyTheWorkspace) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  write_text(data / "orders.csv", "id,amount\n1,50\n");
  const fs::path art = write_startable_artifact(dir.path() / "app", startable_artifact_payload("orders", artifact_orders_pipeline(data), {}));
  const fs::path cache = dir.path() / "cache";
  EnvChanges env = artifact_test_env(cache);
  // The refused starts never need this, but the last start in this test runs the pipeline and must
  // have somewhere to write.
  env["SORBEL_TEST_OUT"] = (data / "out.csv").string();

  auto help = run_program(art, {"--help"}, dir.path(), env);
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: artifact [--workspace <dir>]\n")) << help.out;
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // Each entry pairs the arguments with the complete expected stderr, so a changed word or an
  // extra line fails the test. The first one is a valid command of the ordinary runner, which an
  // artifact must not accept.
  for (const Refused& r : std::vector<Refused>{
           {{"build", "--out", "x"},
            "sorbel-runner: unknown argument build: this program runs the pipeline built into it and takes only "
            "--workspace <dir>\n"},
           {{"--workspace"}, "sorbel-runner: --workspace needs a folder\n"},
           {{"--workspace", (dir.path() / "missing").string()},
            "sorbel-runner: workspace " + (dir.path() / "missing").string() + " is not a folder\n"}}) {
    auto refused = run_program(art, r.args, dir.path(), env);
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_EQ(refused.err, r.err);
    EXPECT_EQ(refused.out, "");
  }
  // Refused before anything was unpacked or run.
  EXPECT_TRUE(artifact_cache_entries(cache).empty());
  EXPECT_FALSE(fs::exists(data / "out.csv"));

  // --workspace wins over SORBEL_WORKSPACE, which wins over the folder it is started in.
  const fs::path flagged = dir.path() / "flagged";
  // The flag, the variable and the starting folder all point to different places, so the workspace
  // in the message and the place of the logs show which one won.
  const fs::path from_env = dir.path() / "from-env";
  fs::create_directories(flagged);
  fs::create_directories(from_env);
  env["SORBEL_WORKSPACE"] = from_env.string();
  // The flag's value is relative and is resolved against the folder the program is started in; the
  // message must show the absolute path.
  auto with_flag = run_program(art, {"--workspace", "flagged"}, dir.path(), env);
  ASSERT_EQ(with_flag.code, 0) << with_flag.out << with_flag.err;
  EXPECT_NE(with_flag.err.find("(artifact, workspace " + flagged.string() + ")"), std::string::npos) << with_flag.err;
  EXPECT_TRUE(fs::is_directory(flagged / "logs"));
  EXPECT_FALSE(fs::exists(from_env / "logs"));
}

TEST(ArtifactStart, ExitCodesFollowTheRunAndAWorkspaceFromTheEnvironmentIsUsed) {
  TempDir dir;
  const fs::path data = dir.path() / "data";  // no orders.csv: the source fails
  const fs::path art = write_startable_artifact(dir.path() / "app", startable_artifact_payload("orders", artifact_orders_pipeline(data), {}));
  const fs::path cache = dir.path() / "cache";
  const fs::path workspace = dir.path() / "ws";
  fs::create_directories(workspace);
  EnvChanges env = artifact_test_env(cache);
  env["SORBEL_WORKSPACE"] = workspace.string();
  env["SORBEL_TEST_OUT"] = (data / "out.csv").string();
  auto failed = run_program(art, {}, dir.path(), env);
  // Exit code 1 means the pipeline ran and failed, while 2 is kept for starts that are refused
  // before any step runs.
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_TRUE(failed.out.starts_with("status   : error\n")) << failed.out;
  EXPECT_NE(failed.out.find("\nerror    : "), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("(artifact, workspace " + workspace.string() + ")"), std::string::npos) << failed.err;
  EXPECT_TRUE(fs::exists(workspace / "logs")) << "the log folder follows the workspace";

  // The same artifact and workspace are used again with only the input added, so a failed run must
  // leave nothing behind that blocks the next one.
  write_text(data / "orders.csv", "id,amount\n1,50\n");
  auto ok = run_program(art, {}, dir.path(), env);
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(read_text(data / "out.csv"), "id,amount\n1,50\n");
}

// The payload is a function so that the zip is made inside the running test and not while the
// suite is being registered. `label` becomes the test's suffix in gtest, with the usual limit to
// letters, digits and underscores.
struct ArtifactBadPayloadCase {
  std::string_view label;
  std::function<std::string()> payload;
  std::string error;  // what follows "sorbel-runner: "; a prefix when it ends in "*"
  bool extracted;     // the payload itself is sound and lands in the cache
};

class ArtifactBadPayload : public testing::TestWithParam<ArtifactBadPayloadCase> {};

TEST_P(ArtifactBadPayload, StopsWithExitTwoBeforeAnythingRuns) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  // A good artifact already unpacked in the same cache stays as it was.
  write_text(dir.path() / "data" / "orders.csv", "id,amount\n1,50\n");
  const fs::path good = write_startable_artifact(dir.path() / "good",
                                            startable_artifact_payload("orders", artifact_orders_pipeline(dir.path() / "data"), {false}));
  EnvChanges env = artifact_test_env(cache);
  env["SORBEL_TEST_OUT"] = (dir.path() / "out.csv").string();
  // This has to succeed, because it creates the cache entry that `before[0]` refers to at the end
  // of the test.
  ASSERT_EQ(run_program(good, {}, dir.path(), env).code, 0);
  // Removed so that finding no file later says something about the bad artifact alone.
  fs::remove(dir.path() / "out.csv");
  const auto before = artifact_cache_entries(cache);

  const fs::path art = write_startable_artifact(dir.path() / "bad", c.payload());
  auto r = run_program(art, {}, dir.path(), env);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("sorbel-runner: ")) << r.err;
  // 15 is the length of the "sorbel-runner: " prefix checked just above, which also makes the
  // substr call valid.
  const std::string text = r.err.substr(15);
  // A trailing star asks for a prefix match: "open zip: *" compares the ten characters before the
  // star and leaves the detail after them free. Without a star the text plus one newline must be
  // the whole of stderr.
  if (c.error.ends_with('*')) {
    EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
  } else {
    EXPECT_EQ(text, c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  auto after = artifact_cache_entries(cache);
  // A payload refused while unpacking must add no folder, not even a temporary one. One that
  // unpacks well but holds no usable pipeline adds exactly one.
  EXPECT_EQ(after.size(), before.size() + (c.extracted ? 1 : 0));
  for (const auto& p : after) EXPECT_EQ(p.string().find("-tmp-"), std::string::npos) << p;
  EXPECT_TRUE(fs::exists(before[0] / ".sorbel-ok"));
}

// The archive is made whole and damaged afterwards, so its structure still reads well and only the
// stored checksum disagrees with the data. MARK gives the damaging helper a place to find inside
// the entry.
std::string artifact_crc_broken_payload() {
  std::string zip = testing_zip::make_zip({{"pipeline/p.json", "{\"nodes\": [], \"edges\": [], \"x\": \"MARK\"}", true}});
  return testing_zip::corrupt_entry_data(zip, "MARK");
}

// The traversal case puts a harmless entry before the bad one, so a refusal must also leave
// nothing of the entries that came earlier. In the last case the extension is in capitals, which
// shows that the search for a pipeline is case-sensitive; it happens after unpacking, hence the
// `true`.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactBadPayload,
    testing::Values(
        ArtifactBadPayloadCase{"parent_traversal", [] { return testing_zip::make_zip({{"pipeline/p.json", "{}"}, {"../x", "no"}}); },
                       "unsafe zip entry (parent traversal): ../x", false},
        ArtifactBadPayloadCase{"absolute", [] { return testing_zip::make_zip({{"/etc/x", "no"}}); },
                       "unsafe zip entry (absolute path): /etc/x", false},
        ArtifactBadPayloadCase{"crc_mismatch", artifact_crc_broken_payload, "read entry pipeline/p.json: *", false},
        ArtifactBadPayloadCase{"empty_payload", [] { return std::string(); }, "open zip: *", false},
        ArtifactBadPayloadCase{"no_pipeline", [] { return testing_zip::make_zip({{"pipeline/P.JSON", "{}"}}); },
                       "no pipeline json found under *", true}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(ArtifactStart, ATrailerThatDoesNotFitLeavesAnOrdinaryRunner) {
  TempDir dir;
  const fs::path art = dir.path() / "runner";
  {
    // The inner block closes the stream before the file is started: the data must be flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(art, std::ios::binary);
    f << testing_zip::read_file_bytes(runner_bin()) << "SORBEL01";
    // The length claims 2^40 bytes, far more than the file holds. The loop writes it lowest byte
    // first, giving 00 00 00 00 00 01 00 00 after the eight-character mark.
    const std::uint64_t too_long = 1ull << 40;
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>((too_long >> (8 * i)) & 0xff));
  }
  // A file made through a stream has no execute permission, so it is added here.
  fs::permissions(art, fs::perms(0755));
  auto r = run_program(art, {"--help"}, dir.path(), artifact_test_env(dir.path() / "cache"));
  EXPECT_EQ(r.code, 0) << r.err;
  // This heading belongs to the ordinary runner's help; an artifact would print its short usage
  // line instead.
  EXPECT_NE(r.out.find("EXIT CODES"), std::string::npos) << r.out;
  EXPECT_TRUE(artifact_cache_entries(dir.path() / "cache").empty());
}

TEST(ArtifactStart, TwoFirstStartsAtOnceShareOneExtraction) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  write_text(data / "orders.csv", "id,amount\n1,50\n");
  const fs::path art = write_startable_artifact(dir.path() / "app", startable_artifact_payload("orders", artifact_orders_pipeline(data), {}));
  const fs::path cache = dir.path() / "cache";
  EnvChanges env = artifact_test_env(cache);
  env["SORBEL_TEST_OUT"] = (data / "out.csv").string();
  // Both processes share the program, the workspace and an empty cache, so they compete for the
  // extraction and for the run lock. Each writes to its own output files, so the results can be
  // told apart.
  BackgroundProgram a(art, {}, dir.path(), env, dir.path() / "a.out", dir.path() / "a.err");
  BackgroundProgram b(art, {}, dir.path(), env, dir.path() / "b.out", dir.path() / "b.err");
  auto ra = a.wait_for(std::chrono::seconds(120));
  auto rb = b.wait_for(std::chrono::seconds(120));
  // Both must have ended within the limit before their results are dereferenced below.
  ASSERT_TRUE(ra && rb);
  int ran = 0;
  for (const auto* r : {&*ra, &*rb}) {
    if (r->code == 0) {
      ++ran;
      EXPECT_TRUE(r->out.starts_with("status   : ok\n")) << r->out;
    } else {
      // The one that lost the race for the run lock is refused, not run beside the other.
      EXPECT_EQ(r->code, 2) << r->out << r->err;
      EXPECT_NE(r->err.find("already running"), std::string::npos) << r->err;
    }
  }
  // Both may succeed, when one finishes before the other reaches the lock, so the count is a lower
  // bound. What must not happen is that neither ran.
  EXPECT_GE(ran, 1);
  auto folders = artifact_cache_entries(cache);
  // Whichever process unpacked first, one finished folder remains and the other's temporary work
  // is gone.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].string().find("-tmp-"), std::string::npos);
  EXPECT_EQ(read_text(data / "out.csv"), "id,amount\n1,50\n");
}

TEST(ArtifactStart, DuckDbTakesTheArtifactsBinFolderAsItsHome) {
  // DuckDB expands "~" from HOME, as it does when it looks for ~/.duckdb/extensions: a file
  // packed in bin/ is found through "~/" only when HOME is the artifact's bin folder.
  TempDir dir;
  const std::string doc = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Probe", "componentId": "src.csv", "properties": {"path": "~/home-probe.csv"}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "${ENV:SORBEL_TEST_OUT}"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
  // The probe file exists only inside the payload, so with any other HOME the source finds no file
  // and the run fails.
  const fs::path art = write_startable_artifact(
      dir.path() / "app", startable_artifact_payload("probe", doc, {false}, {{"bin/home-probe.csv", "who\nartifact-bin\n"}}));
  EnvChanges env = artifact_test_env(dir.path() / "cache");
  env["SORBEL_TEST_OUT"] = (dir.path() / "home.csv").string();
  auto r = run_program(art, {}, dir.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "home.csv"), "who\nartifact-bin\n");
}

TEST(ArtifactStart, StepsLoadTheirHelpersFromThePayloadNotFromBesideTheProgram) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // The script must start at column zero, as Python rejects stray indentation. The member's size
  // is set before addfile, which copies just that many bytes and would otherwise store an empty
  // file.
  write_text(data / "make.py", R"(import tarfile, io
with tarfile.open('a.tar', 'w') as t:
    data = b'hello\n'
    i = tarfile.TarInfo('x/one.txt'); i.size = len(data); t.addfile(i, io.BytesIO(data))
)");
  ASSERT_EQ(run_program("/usr/bin/python3", {"make.py"}, data).code, 0);
  write_text(data / "archives.csv", "uri\n" + (data / "a.tar").string() + "\n");
  // There is no sink: the extract step writes the files itself, so the test looks in the `landed`
  // folder instead of at an output CSV.
  const std::string doc = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Archives", "componentId": "src.csv", "properties": {"path": ")" +
                          (data / "archives.csv").string() + R"("}}},
    {"id": "unpack", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Unpack", "componentId": "xf.archive.extract", "properties": {"destination": ")" +
                          (data / "landed").string() + R"("}}}],
  "edges": [{"id": "e1", "source": "src", "target": "unpack"}]})";
  // The artifact's folder has no lib/sorbel above it: a TAR needs the archive module, and every
  // DuckDB child the child guard, which only the payload carries.
  const fs::path art = write_startable_artifact(dir.path() / "app", startable_artifact_payload("unpack", doc, {true}));
  // Guards the test's own premise: if helpers could be found relative to the program, a successful
  // run would prove nothing about the payload.
  ASSERT_FALSE(fs::exists(art.parent_path().parent_path() / "lib" / "sorbel"));
  auto r = run_program(art, {}, dir.path(), artifact_test_env(dir.path() / "cache"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(data / "landed" / "x" / "one.txt"), "hello\n");
  EXPECT_EQ(r.err.find("child guard"), std::string::npos) << r.err;

  // Without the helpers in the payload the same step cannot load its support.
  const fs::path bare = write_startable_artifact(dir.path() / "bare", startable_artifact_payload("unpack", doc, {false}));
  fs::remove_all(data / "landed");
  // The cache is shared with the full artifact, but a different payload gets an extraction folder
  // of its own, so the helpers unpacked earlier are not picked up.
  auto without = run_program(bare, {}, dir.path(), artifact_test_env(dir.path() / "cache"));
  // The program itself starts and the step fails inside the run, so the code is 1 and the reason
  // is part of the run's report.
  EXPECT_EQ(without.code, 1) << without.out << without.err;
  EXPECT_NE(without.out.find("support could not be loaded"), std::string::npos) << without.out << without.err;
}

// An Excel source reading every sheet of a workbook lists them through the XML module, which
// the artifact's folder has only in its payload.
TEST(ArtifactStart, AWorkbookSheetListIsReadThroughTheXmlModuleOfThePayload) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // Two sheets with the same header and one number each are enough to show that both are read and
  // in which order. The script needs openpyxl installed for the system's Python.
  write_text(data / "make.py", R"(import openpyxl
wb = openpyxl.Workbook()
wb.active.title = "Jan"
wb.active.append(["n"])
wb.active.append([1])
feb = wb.create_sheet("Feb")
feb.append(["n"])
feb.append([2])
wb.save("book.xlsx")
)");
  ASSERT_EQ(run_program("/usr/bin/python3", {"make.py"}, data).code, 0);
  const std::string doc = R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Book", "componentId": "src.excel", "properties": {"path": ")" +
                          (data / "book.xlsx").string() + R"(", "allSheets": true, "sheetColumn": true}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "${ENV:SORBEL_TEST_OUT}"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
  EnvChanges env = artifact_test_env(dir.path() / "cache");
  env["SORBEL_TEST_OUT"] = (data / "out.csv").string();
  const fs::path art = write_startable_artifact(dir.path() / "app", startable_artifact_payload("book", doc, {true}));
  auto r = run_program(art, {}, dir.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Rows follow the order of the sheets in the workbook, and `sheetColumn` adds the name of the
  // sheet each came from. The workbook's numbers are read as floating point, so 1 lands as 1.0.
  EXPECT_EQ(read_text(data / "out.csv"), "n,sheet_name\n1.0,Jan\n2.0,Feb\n");

  const fs::path bare = write_startable_artifact(dir.path() / "bare", startable_artifact_payload("book", doc, {false}));
  // The good run's output is removed first, so the last check can show that the failed run wrote
  // nothing.
  fs::remove(data / "out.csv");
  auto without = run_program(bare, {}, dir.path(), env);
  EXPECT_EQ(without.code, 1) << without.out << without.err;
  EXPECT_NE((without.out + without.err).find("xml support could not be loaded"), std::string::npos)
      << without.out << without.err;
  EXPECT_FALSE(fs::exists(data / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e

// The file step, archive extraction and the model registry through the real sorbel-runner, in
// a temporary workspace: what lands on disk, what the stage summaries say and the exit codes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Makes the JSON text of one pipeline node. Label and id are the same string, and edges refer to
// that id. It returns text, not a Json value, because pipeline() pastes nodes into its document by
// plain concatenation.
std::string node(const std::string& id, const std::string& type, const std::string& component,
                 const Json& props) {
  Json n{{"id", id},
         {"type", type},
         {"position", {{"x", 0}, {"y", 0}}},
         {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}};
  return n.dump();
}

// Joins ready-made node texts and numbers the edges e0, e1 and so on in the order given. The node
// strings go in unescaped, so each must already be valid JSON. A single node with no edges gives
// {"nodes":[{...}],"edges":[]}.
std::string pipeline(const std::vector<std::string>& nodes,
                     const std::vector<std::pair<std::string, std::string>>& edges) {
  std::string text = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
  text += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // The dump() call binds before the plus, so a separator and a string are joined here, not a
    // separator and a Json value.
    text += (i ? "," : "") + Json{{"id", "e" + std::to_string(i)}, {"source", edges[i].first},
                                  {"target", edges[i].second}}
                                 .dump();
  }
  return text + "]}";
}

// The nullopt means no value at all, as opposed to an empty string. Every run here passes it, and
// relative paths such as in.csv are expected under the working directory handed to the runner.
const EnvChanges kNoWorkspace{{"SORBEL_WORKSPACE", std::nullopt}};

TEST(FilesPipelineRun, FileStepCopiesAndAFailureFollowsFailOnError) {
  TempDir dir;
  // Two lines of four bytes each, newline included, which is where the 8 bytes in the expected
  // summary come from.
  write_text(dir.path() / "in.csv", "a,b\n1,2\n");
  // Neither out nor out/deep exists yet, so the step has to create both folders. The op is spelled
  // with a capital here and in lower case below, and both spellings must work. There are no edges,
  // because a file step runs on its own.
  write_text(dir.path() / "copy.json",
             pipeline({node("cp", "transform", "ctl.file",
                            Json{{"op", "Copy"}, {"source", "in.csv"}, {"destination", "out/deep/in.csv"}})},
                      {}));
  auto ok = run_runner({"--pipeline", "copy.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(read_text(dir.path() / "out" / "deep" / "in.csv"), "a,b\n1,2\n");
  EXPECT_NE(ok.out.find("copied 8 bytes to out/deep/in.csv"), std::string::npos) << ok.out;

  // failOnError is left out, so this run covers the default: the missing source is reported on
  // stdout and the exit code stays 0.
  write_text(dir.path() / "soft.json",
             pipeline({node("zip", "transform", "ctl.file",
                            Json{{"op", "archive"}, {"source", "none.csv"}, {"destination", "a.zip"}})},
                      {}));
  auto soft = run_runner({"--pipeline", "soft.json"}, dir.path(), kNoWorkspace);
  EXPECT_EQ(soft.code, 0) << soft.out << soft.err;
  EXPECT_NE(soft.out.find("ctl.file: source does not exist: none.csv (continuing, failOnError is off)"),
            std::string::npos)
      << soft.out;

  // The same node as before with failOnError set, so the changed exit code can only come from that
  // property.
  write_text(dir.path() / "hard.json",
             pipeline({node("zip", "transform", "ctl.file",
                            Json{{"op", "archive"}, {"source", "none.csv"}, {"destination", "a.zip"},
                                 {"failOnError", true}})},
                      {}));
  auto hard = run_runner({"--pipeline", "hard.json"}, dir.path(), kNoWorkspace);
  EXPECT_NE(hard.code, 0) << hard.out << hard.err;
  // Both streams are searched because the test fixes the wording of the error, not the stream it
  // arrives on.
  EXPECT_NE((hard.out + hard.err).find("ctl.file: source does not exist: none.csv"), std::string::npos)
      << hard.out << hard.err;
  // Checked after both failing runs, so it covers the tolerated failure as well as the fatal one.
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
}

TEST(FilesPipelineRun, ArchivesNamedByRowsLandAsMembersAndTheirRowsFlowOn) {
  TempDir dir;
  // The script fixes what the assertions rely on: one.csv is added to the tar before two.txt, the
  // zip member's name starts with ../, and c.rar is plain text. TarInfo needs its size set by
  // hand, since addfile copies only that many bytes.
  write_text(dir.path() / "make.py", R"(import tarfile, io, zipfile
with tarfile.open('a.tar.gz', 'w:gz') as t:
    for name, data in (('x/one.csv', b'1\n'), ('two.txt', b'22\n')):
        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))
with zipfile.ZipFile('b.zip', 'w') as z:
    z.writestr('../three.json', '{}')
open('c.rar', 'w').write('not an archive')
)");
  auto made = run_program("/usr/bin/python3", {"make.py"}, dir.path());
  ASSERT_EQ(made.code, 0) << made.err;
  // The extract node below names no column, so the header has to be uri. The row order decides
  // that the tar's members come first in members.csv.
  write_text(dir.path() / "archives.csv", "uri\na.tar.gz\nb.zip\n");
  const std::string doc = pipeline(
      {node("src", "source", "src.csv", Json{{"path", "archives.csv"}}),
       node("unpack", "transform", "xf.archive.extract", Json{{"destination", "landed"}}),
       node("out", "sink", "snk.csv", Json{{"path", "members.csv"}})},
      {{"src", "unpack"}, {"unpack", "out"}});
  write_text(dir.path() / "unpack.json", doc);
  auto r = run_runner({"--pipeline", "unpack.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "landed" / "x" / "one.csv"), "1\n");
  EXPECT_EQ(read_text(dir.path() / "landed" / "two.txt"), "22\n");
  // The member is called ../three.json, yet it lands inside the destination: the parent step is
  // dropped from the path on disk, while the member_name column keeps the name as stored.
  EXPECT_EQ(read_text(dir.path() / "landed" / "three.json"), "{}");
  auto lines = lines_of(read_text(dir.path() / "members.csv"));
  // One header, two tar members and one zip member make four lines. This is an ASSERT because the
  // checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << read_text(dir.path() / "members.csv");
  EXPECT_EQ(lines[0], "archive_uri,member_name,member_index,uri,media_type,compressed_size,size_bytes,sha256");
  // The content is a digit and a newline, hence 2 for both sizes. The prefix stops before the
  // hash. In the zip's row member_index is 0 again, as the count restarts with each archive.
  EXPECT_TRUE(lines[1].starts_with("a.tar.gz,x/one.csv,0,landed/x/one.csv,text/csv,2,2,")) << lines[1];
  EXPECT_TRUE(lines[3].starts_with("b.zip,../three.json,0,landed/three.json,application/json,")) << lines[3];

  // A file that is no archive stops the stage, whatever onError says.
  write_text(dir.path() / "archives.csv", "uri\nc.rar\n");
  // With onError set to skip, a damaged .tar.gz is passed over in the next test. Text under the
  // name c.rar is a different case and still fails the run.
  write_text(dir.path() / "unpack.json", pipeline(
      {node("src", "source", "src.csv", Json{{"path", "archives.csv"}}),
       node("unpack", "transform", "xf.archive.extract", Json{{"destination", "landed"}, {"onError", "skip"}}),
       node("out", "sink", "snk.csv", Json{{"path", "members.csv"}})},
      {{"src", "unpack"}, {"unpack", "out"}}));
  auto bad = run_runner({"--pipeline", "unpack.json"}, dir.path(), kNoWorkspace);
  EXPECT_NE(bad.code, 0);
  EXPECT_NE((bad.out + bad.err).find("archive: c.rar is not an archive this can open"), std::string::npos)
      << bad.out << bad.err;
}

TEST(FilesPipelineRun, ArchiveErrorsAreSkippedOrStopTheStageBeforeAnythingLands) {
  TempDir dir;
  // The name promises a gzipped tar but the content is plain text, so the failure comes from
  // trying to read it, not from its name.
  write_text(dir.path() / "broken.tar.gz", "not gzip at all");
  write_text(dir.path() / "make.py", R"(import zipfile
with zipfile.ZipFile('ok.zip', 'w') as z:
    z.writestr('a.txt', 'a')
)");
  ASSERT_EQ(run_program("/usr/bin/python3", {"make.py"}, dir.path()).code, 0);
  // Each call overwrites archives.csv and p.json but keeps the landed folder and members.csv, so
  // the calls share state. The last check of this test depends on the first call having extracted
  // nothing.
  auto unpack = [&](const std::string& csv, const Json& props) {
    write_text(dir.path() / "archives.csv", csv);
    write_text(dir.path() / "p.json",
               pipeline({node("src", "source", "src.csv", Json{{"path", "archives.csv"}}),
                         node("unpack", "transform", "xf.archive.extract", props),
                         node("out", "sink", "snk.csv", Json{{"path", "members.csv"}})},
                        {{"src", "unpack"}, {"unpack", "out"}}));
    return run_runner({"--pipeline", "p.json"}, dir.path(), kNoWorkspace);
  };
  auto skipped = unpack("uri\nbroken.tar.gz\n", Json{{"destination", "landed"}, {"onError", "skip"}});
  ASSERT_EQ(skipped.code, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.err.find("sorbel: archive.extract: skipping broken.tar.gz: query: "), std::string::npos)
      << skipped.err;
  EXPECT_NE(skipped.out.find("unchanged"), std::string::npos) << skipped.out;
  // A skipped archive is counted apart and not among the archives read, hence 0 from 0 with 1
  // skipped.
  EXPECT_NE(skipped.out.find("archive.extract: 0 member(s) from 0 archive(s) to landed (1 archive(s) skipped)"),
            std::string::npos)
      << skipped.out;
  // With no members at all the sink still writes the header, so later readers find the columns.
  EXPECT_EQ(read_text(dir.path() / "members.csv"),
            "archive_uri,member_name,member_index,uri,media_type,compressed_size,size_bytes,sha256\n");

  // The second row names no archive: the stage stops before the first one is opened.
  auto no_uri = unpack("uri,n\nok.zip,1\n,2\n", Json{{"destination", "landed"}});
  EXPECT_NE(no_uri.code, 0);
  EXPECT_NE((no_uri.out + no_uri.err).find("no 'uri' to read on an upstream row. Set the URI column to whichever "
                                          "column names the artifact."),
            std::string::npos)
      << no_uri.out << no_uri.err;
  // ok.zip is a valid archive and stands before the bad row, so a missing a.txt shows that the
  // rows are checked before any extraction starts.
  EXPECT_FALSE(fs::exists(dir.path() / "landed" / "a.txt"));
}

TEST(FilesPipelineRun, ModelCardIsWrittenWhenTheRunSucceeds) {
  TempDir dir;
  // The version comes from this row; the sink's properties give only the name and the folder.
  write_text(dir.path() / "trained.csv", "version,accuracy\n3,0.91\n");
  write_text(dir.path() / "model.json",
             pipeline({node("src", "source", "src.csv", Json{{"path", "trained.csv"}}),
                       node("reg", "sink", "snk.model", Json{{"name", " churn/v "}, {"path", "registry"}})},
                      {{"src", "reg"}}));
  auto r = run_runner({"--pipeline", "model.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("model: churn/v version 3 will be registered if this run succeeds"), std::string::npos)
      << r.out;
  // The name " churn/v " is trimmed to churn/v for the card, and its slash becomes an underscore
  // in the folder name, so it makes one folder and not two. The version is the file name.
  const fs::path card = dir.path() / "registry" / "churn_v" / "3.json";
  ASSERT_TRUE(fs::exists(card)) << r.out;
  Json parsed = Json::parse(read_text(card));
  // Compared with a number: a card holding the string "3" would fail.
  EXPECT_EQ(parsed["version"], 3);
  EXPECT_EQ(parsed["name"], "churn/v");
  // The time differs on each run, so only the UTC offset at its end can be checked.
  EXPECT_TRUE(parsed["registered_at"].get<std::string>().ends_with("+00:00"));
  // Comparing parsed documents keeps whitespace out of it; latest.json must hold the same card as
  // the newest version.
  EXPECT_EQ(Json::parse(read_text(dir.path() / "registry" / "churn_v" / "latest.json")), parsed);
}

}  // namespace
}  // namespace sorbel::e2e

// src.delta through the real runner where DuckDB's delta extension cannot be loaded (HOME is the
// test's folder): the current snapshot of tables the Delta sink wrote, after a checkpoint took
// the place of the first commits and after a later commit removed a file; a partitioned table
// with a column its files lack; and the tables this reader refuses.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

class DeltaSourceRun : public testing::Test {
 protected:
  std::string duck(const std::string& sql) {
    ProcResult r = run_program(duckdb_bin(), {":memory:", "-json", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << sql;
    return r.out;
  }
  ProcResult run(const std::string& source, const std::string& source_props, const std::string& sink,
                 const std::string& sink_props) {
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(source, source_props, sink, sink_props));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  // The table's rows through src.delta, as DuckDB's JSON rows of the Parquet file the run wrote.
  std::string read_table(const std::string& table) {
    ProcResult r = run("src.delta", R"({"path":")" + table + R"("})", "snk.parquet", R"({"path":"out.parquet"})");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return duck("SELECT * FROM 'out.parquet' ORDER BY ALL");
  }
  fs::path log_of(const std::string& table) const { return dir_.path() / table / "_delta_log"; }
  std::string commit_name(std::uint64_t v) const { return fmt::format("{:020}.json", v); }
  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

TEST_F(DeltaSourceRun, ReadsTheSnapshotAcrossACheckpointAndARemovedFile) {
  write_text(dir_.path() / "a.csv", "id,name\n1,a\n2,b\n");
  write_text(dir_.path() / "b.csv", "id,name\n3,c\n");
  ASSERT_EQ(run("src.csv", R"({"path":"a.csv"})", "snk.delta", R"({"path":"t"})").code, 0);
  ASSERT_EQ(run("src.csv", R"({"path":"b.csv"})", "snk.delta", R"({"path":"t"})").code, 0);
  // Version 0 starts the table, versions 1 and 2 add one file each.
  ASSERT_TRUE(fs::exists(log_of("t") / commit_name(2)));
  const std::string all = R"([{"id":1,"name":"a"},
{"id":2,"name":"b"},
{"id":3,"name":"c"}]
)";
  EXPECT_EQ(read_table("t"), all);
  EXPECT_EQ(duck("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM 'out.parquet')"),
            R"([{"column_name":"id","column_type":"BIGINT"},
{"column_name":"name","column_type":"VARCHAR"}]
)");

  // A checkpoint of version 2 holds every action so far; the commits it covers go.
  std::string actions;
  for (std::uint64_t v = 0; v <= 2; ++v) actions += read_text(log_of("t") / commit_name(v));
  std::string kept;
  for (const std::string& line : lines_of(actions))
    if (line.find("\"commitInfo\"") == std::string::npos) kept += line + "\n";
  write_text(dir_.path() / "cp.jsonl", kept);
  duck(fmt::format("COPY (SELECT * FROM read_json_auto('cp.jsonl')) TO '{}' (FORMAT PARQUET)",
                   (log_of("t") / "00000000000000000002.checkpoint.parquet").string()));
  write_text(log_of("t") / "_last_checkpoint", R"({"version":2,"size":4})");
  for (std::uint64_t v = 0; v <= 2; ++v) fs::remove(log_of("t") / commit_name(v));
  EXPECT_EQ(read_table("t"), all);

  // Version 3 removes the first file the checkpoint lists.
  const std::string first_file = nlohmann::json::parse(duck(
      "SELECT add.path AS p FROM read_parquet('t/_delta_log/00000000000000000002.checkpoint.parquet') "
      "WHERE add IS NOT NULL ORDER BY add.path"))[0]["p"];
  std::string left = duck(fmt::format("SELECT count(*) AS n FROM read_parquet('t/{}')", first_file));
  write_text(log_of("t") / commit_name(3),
             R"({"remove":{"path":")" + first_file + R"(","deletionTimestamp":1,"dataChange":true}})" + "\n");
  const std::string after = read_table("t");
  if (left == "[{\"n\":2}]\n")
    EXPECT_EQ(after, "[{\"id\":3,\"name\":\"c\"}]\n");
  else
    EXPECT_EQ(after, "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n");
}

// A partitioned table written by hand: the partition column comes from each file's values, a
// column no file holds is NULL, and the columns follow the schema's order.
constexpr std::string_view kPartitionedSchema =
    R"({\"type\":\"struct\",\"fields\":[{\"name\":\"id\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"p\",\"type\":\"integer\",\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"note\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"amount\",\"type\":\"decimal(10,2)\",\"nullable\":true,\"metadata\":{}}]})";

std::string first_commit(std::string_view protocol) {
  return fmt::format(
      "{}\n{{\"metaData\":{{\"id\":\"t1\",\"format\":{{\"provider\":\"parquet\",\"options\":{{}}}},\"schemaString\":\"{}\","
      "\"partitionColumns\":[\"p\"],\"configuration\":{{}},\"createdTime\":1}}}}\n",
      protocol, kPartitionedSchema);
}

constexpr std::string_view kPlainProtocol = R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
constexpr std::string_view kVectorProtocol =
    R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["deletionVectors","v2Checkpoint"],"writerFeatures":["deletionVectors","v2Checkpoint"]}})";

// The protocol's own inline deletion vector: rows 3, 4, 7, 11, 18 and 29.
std::string inline_vector(int cardinality = 6) {
  return fmt::format(R"(,"deletionVector":{{"storageType":"i","pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{{L","sizeInBytes":40,"cardinality":{}}})",
                     cardinality);
}

constexpr std::string_view kOneRecord = R"(,"stats":"{\"numRecords\":1}")";

std::string add_line(const std::string& path, const std::string& p, const std::string& extra = "") {
  return R"({"add":{"path":")" + path + R"(","partitionValues":{"p":)" + p +
         R"(},"size":1,"modificationTime":1,"dataChange":true)" + extra + "}}\n";
}

TEST_F(DeltaSourceRun, APartitionedTableTakesItsPartitionValuesFromTheLog) {
  fs::create_directories(dir_.path() / "pt" / "p=1");
  fs::create_directories(dir_.path() / "pt" / "p=2");
  duck("COPY (SELECT 10::BIGINT AS id, 1.5::DECIMAL(10,2) AS amount) TO 'pt/p=1/a.parquet' (FORMAT PARQUET); "
       "COPY (SELECT 20::BIGINT AS id, NULL::DECIMAL(10,2) AS amount) TO 'pt/p=2/b.parquet' (FORMAT PARQUET);");
  write_text(dir_.path() / "pt" / "_delta_log" / commit_name(0),
             first_commit(kPlainProtocol) + add_line("p=1/a.parquet", "\"1\"") + add_line("p=2/b.parquet", "\"2\""));
  EXPECT_EQ(read_table("pt"), R"([{"id":10,"p":1,"note":null,"amount":1.50},
{"id":20,"p":2,"note":null,"amount":null}]
)");
  EXPECT_EQ(duck("SELECT list(column_name || ' ' || column_type) AS c FROM (DESCRIBE SELECT * FROM 'out.parquet')"),
            R"j([{"c":["id BIGINT","p INTEGER","note VARCHAR","amount DECIMAL(10,2)"]}]
)j");
}

struct RefusedCase {
  std::string_view name;
  std::string log;     // the commits, each file's text in order from version 0
  std::string shows;  // {table} stands for the table's folder
};

class DeltaSourceRefusals : public DeltaSourceRun, public testing::WithParamInterface<RefusedCase> {};

TEST_P(DeltaSourceRefusals, NameWhatTheReaderCannotRead) {
  fs::create_directories(dir_.path() / "rt" / "p=1");
  duck("COPY (SELECT 1::BIGINT AS id) TO 'rt/p=1/a.parquet' (FORMAT PARQUET)");
  std::uint64_t version = 0;
  std::string_view log = GetParam().log;
  while (!log.empty()) {
    const std::size_t cut = log.find("\n---\n");
    write_text(dir_.path() / "rt" / "_delta_log" / commit_name(version), std::string(log.substr(0, cut)) + "\n");
    // "skip" leaves a version out of the log.
    version += log.substr(0, cut).starts_with("{\"skip") ? 2 : 1;
    log = cut == std::string_view::npos ? std::string_view() : log.substr(cut + 5);
  }
  ProcResult r = run("src.delta", R"({"path":"rt"})", "snk.parquet", R"({"path":"out.parquet"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("In (src): config: src.delta: "), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(replaced_all(GetParam().shows, "{table}", (dir_.path() / "rt").string())),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.parquet"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaSourceRefusals,
    testing::Values(
        RefusedCase{"deletion_vector_not_z85",
                    first_commit(kVectorProtocol) +
                        add_line("p=1/a.parquet", "\"1\"", R"(,"deletionVector":{"storageType":"i","pathOrInlineDv":"x","sizeInBytes":1,"cardinality":1})"),
                    "the deletion vector of p=1/a.parquet in the Delta table {table} not Z85 text"},
        RefusedCase{"deletion_vector_more_rows_than_its_cardinality",
                    first_commit(kVectorProtocol) + add_line("p=1/a.parquet", "\"1\"", inline_vector(5)),
                    "the deletion vector of p=1/a.parquet in the Delta table {table} holds more rows than its log entry's "
                    "cardinality (5)"},
        RefusedCase{"deletion_vector_fewer_rows_than_its_cardinality",
                    first_commit(kVectorProtocol) + add_line("p=1/a.parquet", "\"1\"", inline_vector(7)),
                    "the deletion vector of p=1/a.parquet in the Delta table {table} holds 6 rows, its log entry says 7"},
        // The file's statistics give its rows: a vector cannot delete more, nor a row past them.
        RefusedCase{"deletion_vector_more_rows_than_its_file",
                    first_commit(kVectorProtocol) +
                        add_line("p=1/a.parquet", "\"1\"", std::string(kOneRecord) + inline_vector()),
                    "the deletion vector of p=1/a.parquet in the Delta table {table} deletes 6 rows, more than its data file "
                    "holds (1)"},
        RefusedCase{"deletion_vector_row_past_its_file",
                    first_commit(kVectorProtocol) +
                        add_line("p=1/a.parquet", "\"1\"", R"(,"stats":"{\"numRecords\":20}")" + inline_vector()),
                    "the deletion vector of p=1/a.parquet in the Delta table {table} deletes row 29, past the 20 rows of its "
                    "data file"},
        RefusedCase{"deletion_vector_outside_the_table",
                    first_commit(kVectorProtocol) +
                        add_line("p=1/a.parquet", "\"1\"", R"(,"deletionVector":{"storageType":"p","pathOrInlineDv":"file:///etc/passwd","offset":1,"sizeInBytes":36,"cardinality":2})"),
                    "of node src names the deletion vector of p=1/a.parquet at /etc/passwd, outside the table's folder"},
        RefusedCase{"unknown_reader_feature",
                    first_commit(R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["variantType"],"writerFeatures":[]}})"),
                    "the table uses the Delta reader feature variantType"},
        RefusedCase{"missing_version", "{\"skip\":1}\n---\n" + first_commit(std::string(kPlainProtocol)),
                    "misses version 1"},
        RefusedCase{"file_outside_the_table", first_commit(std::string(kPlainProtocol)) + add_line("../elsewhere.parquet", "\"1\""),
                    "of node src names the data file ../elsewhere.parquet, outside the table's folder"}),
    [](const auto& i) { return std::string(i.param.name); });

// Symbolic links in the table's folder: one that stays inside is read like the file it names;
// one that leads out (a data file, a folder on a data file's way, a commit of the log) is
// refused, however the log's path reads.
struct LinkCase {
  std::string_view name;
  std::string link;    // below the table's folder
  std::string target;  // relative to the test's folder
  std::string shows;   // empty: the read succeeds
};

class DeltaSourceLinks : public DeltaSourceRun, public testing::WithParamInterface<LinkCase> {};

TEST_P(DeltaSourceLinks, ALinkMayNotLeadOutOfTheTable) {
  const LinkCase& c = GetParam();
  fs::create_directories(dir_.path() / "outside" / "p=1");
  fs::create_directories(dir_.path() / "lt" / "_delta_log");
  duck("COPY (SELECT 7::BIGINT AS id) TO 'outside/p=1/a.parquet' (FORMAT PARQUET)");
  write_text(dir_.path() / "outside" / commit_name(0), first_commit(std::string(kPlainProtocol)) +
                                                            add_line("p=1/a.parquet", "\"1\""));
  // What the link does not replace is the table's own.
  if (c.link != "p=1") {
    fs::create_directories(dir_.path() / "lt" / "p=1");
    fs::copy_file(dir_.path() / "outside" / "p=1" / "a.parquet", dir_.path() / "lt" / "p=1" / "b.parquet");
  }
  if (c.link != "p=1/a.parquet" && c.link != "p=1")
    fs::copy_file(dir_.path() / "outside" / "p=1" / "a.parquet", dir_.path() / "lt" / "p=1" / "a.parquet");
  if (c.link != "_delta_log/" + commit_name(0))
    fs::copy_file(dir_.path() / "outside" / commit_name(0), log_of("lt") / commit_name(0));
  fs::create_symlink(fs::absolute(dir_.path() / c.target), dir_.path() / "lt" / c.link);
  ProcResult r = run("src.delta", R"({"path":"lt"})", "snk.parquet", R"({"path":"out.parquet"})");
  if (c.shows.empty()) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(duck("SELECT id, p FROM 'out.parquet'"), "[{\"id\":7,\"p\":1}]\n");
    return;
  }
  EXPECT_NE(r.code, 0);
  const std::string table = (dir_.path() / "lt").string();
  EXPECT_NE((r.out + r.err).find("In (src): config: src.delta: the Delta table " + table + " of node src names " + c.shows +
                                 ", outside the table's folder " + table + " (a symbolic link on its way leads out)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.parquet"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaSourceLinks,
    testing::Values(LinkCase{"data_file_inside", "p=1/a.parquet", "lt/p=1/b.parquet", ""},
                    LinkCase{"data_file_outside", "p=1/a.parquet", "outside/p=1/a.parquet", "the data file p=1/a.parquet"},
                    LinkCase{"folder_outside", "p=1", "outside/p=1", "the data file p=1/a.parquet"},
                    LinkCase{"commit_outside", "_delta_log/00000000000000000000.json", "outside/00000000000000000000.json",
                             "the log file _delta_log/00000000000000000000.json"}),
    [](const auto& i) { return std::string(i.param.name); });

// The node's memory limit holds for the snapshot's read, as for any SQL stage.
TEST_F(DeltaSourceRun, TheNodesMemoryLimitHoldsForTheRead) {
  duck("COPY (SELECT range AS id, md5(range::VARCHAR) AS h FROM range(500000)) TO 'big.csv'");
  ASSERT_EQ(run("src.csv", R"({"path":"big.csv"})", "snk.delta", R"({"path":"bt"})").code, 0);
  ProcResult r = run("src.delta", R"({"path":"bt","memoryLimitMb":1})", "snk.parquet", R"({"path":"out.parquet"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("In (src): query: Out of Memory Error"), std::string::npos) << r.out << r.err;
}

TEST_F(DeltaSourceRun, AFolderWithoutALogIsNoTable) {
  fs::create_directories(dir_.path() / "empty");
  ProcResult r = run("src.delta", R"({"path":"empty"})", "snk.parquet", R"({"path":"out.parquet"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("(no _delta_log)"), std::string::npos) << r.out << r.err;
}


// A table with column mapping by name whose struct's two fields swapped their names (x is the
// column written as "y"): the run reads each field from its physical column, under its name.
TEST_F(DeltaSourceRun, AColumnMappedTableReadsNestedFieldsByPhysicalName) {
  auto field = [](const std::string& name, nlohmann::json type, const std::string& physical, int id) {
    return nlohmann::json{{"name", name}, {"type", std::move(type)}, {"nullable", true},
                          {"metadata", {{"delta.columnMapping.id", id}, {"delta.columnMapping.physicalName", physical}}}};
  };
  const nlohmann::json schema = {
      {"type", "struct"},
      {"fields",
       {field("id", "long", "col-id", 1),
        field("s", {{"type", "struct"}, {"fields", {field("x", "integer", "y", 3), field("y", "integer", "x", 4)}}},
              "col-s", 2)}}};
  fs::create_directories(dir_.path() / "cm");
  duck("COPY (SELECT 1::BIGINT AS \"col-id\", {'x': 10, 'y': 20} AS \"col-s\") TO 'cm/a.parquet' (FORMAT PARQUET)");
  const nlohmann::json protocol = {{"protocol",
                                    {{"minReaderVersion", 3},
                                     {"minWriterVersion", 7},
                                     {"readerFeatures", {"columnMapping"}},
                                     {"writerFeatures", {"columnMapping"}}}}};
  const nlohmann::json metadata = {{"metaData",
                                    {{"id", "cm"},
                                     {"format", {{"provider", "parquet"}, {"options", nlohmann::json::object()}}},
                                     {"schemaString", schema.dump()},
                                     {"partitionColumns", nlohmann::json::array()},
                                     {"configuration", {{"delta.columnMapping.mode", "name"}}},
                                     {"createdTime", 1}}}};
  write_text(log_of("cm") / commit_name(0),
             protocol.dump() + "\n" + metadata.dump() + "\n" +
                 R"({"add":{"path":"a.parquet","partitionValues":{},"size":1,"modificationTime":1,"dataChange":true,)"
                 R"("stats":"{\"numRecords\":1}"}})" "\n");
  ProcResult r = run("src.delta", R"({"path":"cm"})", "snk.parquet", R"({"path":"out.parquet"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok (1 rows) - delta: read version 0"), std::string::npos) << r.out;
  EXPECT_EQ(duck("SELECT * FROM 'out.parquet'"), "[{\"id\":1,\"s\":{\"x\":20,\"y\":10}}]\n");
}

// The two ends of a Python script that stores a deletion vector in a file of the table by a
// UUID, as writers store it: the UUID's Z85 text, then the portable bitmap (the 64-bit bitmap's
// one 32-bit bucket, `bucket`, made between the two) with its size and CRC-32. The script prints
// the file id and the bitmap's size.
constexpr const char* kVectorScriptHead = R"(import struct, sys, zlib
alphabet = '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#'
uuid = bytes(range(16))
z85 = ''
for i in range(0, 16, 4):
    v = int.from_bytes(uuid[i:i + 4], 'big')
    z85 += ''.join(alphabet[(v // 85 ** k) % 85] for k in range(4, -1, -1))
)";
constexpr const char* kVectorScriptTail = R"(bitmap = struct.pack('<IQI', 1681511377, 1, 0) + bucket
open(sys.argv[1] + '/deletion_vector_00010203-0405-0607-0809-0a0b0c0d0e0f.bin', 'wb').write(
    b'\x01' + struct.pack('>I', len(bitmap)) + bitmap + struct.pack('>I', zlib.crc32(bitmap)))
print(z85, len(bitmap))
)";

// A vector of the rows `sys.argv[2]` (comma-separated, below 65536) in an array container.
const std::string kVectorFile = std::string(kVectorScriptHead) + R"(rows = [int(r) for r in sys.argv[2].split(',')]
bucket = struct.pack('<IIHHI', 12346, 1, 0, len(rows) - 1, 16) + b''.join(struct.pack('<H', r) for r in rows)
)" + kVectorScriptTail;

// A small stored vector whose bitmap holds `sys.argv[2]` containers of every low 16-bit value
// (run containers: a run of 65536 rows each, 6 bytes), so 65536 rows a container: the 32-bit
// bitmap's cookie 12347 with the count, the run flags, each container's key and cardinality less
// one, their offsets, then the runs.
const std::string kFullRunVectorFile = std::string(kVectorScriptHead) + R"(n = int(sys.argv[2])
head = struct.pack('<HH', 12347, n - 1) + b'\xff' * ((n + 7) // 8)
head += b''.join(struct.pack('<HH', k, 65535) for k in range(n))
start = len(head) + 4 * n
head += b''.join(struct.pack('<I', start + 6 * k) for k in range(n))
bucket = head + struct.pack('<HHH', 1, 0, 65535) * n
)" + kVectorScriptTail;

// A vector of a few hundred bytes whose bitmap holds 4,194,304 rows while its log entry claims 2
// (and no statistics bound the file): the reader counts each bitmap before taking its rows out,
// and refuses it there, naming the table and the file.
TEST_F(DeltaSourceRun, ADeletionVectorIsDecodedNoFurtherThanItsCardinality) {
  fs::create_directories(dir_.path() / "big" / "p=1");
  duck("COPY (SELECT range::BIGINT AS id FROM range(3)) TO 'big/p=1/a.parquet' (FORMAT PARQUET)");
  ProcResult made = run_program("/usr/bin/python3", {"-c", kFullRunVectorFile, (dir_.path() / "big").string(), "64"},
                                dir_.path(), env_);
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find(' '));
  const int size = std::stoi(made.out.substr(made.out.find(' ') + 1));
  ASSERT_LT(size, 1000);
  write_text(log_of("big") / commit_name(0),
             first_commit(kVectorProtocol) +
                 add_line("p=1/a.parquet", "\"1\"",
                          fmt::format(R"(,"deletionVector":{{"storageType":"u","pathOrInlineDv":"{}","offset":1,)"
                                      R"("sizeInBytes":{},"cardinality":2}})",
                                      id, size)));
  ProcResult r = run("src.delta", R"({"path":"big"})", "snk.parquet", R"({"path":"out.parquet"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find(fmt::format("In (src): config: src.delta: the deletion vector of p=1/a.parquet in the "
                                             "Delta table {} holds more rows than its log entry's cardinality (2)",
                                             (dir_.path() / "big").string())),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.parquet"));
}

// A partitioned table whose commits replace a file's deletion vector by adding the file with
// the new vector before removing it with the old, as the protocol allows: the file is keyed by
// its path and its vector's id, so it stays, with the rows of its newest vector dropped. The
// same state comes from the commits alone and from a v2 checkpoint whose file actions are in a
// sidecar.
TEST_F(DeltaSourceRun, ADeletionVectorReplacedInACommitKeepsItsFileAndDropsItsRows) {
  fs::create_directories(dir_.path() / "dv" / "p=1");
  fs::create_directories(dir_.path() / "dv" / "p=2");
  duck("COPY (SELECT range::BIGINT AS id FROM range(30)) TO 'dv/p=1/a.parquet' (FORMAT PARQUET); "
       "COPY (SELECT (100 + range)::BIGINT AS id FROM range(5)) TO 'dv/p=2/b.parquet' (FORMAT PARQUET);");
  ProcResult made = run_program("/usr/bin/python3", {"-c", kVectorFile, (dir_.path() / "dv").string(), "0,3,4,7,11,18,29"},
                                dir_.path(), env_);
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find(' '));
  const std::string file_vector = fmt::format(
      R"(,"deletionVector":{{"storageType":"u","pathOrInlineDv":"{}","offset":1,"sizeInBytes":{},"cardinality":7}})", id,
      std::stoi(made.out.substr(made.out.find(' ') + 1)));
  const fs::path log = log_of("dv");
  write_text(log / commit_name(0), first_commit(kVectorProtocol) + add_line("p=1/a.parquet", "\"1\"") +
                                       add_line("p=2/b.parquet", "\"2\""));
  const std::string remove_a = R"({"remove":{"path":"p=1/a.parquet","deletionTimestamp":1,"dataChange":true)";
  write_text(log / commit_name(1), add_line("p=1/a.parquet", "\"1\"", inline_vector()) + remove_a + "}}\n");
  write_text(log / commit_name(2), add_line("p=1/a.parquet", "\"1\"", file_vector) + remove_a + inline_vector() + "}}\n");
  // Rows 0, 3, 4, 7, 11, 18 and 29 of a are gone; b is whole.
  const std::string expected = duck(
      "SELECT range::BIGINT AS id, 1 AS p FROM range(30) WHERE range NOT IN (0, 3, 4, 7, 11, 18, 29) "
      "UNION ALL SELECT (100 + range)::BIGINT, 2 FROM range(5) ORDER BY ALL");
  const std::string read = "SELECT id, p FROM 'out.parquet' ORDER BY ALL";
  read_table("dv");
  EXPECT_EQ(duck(read), expected);

  // Version 1 in a v2 checkpoint: its file actions in a sidecar Parquet file.
  fs::create_directories(log / "_sidecars");
  duck(fmt::format(
      "COPY (SELECT * FROM (VALUES ({{'path': 'p=1/a.parquet', 'partitionValues': MAP {{'p': '1'}}, 'deletionVector': "
      "{{'storageType': 'i', 'pathOrInlineDv': 'wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{{L', 'sizeInBytes': 40, "
      "'cardinality': 6}}}}), ({{'path': 'p=2/b.parquet', 'partitionValues': MAP {{'p': '2'}}, 'deletionVector': NULL}})) "
      "t(add)) TO '{}' (FORMAT PARQUET)",
      (log / "_sidecars" / "s1.parquet").string()));
  const std::string metadata_line = lines_of(read_text(log / commit_name(0)))[1];
  write_text(log / "00000000000000000001.checkpoint.80a083e8-7026-4e79-81be-64bd76c43a11.json",
             R"({"checkpointMetadata":{"version":1}})" "\n" + std::string(kVectorProtocol) + "\n" + metadata_line +
                 "\n" R"({"sidecar":{"path":"s1.parquet","sizeInBytes":1,"modificationTime":1}})" "\n");
  fs::remove(log / commit_name(0));
  fs::remove(log / commit_name(1));
  read_table("dv");
  EXPECT_EQ(duck(read), expected);
}

// The real tables of other writers (a Databricks table with a deletion vector in a file, a v2
// checkpoint with a sidecar and an identity column, a classic checkpoint), as their source
// projects expect them.
struct FixtureCase {
  std::string_view name;
  std::string table;
  std::string summary;  // the rows' count and sums, as DuckDB prints them
  std::string sql;
};

class DeltaFixtures : public DeltaSourceRun, public testing::WithParamInterface<FixtureCase> {};

fs::path lakehouse_delta() { return fs::path(SORBEL_SOURCE_DIR) / ".." / "shared" / "fixtures" / "lakehouse" / "delta"; }

// The run's count of the source, which the log's statistics and the deletion vectors give, is
// the rows read.
TEST_P(DeltaFixtures, ReadAsTheirWritersExpect) {
  const FixtureCase& c = GetParam();
  if (!fs::exists(lakehouse_delta() / c.table)) GTEST_SKIP() << "the lakehouse fixtures are not beside the source folder";
  ProcResult r = run("src.delta", R"({"path":")" + (lakehouse_delta() / c.table).string() + R"("})", "snk.parquet",
                     R"({"path":"out.parquet"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck(c.sql), c.summary);
  const std::string n = duck("SELECT count(*) AS n FROM 'out.parquet'");
  const std::string rows = n.substr(n.find(':') + 1, n.find('}') - n.find(':') - 1);
  EXPECT_NE(r.out.find(fmt::format("ok ({} rows) - delta: read version", rows)), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaFixtures,
    testing::Values(FixtureCase{"deletion_vector_file", "table-with-dv-small", "[{\"n\":8,\"s\":36}]\n",
                                "SELECT count(*) AS n, sum(value) AS s FROM 'out.parquet'"},
                    FixtureCase{"v2_checkpoint_with_sidecar", "checkpoint-v2-table",
                                "[{\"n\":44,\"s\":990,\"names\":11,\"first\":\"2025-08-09 14:44:18.184471+00\"}]\n",
                                "SELECT count(*) AS n, sum(id) AS s, count(DISTINCT name) AS names, min(created_at)::VARCHAR "
                                "AS first FROM 'out.parquet'"},
                    FixtureCase{"classic_checkpoint", "simple_table_with_checkpoint", "[{\"n\":11,\"s\":45}]\n",
                                "SELECT count(*) AS n, sum(version) AS s FROM 'out.parquet'"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::e2e

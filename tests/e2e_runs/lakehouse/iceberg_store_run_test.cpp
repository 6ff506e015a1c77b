// src.iceberg given an s3:// or az:// table path, without a catalog, through the real runner where
// DuckDB has neither iceberg nor httpfs: the table's metadata and files are fetched from s3rver (a
// real S3 server on loopback, filled by botocore) or Azurite (Azure's own Blob Storage server,
// filled by Microsoft's Blob client) with the node's keys, the newest metadata file of its
// metadata folder read, and no object outside the table's location.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_runs/lakehouse/iceberg_tables.h"
#include "tests/support/storage_peers.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kIcebergStoreBotocore = R"(import sys, os, botocore.session
from botocore.config import Config
endpoint, op, bucket = sys.argv[1], sys.argv[2], sys.argv[3]
s3 = botocore.session.get_session().create_client('s3', region_name='us-east-1', endpoint_url=endpoint,
    aws_access_key_id='S3RVER', aws_secret_access_key='S3RVER', config=Config(s3={'addressing_style': 'path'}))
if op == 'mb':
    if bucket not in [b['Name'] for b in s3.list_buckets()['Buckets']]: s3.create_bucket(Bucket=bucket)
elif op == 'putdir':
    for folder, _, names in os.walk(sys.argv[5]):
        for n in names:
            path = os.path.join(folder, n)
            s3.put_object(Bucket=bucket, Key=sys.argv[4] + '/' + os.path.relpath(path, sys.argv[5]), Body=open(path, 'rb').read())
)";

constexpr std::string_view kStoreIdName =
    R"([{"id":1,"name":"id","required":false,"type":"long"},{"id":2,"name":"name","required":false,"type":"string"}])";


// The table of the store cases, made in `t` to be put at `location` (s3://lake/wh/t,
// az://box/wh/t): two data files, and a position delete of the first file's second row that
// names it by its place in the store; no version hint, so the reader finds the newest metadata.
void write_two_file_store_table(const fs::path& t, const std::string& location) {
  fs::create_directories(t / "data");
  run_duck(t / "data",
           "COPY (SELECT range AS id, 'a' || range AS name FROM range(3)) TO 'a.parquet' (FORMAT parquet, FIELD_IDS {id: 1, name: 2});"
           "COPY (SELECT 10::BIGINT AS id, 'b' AS name) TO 'b.parquet' (FORMAT parquet, FIELD_IDS {id: 1, name: 2});"
           "COPY (SELECT '" + location + "/data/a.parquet' AS file_path, 1::BIGINT AS pos) TO 'pos.parquet' "
           "(FORMAT parquet, FIELD_IDS {file_path: 2147483546, pos: 2147483545});");
  write_crafted_table(t, CraftedTable{2, std::string(kStoreIdName), {}, {{"a.parquet", 0, 1, 3}, {"b.parquet", 0, 1, 1}},
                                      {{"pos.parquet", 1, 1, 1}}, "{}", location});
  fs::remove(t / "metadata" / "version-hint.text");
}

class IcebergStoreRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s3_.start(dir_.path() / "s3rver"), "");
    botocore({"mb", "lake"});
  }
  void botocore(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", kIcebergStoreBotocore, s3_.endpoint()};
    all.insert(all.end(), args.begin(), args.end());
    ProcResult r = run_program("/usr/bin/python3", all, dir_.path(), {{"HOME", dir_.path().string()}});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string props(const std::string& path) {
    return nlohmann::json{{"path", path},     {"accessKey", "S3RVER"},     {"secretKey", "S3RVER"},
                          {"endpoint", s3_.endpoint()}, {"urlStyle", "path"}}
        .dump();
  }
  testing_peers::S3rverPeer s3_;
  TempDir dir_;
};

// Two data files and a position delete, under s3://lake/wh/t; an older metadata file that is no
// JSON shows that the newest is the one read.
TEST_F(IcebergStoreRun, ATableInTheStoreReadsThroughTheObjectLayer) {
  const fs::path t = dir_.path() / "t";
  write_two_file_store_table(t, "s3://lake/wh/t");
  write_text(t / "metadata" / "v0.metadata.json", "not the newest");
  botocore({"putdir", "lake", "wh/t", t.string()});
  fs::remove_all(t);

  ProcResult r = run_iceberg_read(dir_.path(), props("s3://lake/wh/t"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(run_duck(dir_.path(), "SELECT * FROM 'out.parquet' ORDER BY id"),
            "[{\"id\":0,\"name\":\"a0\"},\n{\"id\":2,\"name\":\"a2\"},\n{\"id\":10,\"name\":\"b\"}]\n");
  EXPECT_NE(r.out.find("iceberg: read snapshot 7 of s3://lake/wh/t (2 data files, 1 delete file)"), std::string::npos) << r.out;

  // Named by its metadata file: the same rows.
  r = run_iceberg_read(dir_.path(), props("s3://lake/wh/t/metadata/v1.metadata.json"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(run_duck(dir_.path(), "SELECT count(*) AS n FROM 'out.parquet'"), "[{\"n\":3}]\n");
}

// A data file the metadata places outside the table's location is never fetched; a path with no
// metadata folder is no table.
TEST_F(IcebergStoreRun, NoObjectOutsideTheTablesLocationIsRead) {
  const fs::path t = dir_.path() / "t";
  fs::create_directories(t / "data");
  run_duck(t / "data", "COPY (SELECT 1::BIGINT AS id, 'x' AS name) TO 'a.parquet' (FORMAT parquet, FIELD_IDS {id: 1, name: 2});");
  write_crafted_table(t, CraftedTable{2, std::string(kStoreIdName), {}, {{"../../other/a.parquet"}}, {}, "{}", "s3://lake/wh/t"});
  botocore({"putdir", "lake", "wh/t", t.string()});
  botocore({"putdir", "lake", "wh/other", (t / "data").string()});

  ProcResult r = run_iceberg_read(dir_.path(), props("s3://lake/wh/t"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("In (src): config: src.iceberg: the table s3://lake/wh/t of node src names the file "
                                 "s3://lake/wh/t/data/../../other/a.parquet, outside the table's location s3://lake/wh/t"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.parquet"));

  r = run_iceberg_read(dir_.path(), props("s3://lake/nothing"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("there is no Iceberg table at s3://lake/nothing (no metadata file in s3://lake/nothing/metadata/)"),
            std::string::npos)
      << r.out << r.err;
}

// ----- Azure Blob Storage -----

class IcebergAzureRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(azure_.start(dir_.path() / "azurite"), "");
    blob_client({"mkcontainer", "box"});
  }
  // Microsoft's Blob client.
  void blob_client(const std::vector<std::string>& args) {
    std::vector<std::string> all{testing_peers::AzuritePeer::client_script().string()};
    all.insert(all.end(), args.begin(), args.end());
    ProcResult r = run_program("/usr/bin/node", all, dir_.path(),
                               {{"HOME", dir_.path().string()},
                                {"NODE_PATH", testing_peers::AzuritePeer::node_path().string()},
                                {"AZURE_STORAGE_CONNECTION_STRING", azure_.connection_string()}});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string props(const std::string& path) const {
    return nlohmann::json{{"path", path},
                          {"accountName", testing_peers::AzuritePeer::kAccount},
                          {"accountKey", testing_peers::AzuritePeer::kKey},
                          {"endpoint", azure_.endpoint()}}
        .dump();
  }
  testing_peers::AzuritePeer azure_;
  TempDir dir_;
};

// The table of the S3 case in a container: two data files and a position delete under
// az://box/wh/t, read with the account's Shared Key, which Azurite checks on every request; a data
// file the metadata places in another folder of the container is refused before it is fetched.
TEST_F(IcebergAzureRun, ATableInAContainerReadsThroughTheObjectLayer) {
  const fs::path t = dir_.path() / "t";
  write_two_file_store_table(t, "az://box/wh/t");
  blob_client({"putdir", "box", "wh/t", t.string()});

  ProcResult r = run_iceberg_read(dir_.path(), props("az://box/wh/t"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(run_duck(dir_.path(), "SELECT * FROM 'out.parquet' ORDER BY id"),
            "[{\"id\":0,\"name\":\"a0\"},\n{\"id\":2,\"name\":\"a2\"},\n{\"id\":10,\"name\":\"b\"}]\n");
  EXPECT_NE(r.out.find("iceberg: read snapshot 7 of az://box/wh/t (2 data files, 1 delete file)"), std::string::npos) << r.out;

  // A wrong key: Azurite refuses the listing, and nothing is read.
  nlohmann::json wrong = nlohmann::json::parse(props("az://box/wh/t"));
  wrong["accountKey"] = "d3Jvbmc=";
  r = run_iceberg_read(dir_.path(), wrong.dump());
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("HTTP 403"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.parquet"));

  const fs::path u = dir_.path() / "u";
  fs::create_directories(u / "data");
  write_crafted_table(u, CraftedTable{2, std::string(kStoreIdName), {}, {{"../../other/a.parquet"}}, {}, "{}", "az://box/wh/u"});
  blob_client({"putdir", "box", "wh/u", u.string()});
  blob_client({"putdir", "box", "wh/other", (t / "data").string()});
  r = run_iceberg_read(dir_.path(), props("az://box/wh/u"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("In (src): config: src.iceberg: the table az://box/wh/u of node src names the file "
                                 "az://box/wh/u/data/../../other/a.parquet, outside the table's location az://box/wh/u"),
            std::string::npos)
      << r.out << r.err;
}

// What the layer does not read, refused by name when the pipeline compiles: a table in Cloud
// Storage (no server of it here), and an Azure path that names the account's host for a container.
TEST(IcebergStorePaths, OtherStoresAreRefusedByName) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"gs://lake/wh/t", "gs://lake/wh/t is in Cloud Storage, which the engine's own Iceberg layer does not read"},
      {"az://devstoreaccount1.blob.core.windows.net/box/wh/t",
       "az://devstoreaccount1.blob.core.windows.net/box/wh/t names the account's host; an Iceberg table in Azure Blob "
       "Storage is named az://{container}/{path}"},
  };
  for (const auto& [path, shows] : cases) {
    ProcResult r = run_iceberg_read(dir.path(), nlohmann::json{{"path", path}}.dump());
    EXPECT_NE(r.code, 0) << path;
    EXPECT_NE((r.out + r.err).find(shows), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace sorbel::e2e

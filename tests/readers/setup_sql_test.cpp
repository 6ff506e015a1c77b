#include "engine/readers/setup_sql.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/readers/source_helpers.h"

namespace sorbel {
namespace {

struct SetupCase {
  const char* name;
  const char* id;
  const char* props;
  const char* sql;
};

class SetupSql : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupSql, Builds) {
  EXPECT_EQ(build_setup_sql(GetParam().id, Json::parse(GetParam().props)), GetParam().sql);
}

INSTANTIATE_TEST_SUITE_P(
    UserSql, SetupSql,
    testing::Values(
        SetupCase{"spatial_call", "code.sql", R"J({"sql":"SELECT ST_Area(geom) FROM input"})J",
                  "LOAD spatial; "},
        SetupCase{"first_name_is_not_spatial", "code.sql", R"({"sql":"SELECT first_name FROM input"})", ""},
        SetupCase{"leading_st", "code.sqltemplate", R"J({"sql":"st_x(p)"})J", "LOAD spatial; "},
        SetupCase{"st_after_blank", "code.sql", R"J({"sql":"SELECT a, st_area(g)"})J",
                  "LOAD spatial; "},
        SetupCase{"extension_list_deduplicated", "code.sql",
                  R"({"loadSpatial":true,"loadExtensions":"h3, spatial,H3 a5"})",
                  "LOAD spatial; LOAD h3; LOAD a5; "},
        // Only letters, digits and '_' survive, so a name cannot extend the statement.
        SetupCase{"names_stripped", "code.sql", R"({"loadExtensions":["h3;x", 7, "json; DROP"]})",
                  "LOAD h3x; LOAD jsondrop; "},
        SetupCase{"spatial_not_twice_from_sql", "code.sql", R"J({"sql":"st_x(p)","loadExtensions":"spatial"})J",
                  "LOAD spatial; "}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SqlServer, SetupSql,
    testing::Values(
        SetupCase{"bulk_false", "snk.sqlserver", R"({"bulk":false,"host":"h"})", ""},
        SetupCase{"no_host", "snk.synapse", R"({"bulk":true})", ""},
        SetupCase{"defaults", "snk.sqlserver", R"({"host":"db"})",
                  "LOAD mssql; SET mssql_insert_batch_size = 1000; "
                  "ATTACH 'server={db,1433};encrypt=true' AS sorbel_dst (TYPE mssql); "},
        SetupCase{"string_port_and_big_batch", "snk.sqlserver", R"({"host":"db","port":"1500","batchSize":5000})",
                  "LOAD mssql; SET mssql_insert_batch_size = 1000; "
                  "ATTACH 'server={db,1433};encrypt=true' AS sorbel_dst (TYPE mssql); "},
        SetupCase{"all_parts", "snk.synapse",
                  R"({"bulk":"yes","host":"db","port":1500,"database":"dw","username":"u","password":"p",
                      "encrypt":false,"trustCert":true,"batchSize":0})",
                  "LOAD mssql; SET mssql_insert_batch_size = 1000; "
                  "ATTACH 'server={db,1500};database={dw};user={u};password={p};encrypt=false;"
                  "TrustServerCertificate=true' AS sorbel_dst (TYPE mssql); "},
        // A ';' inside a braced value cannot start an option; '}' is doubled and "'" is escaped.
        SetupCase{"password_cannot_add_options", "snk.sqlserver",
                  R"({"host":"db","user":"u","password":"x;encrypt=false}'","batchSize":250})",
                  "LOAD mssql; SET mssql_insert_batch_size = 250; "
                  "ATTACH 'server={db,1433};user={u};password={x;encrypt=false}}''};encrypt=true' "
                  "AS sorbel_dst (TYPE mssql); "}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PostgresMysql, SetupSql,
    testing::Values(
        SetupCase{"pg_defaults", "src.postgres", R"({"host":"h","database":"d","user":"u","password":"p"})",
                  "LOAD postgres; ATTACH 'host=h port=5432 dbname=d user=u password=p' AS sorbel_src "
                  "(TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"redshift_port", "src.redshift", R"({"host":"h"})",
                  "LOAD postgres; ATTACH 'host=h port=5439' AS sorbel_src (TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"sink_port_zero", "snk.postgres", R"({"host":"h","port":0})",
                  "LOAD postgres; ATTACH 'host=h port=5432' AS sorbel_dst (TYPE POSTGRES); "},
        SetupCase{"snk_redshift", "snk.redshift", R"({"host":"h"})",
                  "LOAD postgres; ATTACH 'host=h port=5439' AS sorbel_dst (TYPE POSTGRES); "},
        SetupCase{"no_host", "src.cockroach", R"({"database":"d"})", ""},
        SetupCase{"quoted_values", "src.pgvector", R"({"host":"my host","password":"it's"})",
                  "LOAD postgres; ATTACH 'host=''my host'' port=5432 password=''it\\''s''' AS sorbel_src "
                  "(TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"pg_ssl_and_extras", "src.postgres",
                  R"({"host":"h","username":"u","sslmode":"require","sslrootcert":"/c/root.crt","sslcert":"c",
                      "sslkey":"k","connectTimeout":" 10 ","options":"-c search_path=x","connParams":" a=1 "})",
                  "LOAD postgres; ATTACH 'host=h port=5432 user=u sslmode=require sslrootcert=/c/root.crt "
                  "sslcert=c sslkey=k connect_timeout=10 options=''-c search_path=x'' a=1' AS sorbel_src "
                  "(TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"user_wins_even_empty", "src.postgres", R"({"host":"h","user":"","username":"u"})",
                  "LOAD postgres; ATTACH 'host=h port=5432' AS sorbel_src (TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"conn_string", "src.postgres", R"({"connString":"  postgresql://u@h/d  ","host":"x"})",
                  "LOAD postgres; ATTACH 'postgresql://u@h/d' AS sorbel_src (TYPE POSTGRES, READ_ONLY); "},
        SetupCase{"connection_string_alt", "src.mysql", R"({"connectionString":"host=h"})",
                  "LOAD mysql; ATTACH 'host=h' AS sorbel_src (TYPE MYSQL, READ_ONLY); "},
        SetupCase{"mysql_db_key", "src.mysql", R"({"host":"h","database":"d","sslmode":"x","extraParams":"z=1"})",
                  "LOAD mysql; ATTACH 'host=h port=3306 database=d z=1' AS sorbel_src (TYPE MYSQL, READ_ONLY); "},
        SetupCase{"read_only_no", "src.mariadb", R"({"host":"h","readOnly":" No "})",
                  "LOAD mysql; ATTACH 'host=h port=3306' AS sorbel_src (TYPE MYSQL); "},
        SetupCase{"read_only_number_keeps", "src.mysql", R"({"host":"h","readOnly":1})",
                  "LOAD mysql; ATTACH 'host=h port=3306' AS sorbel_src (TYPE MYSQL, READ_ONLY); "},
        SetupCase{"read_only_false", "src.postgres", R"({"host":"h","readOnly":false})",
                  "LOAD postgres; ATTACH 'host=h port=5432' AS sorbel_src (TYPE POSTGRES); "},
        SetupCase{"mysql_sink_no_transactions", "snk.mysql", R"({"host":"h","transactions":false})",
                  "LOAD mysql; SET mysql_enable_transactions = false; ATTACH 'host=h port=3306' AS sorbel_dst "
                  "(TYPE MYSQL); "},
        SetupCase{"mariadb_sink", "snk.mariadb", R"({"host":"h","readOnly":true})",
                  "LOAD mysql; ATTACH 'host=h port=3306' AS sorbel_dst (TYPE MYSQL); "}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AttachedServices, SetupSql,
    testing::Values(
        SetupCase{"motherduck_source", "src.motherduck", R"({"database":"analytics"})",
                  "ATTACH 'md:analytics' AS sorbel_src (READ_ONLY); "},
        SetupCase{"motherduck_sink_token", "snk.motherduck", R"({"database":"a'b","token":"t'k"})",
                  "LOAD motherduck; SET motherduck_token='t''k'; ATTACH 'md:a''b' AS sorbel_dst; "},
        SetupCase{"motherduck_none", "src.motherduck", R"({"token":"t"})", ""},
        SetupCase{"quack_default_port", "src.quack", R"({"host":"dbhost"})",
                  "ATTACH 'quack:dbhost:9494' AS sorbel_src (READ_ONLY); "},
        SetupCase{"quack_host_port", "src.quack", R"({"host":"dbhost:7000","port":1})",
                  "ATTACH 'quack:dbhost:7000' AS sorbel_src (READ_ONLY); "},
        SetupCase{"quack_ipv6_token", "snk.quack", R"({"host":"[::1]","token":"s","port":"77"})",
                  "CREATE OR REPLACE SECRET sorbel_quack_secret (TYPE QUACK, TOKEN 's'); "
                  "ATTACH 'quack:[::1]:9494' AS sorbel_dst; "},
        SetupCase{"ducklake_source", "src.ducklake", R"({"path":"cat.ducklake"})",
                  "LOAD ducklake; ATTACH 'ducklake:cat.ducklake' AS sorbel_src (READ_ONLY); "},
        SetupCase{"ducklake_diff_source", "src.ducklake.diff", R"({"path":"c.db"})",
                  "LOAD ducklake; ATTACH 'ducklake:c.db' AS sorbel_src (READ_ONLY); "},
        SetupCase{"ducklake_sink", "snk.ducklake", R"({"path":"c.db"})",
                  "LOAD ducklake; ATTACH 'ducklake:c.db' AS sorbel_dst; "},
        SetupCase{"bigquery_source", "src.bigquery", R"({"project":"p1","dataset":"  "})",
                  "LOAD bigquery; ATTACH 'project=p1' AS sorbel_src "
                  "(TYPE bigquery, READ_ONLY); "},
        SetupCase{"bigquery_sink", "snk.bigquery", R"({"project":"p1","dataset":"d"})",
                  "LOAD bigquery; ATTACH 'project=p1 dataset=d' AS sorbel_dst "
                  "(TYPE bigquery); "},
        SetupCase{"bigquery_none", "src.bigquery", R"({"dataset":"d"})", ""}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lakehouse, SetupSql,
    testing::Values(
        SetupCase{"iceberg_path", "src.iceberg", R"({"path":"t"})", "LOAD iceberg; "},
        SetupCase{"iceberg_rest_no_auth", "src.iceberg",
                  R"({"catalog":"REST","warehouse":" wh ","catalogUri":"http://cat"})",
                  "LOAD iceberg; LOAD httpfs; ATTACH 'wh' AS sorbel_src (TYPE iceberg, ENDPOINT 'http://cat', "
                  "AUTHORIZATION_TYPE 'none'); "},
        SetupCase{"iceberg_rest_oauth", "snk.iceberg",
                  R"({"catalog":"rest","authType":" OAuth2 ","clientId":"id","clientSecret":"s'x",
                      "oauth2Scope":"PRINCIPAL_ROLE:ALL","catalogUri":"u","warehouse":"w"})",
                  "LOAD iceberg; LOAD httpfs; CREATE OR REPLACE SECRET sorbel_dst_catalog (TYPE iceberg, "
                  "CLIENT_ID 'id', CLIENT_SECRET 's''x', OAUTH2_SCOPE 'PRINCIPAL_ROLE:ALL'); ATTACH 'w' AS "
                  "sorbel_dst (TYPE iceberg, ENDPOINT 'u', SECRET sorbel_dst_catalog); "},
        SetupCase{"iceberg_rest_token_and_store", "src.iceberg",
                  R"({"catalog":"rest","authType":"token","token":"tk","accessKey":"AK","secretKey":"SK"})",
                  "LOAD iceberg; LOAD httpfs; CREATE OR REPLACE SECRET secret_sorbel_src_store (TYPE S3, "
                  "KEY_ID 'AK', SECRET 'SK', REGION 'us-east-1'); CREATE OR REPLACE SECRET sorbel_src_catalog "
                  "(TYPE iceberg, TOKEN 'tk'); ATTACH '' AS sorbel_src (TYPE iceberg, ENDPOINT '', SECRET "
                  "sorbel_src_catalog); "},
        SetupCase{"delta", "src.delta", "{}", "LOAD delta; "},
        // Avro files are read by the engine's own reader: nothing to load.
        SetupCase{"avro", "src.avro", "{}", ""},
        SetupCase{"excel", "src.excel", "{}", "LOAD excel; "},
        SetupCase{"hf_token", "src.huggingface", R"({"token":" t'k "})",
                  "LOAD httpfs; CREATE OR REPLACE SECRET sorbel_hf (TYPE HUGGINGFACE, "
                  "TOKEN ' t''k '); "},
        SetupCase{"hf_blank_token", "src.huggingface", R"({"token":"   "})", "LOAD httpfs; "}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Extensions, SetupSql,
    testing::Values(
        SetupCase{"geo_measure", "xf.geo.area", "{}",
                  "LOAD spatial; SET geometry_always_xy = true; "},
        SetupCase{"geo_other", "qa.geomempty", "{}", "LOAD spatial; "},
        SetupCase{"gdb", "src.gdb", "{}", "LOAD spatial; "},
        SetupCase{"inet", "xf.ip.parse", "{}", "LOAD inet; "},
        SetupCase{"vss", "xf.ai.vector_search", "{}", "LOAD vss; "},
        SetupCase{"fts", "xf.ai.text_search", "{}", "LOAD fts; "},
        SetupCase{"duckdb_file", "src.duckdb", R"({"database":"/d/it's.db"})",
                  "ATTACH '/d/it''s.db' AS sorbel_src (READ_ONLY); "},
        SetupCase{"sqlite_file", "src.sqlite", R"({"database":"a.db"})", "ATTACH 'a.db' AS sorbel_src (READ_ONLY); "},
        SetupCase{"sqlite_sink", "snk.sqlite", R"({"database":"x.db"})", "ATTACH 'x.db' AS sorbel_dst (TYPE SQLITE); "},
        SetupCase{"duckdb_no_database", "src.duckdb", R"({"database":""})", ""},
        SetupCase{"unknown", "src.nothing", R"({"database":"x"})", ""},
        SetupCase{"case_sensitive_id", "SRC.DUCKDB", R"({"database":"x"})", ""},
        SetupCase{"properties_not_object", "src.postgres", "[1]", ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(SourceHelpers, PushdownFlag) {
  for (const char* on : {R"({"pushdown":true})", R"({"pushdown":" Yes "})", R"({"pushdown":"1"})", R"({"pushdown":"ON"})"})
    EXPECT_TRUE(pushdown_enabled(Json::parse(on))) << on;
  for (const char* off : {R"({"pushdown":1})", R"({"pushdown":"no"})", R"({})", R"({"pushdown":false})", "null"})
    EXPECT_FALSE(pushdown_enabled(Json::parse(off))) << off;
}

TEST(SourceHelpers, LibpqValue) {
  EXPECT_EQ(libpq_value("plain"), "plain");
  EXPECT_EQ(libpq_value("a b"), "'a b'");
  EXPECT_EQ(libpq_value("O'Brien"), "'O\\'Brien'");
  EXPECT_EQ(libpq_value("C:\\x"), "'C:\\\\x'");
  EXPECT_EQ(libpq_value(""), "''");
  // A blank would otherwise start the next keyword=value pair.
  EXPECT_EQ(libpq_value("x sslmode=disable"), "'x sslmode=disable'");
}

TEST(SourceHelpers, QuotedPieces) {
  auto pieces = split_pieces(" a ,, b\"c ,", ',');
  EXPECT_EQ(quoted_nonblank_pieces(pieces), (std::vector<std::string>{"\"a\"", "\"b\"\"c\""}));
  EXPECT_EQ(quoted_trimmed_pieces(pieces), (std::vector<std::string>{"\"a\"", "\"\"", "\"b\"\"c\"", "\"\""}));
}

TEST(SourceHelpers, OdbcBracedValue) {
  EXPECT_EQ(odbc_braced_value("a;b"), "{a;b}");
  EXPECT_EQ(odbc_braced_value("x}y"), "{x}}y}");
  EXPECT_EQ(odbc_braced_value(""), "{}");
}

TEST(SetupSqlFiles, FileFormatsNeedNothingAndFilesAttach) {
  Json none = Json::object();
  for (const char* id : {"src.csv", "src.tsv", "src.json", "src.parquet", "snk.csv", "snk.tsv",
                         "snk.json", "snk.jsonl", "snk.parquet", "xf.filter", "no.such.id"})
    EXPECT_EQ(build_setup_sql(id, none), "") << id;
  EXPECT_EQ(build_setup_sql("src.duckdb", Json::parse(R"({"database":"/d/it's.db"})")),
            "ATTACH '/d/it''s.db' AS sorbel_src (READ_ONLY); ");
  EXPECT_EQ(build_setup_sql("snk.sqlite", Json::parse(R"({"database":"x.db"})")),
            "ATTACH 'x.db' AS sorbel_dst (TYPE SQLITE); ");
  EXPECT_EQ(build_setup_sql("snk.duckdb", Json::parse(R"({"database":"x.db"})")),
            "ATTACH 'x.db' AS sorbel_dst; ");
  EXPECT_EQ(build_setup_sql("src.duckdb", none), "");
  EXPECT_EQ(build_setup_sql("snk.excel", none), "LOAD excel; ");
  EXPECT_EQ(build_setup_sql("src.huggingface", Json::parse(R"({"token":"   "})")),
            "LOAD httpfs; ");
}

}  // namespace
}  // namespace sorbel

/*
 * Keeps the constant list of native stage kinds and, beside it, a process-wide registry of what
 * other code binds to those kinds at run time. A kind text is first resolved to its row, and the
 * row's index is then the key into the registry, so a kind name and its executor name reach the
 * same bindings. A bound executor takes precedence over the row's own, while view planners, ahead
 * tests, folded-view readers and batch ledgers exist only as bindings. One mutex guards the
 * registry, and bound functions are called only after it is released. Lookups answer with what is
 * bound at that moment, so binding has to come first.
 */
#include "engine/exec/loop/native.h"

#include <array>
#include <map>
#include <mutex>
#include <set>

#include "engine/exec/steps/duckdb_file_stages.h"
#include "engine/exec/steps/incremental_filter.h"
#include "engine/exec/steps/quality_baseline.h"
#include "engine/exec/steps/tumbling_windows.h"

namespace sorbel {

namespace {

// Kinds in their fixed order. An executor that a later part of the engine provides is bound by
// setting its `run`; until then the row answers "unsupported" naming the component.
constexpr std::array<NativeKind, 133> kNativeKinds{{
    {0, "UpsertSink", "run_upsert_sink", "snk.postgres, snk.cockroach, snk.mysql, snk.mariadb in write mode upsert", NativeArgs::B, "database and warehouse connectors", nullptr},
    {1, "ExecSourceSink", "run_execsource_sink", "snk.execsource", NativeArgs::B, "database and warehouse connectors", nullptr},
    {2, "AiTextSearch", "run_ai_text_search", "xf.ai.text_search", NativeArgs::BRel, "code, AI and extension runtimes", nullptr},
    {3, "SubPipeline", "sub_pipeline_step", "ctl.runpipeline, ctl.trigger, ctl.runjob", NativeArgs::Control, "run loop", nullptr},
    {4, "TryFallback", "try_step", "ctl.try", NativeArgs::Control, "run loop", nullptr},
    {5, "Iterate", "iterate_step", "ctl.iterate", NativeArgs::Control, "run loop", nullptr},
    {6, "Foreach", "foreach_step", "ctl.foreach", NativeArgs::Control, "run loop", nullptr},
    {7, "Parallelize", "run_parallelize", "ctl.parallelize", NativeArgs::Control, "run loop", nullptr},
    {8, "LogMessage", "log_step", "ctl.log, ctl.warn", NativeArgs::Control, "run loop", nullptr},
    {9, "Die", "die_step", "ctl.die", NativeArgs::Control, "run loop", nullptr},
    {10, "IncrementalFilter", "run_incremental_filter", "xf.incremental", NativeArgs::C, "stateful, CDC and data-quality components", run_incremental_filter},
    {11, "DuckLakeChanges", "run_ducklake_cdc", "src.ducklake.changes, xf.ducklake.cdc", NativeArgs::C, "stateful, CDC and data-quality components", nullptr},
    {12, "PostgresCdc", "run_postgres_cdc", "src.postgres.cdc", NativeArgs::C, "stateful, CDC and data-quality components", nullptr},
    {13, "DeltaSink", "run_delta_sink", "snk.delta", NativeArgs::A, "database and warehouse connectors", nullptr},
    {14, "RestSink", "run_rest_sink", "snk.rest, snk.webhook, snk.graphql and the bulk and vector-store sinks", NativeArgs::B, "SaaS, REST, search and vector-store connectors", nullptr},
    {15, "SnowflakeSink", "run_snowflake_sink", "snk.snowflake", NativeArgs::B, "database and warehouse connectors", nullptr},
    {16, "DatabricksSink", "run_databricks_sink", "snk.databricks", NativeArgs::B, "database and warehouse connectors", nullptr},
    {17, "SalesforceSink", "run_salesforce_sink", "snk.salesforce", NativeArgs::B, "SaaS, REST, search and vector-store connectors", nullptr},
    {18, "Dhis2Sink", "run_dhis2_sink", "snk.dhis2", NativeArgs::B, "SaaS, REST, search and vector-store connectors", nullptr},
    {19, "SalesforceBulkSink", "run_salesforce_bulk_sink", "snk.salesforce.bulk", NativeArgs::B, "SaaS, REST, search and vector-store connectors", nullptr},
    {20, "SalesforceBulkSource", "run_salesforce_bulk_query", "src.salesforce.bulk", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {21, "SnowflakeSource", "run_snowflake_source", "src.snowflake", NativeArgs::A, "database and warehouse connectors", nullptr},
    {22, "DatabricksSource", "run_databricks_source", "src.databricks", NativeArgs::A, "database and warehouse connectors", nullptr},
    {23, "RestSource", "run_rest_source", "src.rest and the paged HTTP sources", NativeArgs::C, "SaaS, REST, search and vector-store connectors", nullptr},
    {24, "ElasticSource", "run_elastic_source", "src.elastic, src.opensearch", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {25, "ManticoreSource", "run_manticore_source", "src.manticore", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {26, "ManticoreSink", "run_manticore_sink", "snk.manticore", NativeArgs::B, "SaaS, REST, search and vector-store connectors", nullptr},
    {27, "MongoSink", "run_mongodb_sink", "snk.mongodb", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {28, "HuggingFaceSink", "run_huggingface_sink", "snk.huggingface", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {29, "MongoSource", "run_mongodb_source", "src.mongodb", NativeArgs::F, "SaaS, REST, search and vector-store connectors", nullptr},
    {30, "LanceSink", "run_lancedb_sink", "snk.lancedb", NativeArgs::A, "file and remote-file connectors", nullptr},
    {31, "LanceSource", "run_lancedb_source", "src.lancedb", NativeArgs::A, "file and remote-file connectors", nullptr},
    {32, "PixeltableSink", "run_pixeltable_sink", "snk.pixeltable", NativeArgs::A, "file and remote-file connectors", nullptr},
    {33, "PixeltableSource", "run_pixeltable_source", "src.pixeltable", NativeArgs::A, "file and remote-file connectors", nullptr},
    {34, "VortexSink", "run_vortex_sink", "snk.vortex", NativeArgs::A, "file and remote-file connectors", nullptr},
    {35, "VortexSource", "run_vortex_source", "src.vortex", NativeArgs::A, "file and remote-file connectors", nullptr},
    {36, "ClickHouseSink", "run_clickhouse_sink", "snk.clickhouse", NativeArgs::A, "database and warehouse connectors", nullptr},
    {37, "ClickHouseSource", "run_clickhouse_source", "src.clickhouse", NativeArgs::D, "database and warehouse connectors", nullptr},
    {38, "SqlServerSink", "run_sqlserver_sink", "snk.sqlserver, snk.synapse", NativeArgs::A, "database and warehouse connectors", nullptr},
    {39, "SqlServerSource", "run_sqlserver_source", "src.sqlserver, src.synapse", NativeArgs::A, "database and warehouse connectors", nullptr},
    {40, "CassandraSink", "run_cassandra_sink", "snk.cassandra, snk.scylla", NativeArgs::A, "database and warehouse connectors", nullptr},
    {41, "CassandraSource", "run_cassandra_source", "src.cassandra, src.scylla", NativeArgs::F, "database and warehouse connectors", nullptr},
    {42, "OracleSink", "run_oracle_sink", "snk.oracle", NativeArgs::A, "database and warehouse connectors", nullptr},
    {43, "OracleSource", "run_oracle_source", "src.oracle", NativeArgs::Glue, "database and warehouse connectors", nullptr},
    {44, "AdbcSource", "run_adbc_source", "src.adbc", NativeArgs::A, "database and warehouse connectors", nullptr},
    {45, "AdbcSink", "run_adbc_sink", "snk.adbc", NativeArgs::A, "database and warehouse connectors", nullptr},
    {46, "TeradataSource", "run_teradata_source", "src.teradata", NativeArgs::D, "database and warehouse connectors", nullptr},
    {47, "TeradataSink", "run_teradata_sink", "snk.teradata", NativeArgs::A, "database and warehouse connectors", nullptr},
    {48, "SpoolSource", "run_spool_source", "src.spool", NativeArgs::C, "stateful, CDC and data-quality components", nullptr},
    {49, "ChangedSource", "run_changed_source", "src.changed", NativeArgs::CArt, "stateful, CDC and data-quality components", nullptr},
    {50, "ArtifactCopy", "run_artifact_copy", "xf.artifact.copy", NativeArgs::BArt, "file and remote-file connectors", nullptr},
    {51, "ArchiveExtract", "run_archive_extract", "xf.archive.extract", NativeArgs::BArt, "file and remote-file connectors", nullptr},
    {52, "QualityBaseline", "run_quality_baseline", "qa.baseline", NativeArgs::BC, "stateful, CDC and data-quality components", run_quality_baseline},
    {53, "DuckLakeMaintain", "run_ducklake_maintain", "src.ducklake.maintain", NativeArgs::A, "stateful, CDC and data-quality components", nullptr},
    {54, "TumblingWindow", "run_tumbling_windows", "xf.tumble", NativeArgs::C, "stateful, CDC and data-quality components", run_tumbling_windows},
    {55, "Neo4jSource", "run_neo4j_source", "src.neo4j", NativeArgs::F, "database and warehouse connectors", nullptr},
    {56, "Neo4jSink", "run_neo4j_sink", "snk.neo4j", NativeArgs::A, "database and warehouse connectors", nullptr},
    {57, "TursoSource", "run_turso_source", "src.turso", NativeArgs::F, "database and warehouse connectors", nullptr},
    {58, "TursoSink", "run_turso_sink", "snk.turso", NativeArgs::A, "database and warehouse connectors", nullptr},
    {59, "Db2Source", "run_db2_source", "src.db2", NativeArgs::D, "database and warehouse connectors", nullptr},
    {60, "Db2Sink", "run_db2_sink", "snk.db2", NativeArgs::A, "database and warehouse connectors", nullptr},
    {61, "AccessSource", "run_access_source", "src.access", NativeArgs::A, "database and warehouse connectors", nullptr},
    {62, "AccessSink", "run_access_sink", "snk.access", NativeArgs::A, "database and warehouse connectors", nullptr},
    {63, "SharePointSource", "run_sharepoint_source", "src.sharepoint", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {64, "SharePointSink", "run_sharepoint_sink", "snk.sharepoint", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {65, "AttachedSnapshot", "snapshot_attached_source", "database sources read through the attached sorbel_src database", NativeArgs::A, "database and warehouse connectors", snapshot_attached_source},
    {66, "DuckDbFileMaterialize", "run_duckdb_materialize_sink", "nodes materialized to a DuckDB file", NativeArgs::A, "database and warehouse connectors", run_duckdb_materialize_sink},
    {67, "RedisSink", "run_redis_sink", "snk.redis", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {68, "RedisSource", "run_redis_source", "src.redis", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {69, "QdrantSource", "run_qdrant_source", "src.qdrant", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {70, "WeaviateSource", "run_weaviate_source", "src.weaviate", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {71, "MilvusSource", "run_milvus_source", "src.milvus", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {72, "TomlYamlSource", "run_toml_yaml_source", "src.toml, src.yaml", NativeArgs::F, "file and remote-file connectors", nullptr},
    {73, "TomlYamlSink", "run_toml_yaml_sink", "snk.toml, snk.yaml", NativeArgs::A, "file and remote-file connectors", nullptr},
    {74, "KafkaSink", "run_kafka_sink", "snk.kafka, snk.redpanda", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {75, "KafkaSource", "run_kafka_source", "src.kafka, src.redpanda", NativeArgs::C, "messaging and streaming connectors", nullptr},
    {76, "AvroSource", "run_avro_source", "src.avro", NativeArgs::A, "file and remote-file connectors", nullptr},
    {77, "QvdSource", "read_qvd", "src.qvd", NativeArgs::F, "file and remote-file connectors", nullptr},
    {78, "NatsSink", "run_nats_sink", "snk.nats", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {79, "NatsSource", "run_nats_source", "src.nats", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {80, "PubSubSink", "run_pubsub_sink", "snk.pubsub", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {81, "PubSubSource", "run_pubsub_source", "src.pubsub", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {82, "ModelSink", "run_model_sink", "snk.model", NativeArgs::E, "file and remote-file connectors", nullptr},
    {83, "PdfSource", "run_pdf_source", "src.pdf", NativeArgs::B, "file and remote-file connectors", nullptr},
    {84, "HtmlSource", "run_html_source", "src.html", NativeArgs::B, "file and remote-file connectors", nullptr},
    {85, "XmlSource", "run_xml_source", "src.xml", NativeArgs::BArt, "file and remote-file connectors", nullptr},
    {86, "XmlSink", "run_xml_sink", "snk.xml", NativeArgs::A, "file and remote-file connectors", nullptr},
    {87, "AvroSink", "run_avro_sink", "snk.avro", NativeArgs::A, "file and remote-file connectors", nullptr},
    {88, "QvdSink", "write_qvd", "snk.qvd", NativeArgs::A, "file and remote-file connectors", nullptr},
    {89, "GizmoSqlSource", "run_gizmosql_source", "src.gizmosql", NativeArgs::A, "database and warehouse connectors", nullptr},
    {90, "GizmoSqlSink", "run_gizmosql_sink", "snk.gizmosql", NativeArgs::A, "database and warehouse connectors", nullptr},
    {91, "RabbitSink", "run_rabbit_sink", "snk.rabbit", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {92, "RabbitSource", "run_rabbit_source", "src.rabbit", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {93, "GitSource", "run_git_source", "src.git", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {94, "ShellStep", "run_shell_transform", "code.shell", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {95, "DbtStep", "run_dbt_transform", "xf.dbt", NativeArgs::Glue, "code, AI and extension runtimes", nullptr},
    {96, "FtpSource", "run_ftp_source", "src.ftp over FTP", NativeArgs::A, "file and remote-file connectors", nullptr},
    {97, "SftpSource", "run_sftp_source", "src.ftp over SFTP", NativeArgs::A, "file and remote-file connectors", nullptr},
    {98, "FtpSink", "run_ftp_sink", "snk.ftp over FTP", NativeArgs::A, "file and remote-file connectors", nullptr},
    {99, "SftpSink", "run_sftp_sink", "snk.ftp over SFTP", NativeArgs::A, "file and remote-file connectors", nullptr},
    {100, "ClipboardSource", "run_clipboard_source", "src.clipboard", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {101, "EmailSource", "run_email_source", "src.email", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {102, "EmailSink", "run_email_sink", "snk.email", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {103, "WebhookSource", "run_webhook_source", "src.webhook", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {104, "RunEvents", "run_runevents_source", "src.runevents", NativeArgs::Glue, "run loop", nullptr},
    {105, "FileStep", "run_ctl_file", "ctl.file", NativeArgs::G, "file and remote-file connectors", nullptr},
    {106, "WebSocketSource", "run_websocket_source", "src.websocket", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {107, "WebSocketSink", "run_websocket_sink", "snk.websocket", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {108, "DynamoDbSource", "run_dynamodb_source", "src.dynamodb", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {109, "KinesisSource", "run_kinesis_source", "src.kinesis", NativeArgs::A, "messaging and streaming connectors", nullptr},
    {110, "AiEmbed", "run_ai_embed", "xf.ai.embed", NativeArgs::D, "code, AI and extension runtimes", nullptr},
    {111, "WasmTransform", "run_wasm_transform", "code.wasm", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {112, "JsTransform", "run_js_transform", "code.javascript", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {113, "PythonTransform", "run_python_transform", "code.python", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {114, "ExternalComponent", "run_plugin_component", "ext.*", NativeArgs::Glue, "code, AI and extension runtimes", nullptr},
    {115, "AiChunk", "run_ai_chunk", "xf.ai.chunk", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {116, "AiPii", "run_ai_pii", "xf.ai.pii", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {117, "AiLlm", "run_ai_llm", "xf.ai.llm", NativeArgs::D, "code, AI and extension runtimes", nullptr},
    {118, "AiClassify", "run_ai_classify", "xf.ai.classify", NativeArgs::D, "code, AI and extension runtimes", nullptr},
    {119, "AiDedupe", "run_ai_dedupe", "xf.ai.dedupe", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {120, "JqTransform", "run_jq_transform", "xf.jq", NativeArgs::A, "code, AI and extension runtimes", nullptr},
    {121, "ObjectSource", "run_object_source", "src.s3, src.minio, src.r2, src.b2, src.gcs, src.azureblob, src.http, and file sources on a remote path, without httpfs or azure", NativeArgs::A, "file and remote-file connectors", nullptr},
    {122, "ObjectSink", "run_object_sink", "snk.s3, snk.minio, snk.r2, snk.b2, snk.gcs, snk.azureblob, and file sinks on an object-store path, without httpfs or azure", NativeArgs::A, "file and remote-file connectors", nullptr},
    {123, "HuggingFaceSource", "run_huggingface_source", "src.huggingface without httpfs", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {124, "DeltaSource", "run_delta_source", "src.delta without the delta extension", NativeArgs::A, "database and warehouse connectors", nullptr},
    {125, "DatabaseLayerSource", "run_database_layer_source", "src.postgres, src.cockroach, src.redshift, src.pgvector without the postgres extension; src.mysql, src.mariadb without the mysql extension", NativeArgs::D, "database and warehouse connectors", nullptr},
    {126, "DatabaseLayerSink", "run_database_layer_sink", "snk.postgres, snk.cockroach, snk.redshift, snk.pgvector without the postgres extension; snk.mysql, snk.mariadb without the mysql extension", NativeArgs::A, "database and warehouse connectors", nullptr},
    {127, "DuckLakeLayerSource", "run_ducklake_layer_source", "src.ducklake, src.ducklake.diff without the ducklake extension", NativeArgs::A, "database and warehouse connectors", nullptr},
    {128, "DuckLakeLayerSink", "run_ducklake_layer_sink", "snk.ducklake without the ducklake extension", NativeArgs::A, "database and warehouse connectors", nullptr},
    {129, "IcebergSource", "run_iceberg_source", "src.iceberg without the iceberg extension", NativeArgs::A, "file and remote-file connectors", nullptr},
    {130, "IcebergSink", "run_iceberg_sink", "snk.iceberg without the iceberg extension", NativeArgs::A, "file and remote-file connectors", nullptr},
    {131, "IcebergRestSource", "run_iceberg_rest_source", "src.iceberg of a REST catalog without the iceberg extension", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
    {132, "IcebergRestSink", "run_iceberg_rest_sink", "snk.iceberg of a REST catalog without the iceberg extension", NativeArgs::A, "SaaS, REST, search and vector-store connectors", nullptr},
}};

}  // namespace

// The span looks into static storage, so it and pointers to its rows stay valid for the whole
// process. A row's `run` is only the built-in executor: for DeltaSink it is null even after an
// executor has been bound, so code that wants the one to call has to go through native_executor.
std::span<const NativeKind> native_kind_table() { return kNativeKinds; }

// Compares the text exactly, case included, with both names of each row: "QvdSource" and
// "read_qvd" both give row 77, while "qvdsource" or a component id such as "src.qvd" gives null.
// It takes no lock because the table is constant, which lets the bind functions call it before
// they lock the registry.
const NativeKind* find_native_kind(std::string_view kind) {
  // The loop variable has to be a reference: the address returned below must be that of the
  // table's own row, not of a copy that ends with the iteration.
  for (const auto& row : kNativeKinds) {
    // The first match wins, so a new row must not reuse a name or an executor name of an earlier
    // one; it could then not be found by that text.
    if (row.name == kind || row.executor == kind) return &row;
  }
  return nullptr;
}

namespace {

// What has been bound at run time, keyed by NativeKind::index rather than by name or row address.
// A copied NativeKind therefore finds the same entries, and two rows with the same index would
// share their bindings, so the index must stay unique in the table.
struct Bindings {
  // Guards all the containers below. It is not recursive: code that holds it must not call another
  // function of this file that locks it, nor a bound function that might do so.
  std::mutex mu;
  // Holds overrides only, and never a null pointer: the absence of an entry is what lets
  // native_executor fall back to the table's `run`.
  std::map<std::size_t, NativeExecutor> by_index;
  std::set<std::size_t> folded_view_readers;
  // Entries have both function pointers set; bind_batch_ledger sees to that, and
  // stage_batch_ledger relies on it when it calls `keeps` without a test.
  std::map<std::size_t, BatchLedger> batch_ledgers;
  std::map<std::size_t, NativeViewPlanner> view_planners;
  // The settings test for each kind. It is kept apart from view_planners, so binding a test does
  // not bind a planner: a kind needs both bindings before its views can be planned ahead.
  std::map<std::size_t, NativeViewAhead> ahead_planners;
  // Component ids of all kinds in one pool, with no record of which kind brought them. std::less<>
  // makes the comparison transparent, so a std::string_view can be looked up without building a
  // std::string first.
  std::set<std::string, std::less<>> ahead_components;
};

// Returns the one registry of the process. As a function-local static it is created on the first
// call, and the language makes that creation thread-safe, so a binding made from another file's
// static initialiser does not depend on the order in which files are initialised.
Bindings& bindings() {
  static Bindings b;
  return b;
}

}  // namespace

// The binding is looked up first and the table's `run` is the fallback. For IncrementalFilter
// (index 10) with nothing bound the answer is run_incremental_filter; for DeltaSink (index 13) it
// is null until something is bound, so the caller has to test the result. The pointer is returned
// by value and called after the lock is gone: a later rebind changes the next lookup, not a call
// already under way.
NativeExecutor native_executor(const NativeKind& kind) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  auto it = b.by_index.find(kind.index);
  return it != b.by_index.end() ? it->second : kind.run;
}

// Binding again replaces the earlier executor, and the last call wins. The result tells only
// whether the kind text is known: unbinding a kind that had no binding also returns true.
bool bind_native_executor(std::string_view kind, NativeExecutor run) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr) return false;
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  // Null must erase the entry instead of being stored. A stored null would be found by
  // native_executor and returned in place of the table's own executor, so QualityBaseline, for
  // example, would lose run_quality_baseline instead of going back to it.
  if (run == nullptr) {
    b.by_index.erase(row->index);
  } else {
    b.by_index[row->index] = run;
  }
  return true;
}

// Sets or clears one mark, and repeating a call changes nothing. The mark belongs to the kind and
// not to the executor: binding another executor with bind_native_executor leaves it as it is, so
// whoever swaps the executor must check that the promise about input_views still holds, or clear
// the mark.
bool bind_folded_view_reader(std::string_view kind, bool reads) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr) return false;
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  if (reads) {
    b.folded_view_readers.insert(row->index);
  } else {
    b.folded_view_readers.erase(row->index);
  }
  return true;
}

// False for a kind that was never marked, so folding is something an executor opts into. One that
// is not marked is not expected to run input_views, and its input would stay undefined if the view
// were folded into its call.
bool reads_folded_views(const NativeKind& kind) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  return b.folded_view_readers.contains(kind.index);
}

// Follows the same rule as bind_native_executor: the last planner bound wins, null removes it, and
// false means only that the kind text matched no row.
bool bind_native_view_planner(std::string_view kind, NativeViewPlanner plan) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr) return false;
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  // Erasing on null keeps null pointers out of the map. The lookup would answer null either way,
  // but this way an entry in the map means that a planner is really bound.
  if (plan == nullptr) {
    b.view_planners.erase(row->index);
  } else {
    b.view_planners[row->index] = plan;
  }
  return true;
}

// Unlike native_executor there is no fallback in the table, so null is the normal answer for a
// kind without a planner, and its stages then run through their executor.
NativeViewPlanner native_view_planner(const NativeKind& kind) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  auto it = b.view_planners.find(kind.index);
  return it != b.view_planners.end() ? it->second : nullptr;
}

// Records two things under one lock: the kind's settings test and the component ids that may lead
// to such a stage. No other thread can therefore see the test without its ids. The planner itself
// is bound separately with bind_native_view_planner, and this function does not check that one is
// there.
bool bind_view_planning_ahead(std::string_view kind, std::vector<std::string> components, NativeViewAhead ahead) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr) return false;
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  // With null only the kind's test is removed and `components` is ignored. The ids stay in the
  // shared set, since it does not tell whether another kind brought the same id. Planning ahead
  // for this kind still ends here, because view_planning_ahead then answers null.
  if (ahead == nullptr) {
    b.ahead_planners.erase(row->index);
    return true;
  }
  // A second call for the same kind replaces the test but adds to the ids: binding with {a} and
  // then with {b} leaves both a and b in the set.
  b.ahead_planners[row->index] = ahead;
  // The vector was passed by value, so its strings can be moved into the set without touching the
  // caller's. An id that is already there is left as it is.
  for (std::string& component : components) b.ahead_components.insert(std::move(component));
  return true;
}

// A cheap first test on the document's nodes, before a stage or its settings exist. The id must
// match exactly: with "src.delta" registered, "src.delta.x" gives false, and a pattern such as
// "ext.*" would match only that literal text. True means no more than "maybe"; the kind's own test
// from view_planning_ahead decides for a given stage.
bool plans_views_ahead_for(std::string_view component_id) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  return b.ahead_components.contains(component_id);
}

// Returns the test without applying it, so the caller runs it on the stage's settings with no lock
// held. Null means that stages of this kind are not to be planned ahead, whatever
// plans_views_ahead_for said of their component.
NativeViewAhead view_planning_ahead(const NativeKind& kind) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  auto it = b.ahead_planners.find(kind.index);
  return it != b.ahead_planners.end() ? it->second : nullptr;
}

// Decided by position: indexes 3 (SubPipeline) to 9 (Die) are the rows marked NativeArgs::Control,
// while 2 (AiTextSearch) and 10 (IncrementalFilter) fall just outside. Moving a row, or adding a
// control kind elsewhere in the table, means changing these bounds too.
bool is_control_kind(const NativeKind& kind) { return kind.index >= 3 && kind.index <= 9; }

// Takes the ledger as a pair. Both functions are needed, one to tell whether a stage keeps a
// ledger and the other to ask whether a batch landed, so half a pair is never stored.
bool bind_batch_ledger(std::string_view kind, BatchLedger ledger) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr) return false;
  Bindings& b = bindings();
  std::lock_guard lock(b.mu);
  // A missing function on either side counts as unbinding, so a default-constructed BatchLedger
  // removes the entry. It also drops a complete ledger bound earlier, and the call still returns
  // true because the kind is known.
  if (ledger.keeps == nullptr || ledger.landed == nullptr) b.batch_ledgers.erase(row->index);
  else b.batch_ledgers[row->index] = ledger;
  return true;
}

// Narrows down in steps, each of which can end in none: the stage must be native and a sink, its
// kind must be known, a ledger must be bound to that kind, and `keeps` must accept the stage's
// settings. Two stages of one kind can therefore get different answers, for example when their
// write modes differ. The result is a copy, so a later rebind does not change it.
std::optional<BatchLedger> stage_batch_ledger(const PlanStage& stage) {
  // The test for `native` has to come first: the lines below read stage.native->kind and its
  // settings, which a plain SQL stage does not have.
  if (!stage.native || !stage.is_sink()) return std::nullopt;
  const NativeKind* row = find_native_kind(stage.native->kind);
  if (row == nullptr) return std::nullopt;
  BatchLedger ledger;
  {
    // The inner block ends the lock before `keeps` is called. Were the mutex still held, a `keeps`
    // that looked up an executor or another binding would lock it a second time on the same
    // thread, and a slow one would hold up every other lookup.
    Bindings& b = bindings();
    std::lock_guard lock(b.mu);
    auto it = b.batch_ledgers.find(row->index);
    if (it == b.batch_ledgers.end()) return std::nullopt;
    // Copies the two pointers out, because the iterator may be used only under the lock: another
    // thread could erase the entry as soon as it is released.
    ledger = it->second;
  }
  // Runs on the local copy with no lock held, and on each call, since the answer depends on this
  // stage's settings and is not remembered. The pointer needs no null test here: bind_batch_ledger
  // stores complete pairs only.
  if (!ledger.keeps(stage.native->settings)) return std::nullopt;
  return ledger;
}

}  // namespace sorbel

#pragma once
// The engine's own layer for the object-store, web and Hugging Face readers and writers, the
// file nodes given a remote path, and the Delta source, when the DuckDB extensions their SQL
// needs (httpfs, azure, delta) cannot be loaded here (extension_route.h). Where the extensions
// can be loaded, each node compiles to its SQL exactly as written; otherwise:
//
// - a source (src.s3, src.minio, src.r2, src.b2, src.gcs, src.azureblob, src.http,
//   src.huggingface, and src.parquet, src.csv, src.tsv, src.json, src.jsonl with an s3://, gs://,
//   az:// or http(s):// path) becomes a native stage that fetches the object(s) the SQL would
//   read into a folder of the run's private folder, by the engine's S3 or Azure Blob client or
//   its HTTP agent, and then runs the same SQL with the remote location replaced by that folder:
//   the same reader, the same options, so the same rows, names and types;
// - a sink (snk.s3, snk.minio, snk.r2, snk.b2, snk.gcs, snk.azureblob, and snk.parquet,
//   snk.csv, snk.tsv, snk.json, snk.jsonl with an s3://, gs:// or az:// path) becomes a native
//   stage that lets DuckDB write the file with the node's COPY into that folder, then uploads it
//   whole (one PUT, or a multipart upload or a block list completed only after its last part
//   went through), so that nothing is visible at the target before the whole object is;
// - src.delta becomes a native stage that reads the table's current snapshot from its
//   _delta_log (connectors/lakehouse/delta/source.h), in a local folder or an object store.
//
// Credentials travel in the stage's settings and never appear in the SQL the stage runs. A
// node takes them from its properties (a connection file's settings merged in); a file node
// whose properties hold none, from the pipeline's storage nodes of the same store, as DuckDB
// takes the run's storage secrets for every statement, and else from the environment when the
// stage runs (lend_storage_credentials).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/context/azure/blob_client.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

inline constexpr std::string_view kObjectSourceKind = "run_object_source";
inline constexpr std::string_view kObjectSinkKind = "run_object_sink";
inline constexpr std::string_view kHuggingFaceSourceKind = "run_huggingface_source";
inline constexpr std::string_view kDeltaSourceKind = "run_delta_source";

// Where a layered stage's SQL names the local copy: the text stands first in a path literal of
// the SQL and is replaced, when the stage runs, by the folder the objects were fetched into. Its
// control characters cannot come from a property the layer accepts (object_layer_marker_refusal).
inline constexpr std::string_view kObjectLayerMarker = "/\x1fsorbel-objects\x1f";

// The store protocol a layered stage speaks.
enum class ObjectStore { S3, Gcs, Azure, Http, HuggingFace };
const char* object_store_name(ObjectStore store);
std::optional<ObjectStore> object_store_from_name(std::string_view name);

// What the compiler hands a layered object source or sink.
struct ObjectLayerSettings {
  std::string node_id;
  ObjectStore store = ObjectStore::S3;
  // The component the node is of.
  std::string component_id;
  // The location as the node's SQL names it: s3://, gs://, az://, http(s):// or hf:// (a key
  // pattern with glob characters for a source that allows them).
  std::string url;
  // S3 and GCS: the connection; an anonymous one (no keys) for a public bucket. HTTP and Hugging
  // Face: the headers (a hub token as "Authorization").
  RemoteAccessOptions access;
  // Azure: the connection; an anonymous one (no key, no signature) for a public container.
  std::optional<AzureBlobConfig> azure;
  // cloudAuth "environment": the keys come from the environment when the stage runs, never from
  // the plan (S3: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN; Azure:
  // AZURE_STORAGE_CONNECTION_STRING, else AZURE_STORAGE_KEY or AZURE_STORAGE_SAS_TOKEN for the
  // account named).
  bool environment_keys = false;
  // A file node with no credentials of its own and none lent: the environment's, when it holds
  // them, else an anonymous connection.
  bool environment_fallback = false;
  // The node's SQL with kObjectLayerMarker standing for the local folder.
  std::string sql;
  // Sources: `sql` is the one plain view of its reader (PlanStage::scan), so the run may fetch
  // the objects before its first stage and read the copies where the view is read.
  bool view = false;
  // Sources with `view`: the view is every row of its copies through DuckDB's Parquet reader, so
  // that the copies' footers give its count (StageScan::metadata_counted).
  bool footer_count = false;
  // The copy's path below the stage's folder as the SQL names it: a source's key pattern,
  // dataset path or web file name; the file a sink's COPY writes.
  std::string local_name;
  // Sinks: the upload's part size, the most a part buffer holds.
  std::uint64_t part_size = 8ull * 1024 * 1024;
};

Json object_layer_settings_json(const ObjectLayerSettings& settings);
ObjectLayerSettings object_layer_settings(const Json& settings);

// The settings of a node's stage on `store` at `url`: the node, and the access its properties
// give. Error: the access's refusal, naming the node.
Result<ObjectLayerSettings> node_layer_settings(const NodeCompileArgs& args, ObjectStore store, const std::string& url);
// What a layered stage reaches: the object at its location, and the store's endpoint with the
// credential that goes there (the node's keys, the environment's, a hub token, or none).
void declare_object_layer(const ObjectLayerSettings& s, ReachAccess access);

// True for the stages this layer compiles (their native kinds above): the run leaves them out
// of the storage secrets it hands DuckDB, since they read and write without httpfs.
bool is_object_layer_stage(const PlanStage& stage);

// Why this layer does not serve a node whose extensions cannot be loaded although its component
// is one the layer runs, as a clause: a remote path on a file node of another kind than the
// layer reads, a file sink's write to a web address or of a partitioned folder. None when the
// layer serves the node (or the node has no remote location).
std::optional<std::string> object_layer_gap(std::string_view component_id, const Json& props);

// Gives the layered stages of file nodes, which carry no credentials of their own, the
// connection of the first storage node of `nodes` (document order) for the same store that has
// credentials, as DuckDB would take that node's storage secret for their statements; a stage
// with none lent keeps its environment fallback.
void lend_storage_credentials(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes);

// The connection of a node that keeps files at `url` without being a storage node (a DuckLake
// node's dataPath in s3://, gs:// or az://): its own when its properties hold one (a connection
// file's), else, as a file node's, the one the pipeline's storage nodes lend it
// (lend_storage_credentials, which lends to such a connection kept as "store" in a stage's
// settings, its "sink" or its publish group "members") or the environment's. The store's
// endpoint is declared with the credential that goes there; the location is the caller's to
// declare. None for a location in no such store. Error (Config): fill_access's.
Result<std::optional<ObjectLayerSettings>> node_store_connection(std::string_view node_id, std::string_view component_id,
                                                                 const Json& props, std::string_view url);

// The node compiler's paths for these components. Each compiles the SQL path unchanged when the
// node's extensions can be loaded here, or when its location is a local path DuckDB reads
// itself. Errors: those of the SQL and sink paths, and Config (naming the node):
// "{url} names no object to write" for a sink without an object key; "the location holds a
// control character" for a property holding the layer's marker; for src.delta, "{path} is not
// a folder of the local disk or an object store the layer reads (s3://, gs://, az://)".
Result<PlanStage> compile_object_store_source(const NodeCompileArgs& args);
Result<PlanStage> compile_object_store_sink(const NodeCompileArgs& args);
Result<PlanStage> compile_delta_source(const NodeCompileArgs& args);

}  // namespace sorbel

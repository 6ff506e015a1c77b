#include "engine/records/external_effects.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_fields.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/http_options.h"

namespace sorbel {

namespace {

// What the catalog says of one component that bears on its effects outside the run.
struct ComponentFacts {
  std::string kind;
  bool starts_pipelines = false;  // a "pipeline-ref" field
  bool saves_files = false;       // a "save-path" field
  bool names_service = false;     // a field giving the address of a service it sends to
  bool executes_process = false;
};

void note_field_kinds(const Json& manifest, ComponentFacts& facts) {
  for_each_manifest_field(manifest, [&](const Json& field) {
    auto kind = field.find("kind");
    if (kind == field.end() || !kind->is_string()) return;
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "pipeline-ref") facts.starts_pipelines = true;
    if (k == "save-path") facts.saves_files = true;
    // A step that takes a service's address sends it requests: a model service's base URL,
    // an object store's endpoint.
    if (auto key = field.find("key"); key != field.end() && key->is_string()) {
      const std::string& name = key->get_ref<const std::string&>();
      if (name == "baseUrl" || name == "endpoint" || name == "url") facts.names_service = true;
    }
  });
}

// The facts of one catalog component, read from its object alone; none for an id the catalog
// does not list.
std::optional<ComponentFacts> read_component_facts(std::string_view component_id) {
  const std::optional<std::string_view> text = catalog_component_text(component_id);
  if (!text) return std::nullopt;
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& c = *parsed;
  ComponentFacts f;
  if (auto kind = c.find("kind"); kind != c.end() && kind->is_string()) f.kind = kind->get<std::string>();
  if (auto manifest = c.find("manifest"); manifest != c.end()) note_field_kinds(*manifest, f);
  if (const CatalogEntry* entry = find_catalog_entry(component_id)) f.executes_process = entry->executesProcess;
  return f;
}

// Component id -> facts, each read on first use and kept: a review asks once per node, and
// needs only the components of its pipeline.
const ComponentFacts* catalog_facts_of(std::string_view component_id) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<ComponentFacts>, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(component_id); it != known.end()) return it->second ? &*it->second : nullptr;
  }
  std::optional<ComponentFacts> facts = read_component_facts(component_id);
  std::lock_guard lock(mutex);
  const auto& kept = known.try_emplace(std::string(component_id), std::move(facts)).first->second;
  return kept ? &*kept : nullptr;
}

// Steps whose files are written only through properties the caller may point elsewhere
// (node_file_properties): each key in the order the step reads them, the first set one winning.
struct FileWriter {
  std::string_view component;
  std::array<std::string_view, 2> keys;
};
constexpr std::array<FileWriter, 2> kFileWriters{{
    {"ctl.checkpoint", {"storage", "path"}},
    {"ctl.deadletter", {"destination", "path"}},
}};

const FileWriter* file_writer_of(std::string_view component_id) {
  for (const FileWriter& w : kFileWriters)
    if (w.component == component_id) return &w;
  return nullptr;
}

// What the catalog's kinds and fields cannot show. Each row says why.
constexpr std::array<std::pair<std::string_view, OutsideEffect>, 6> kKnownEffects{{
    // Their destination is a text field: a folder or an s3:// prefix they fill.
    {"xf.artifact.copy", OutsideEffect::WritesFiles},
    {"xf.archive.extract", OutsideEffect::WritesFiles},
    // Compacts, rewrites, expires and deletes the catalog's files.
    {"src.ducklake.maintain", OutsideEffect::ChangesSource},
    // Creates the publication and the replication slot on the server when they are missing.
    {"src.postgres.cdc", OutsideEffect::ChangesSource},
    // Messages taken (and acknowledged) are gone from the queue for every other reader.
    {"src.rabbit", OutsideEffect::ChangesSource},
    {"src.pubsub", OutsideEffect::ChangesSource},
}};

// SOAP operations and RFC function modules are calls, not reads: any of them may change what
// the service holds.
constexpr std::array<std::string_view, 2> kCallingSources{"src.soap", "src.sap.rfc"};

// Code steps whose runtime has no way out: no files, network, processes or environment.
constexpr std::array<std::string_view, 2> kSandboxedCode{"code.javascript", "code.wasm"};

// Control steps that act on the run alone: they route, pause, mark, set run variables, log to
// the run's own log or stop the run. Every other control step is taken to reach outside until
// it is listed here.
constexpr std::array<std::string_view, 12> kConfinedControl{
    "ctl.replicate", "ctl.switch", "ctl.merge", "ctl.wait", "ctl.throttle", "ctl.anchor",
    "ctl.setvar",    "ctl.retry",  "ctl.log",   "ctl.warn", "ctl.die",      "ctl.parallelize"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

const std::string* text_prop(const Json& props, const char* key) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool set_text(const Json& props, const char* key) {
  const std::string* text = text_prop(props, key);
  return text && !trim_view(*text).empty();
}

// Whether a GraphQL document holds the word "mutation" (letters, digits and "_" around it end a
// word): a document that might change the service counts as one that does.
bool mentions_mutation(std::string_view document) {
  constexpr std::string_view kWord = "mutation";
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = document.find(kWord); at != std::string_view::npos;
       at = document.find(kWord, at + 1)) {
    const bool starts = at == 0 || !word_char(document[at - 1]);
    const std::size_t end = at + kWord.size();
    const bool ends = end == document.size() || !word_char(document[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

bool component_acts_outside_run(std::string_view component_id) {
  return component_id.starts_with("snk.") || component_id == "ctl.file" ||
         component_id == "code.shell";
}

const char* outside_effect_name(OutsideEffect effect) {
  switch (effect) {
    case OutsideEffect::None: return "none";
    case OutsideEffect::WritesDestination: return "writes-destination";
    case OutsideEffect::WritesFiles: return "writes-files";
    case OutsideEffect::StartsPipelines: return "starts-pipelines";
    case OutsideEffect::RunsCode: return "runs-code";
    case OutsideEffect::CallsService: return "calls-service";
    case OutsideEffect::ChangesSource: return "changes-source";
    case OutsideEffect::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view outside_effect_reason(OutsideEffect effect) {
  switch (effect) {
    case OutsideEffect::None: return "";
    case OutsideEffect::WritesDestination: return "writes a destination";
    case OutsideEffect::WritesFiles: return "writes, moves or deletes files";
    case OutsideEffect::StartsPipelines: return "starts other pipelines";
    case OutsideEffect::RunsCode: return "runs code";
    case OutsideEffect::CallsService: return "sends requests that can change a service";
    case OutsideEffect::ChangesSource: return "changes the source it reads";
    case OutsideEffect::Unknown: return "its effects outside the run are not known";
  }
  return "its effects outside the run are not known";
}

OutsideEffect component_outside_effect(std::string_view component_id) {
  const ComponentFacts* facts = catalog_facts_of(component_id);
  if (facts == nullptr)
    return component_id.starts_with("ext.") ? OutsideEffect::RunsCode : OutsideEffect::Unknown;
  const ComponentFacts& f = *facts;
  if (f.kind == "sink") return OutsideEffect::WritesDestination;
  if (f.starts_pipelines) return OutsideEffect::StartsPipelines;
  if (f.saves_files && !file_writer_of(component_id)) return OutsideEffect::WritesFiles;
  for (const auto& [id, effect] : kKnownEffects)
    if (id == component_id) return effect;
  if (listed(kCallingSources, component_id)) return OutsideEffect::CallsService;
  // A step (not a source: a source reads from the address it is given) that sends rows or
  // questions to a service: each answer of a model service is a paid request, and the rows
  // leave the machine.
  if (f.names_service && f.kind != "source") return OutsideEffect::CallsService;
  if (f.kind == "custom") return listed(kSandboxedCode, component_id) ? OutsideEffect::None : OutsideEffect::RunsCode;
  // A source's helper program only reads (git log, the Lance and Vortex readers); any other
  // step that starts a program runs what the pipeline tells it to.
  if (f.executes_process && f.kind != "source") return OutsideEffect::RunsCode;
  if (f.kind == "control" && !listed(kConfinedControl, component_id) && !file_writer_of(component_id))
    return OutsideEffect::Unknown;
  return OutsideEffect::None;
}

OutsideEffect node_outside_effect(std::string_view component_id, const Json& properties) {
  const OutsideEffect effect = component_outside_effect(component_id);
  if (effect != OutsideEffect::None) return effect;
  if (is_rest_api_source(component_id)) {
    const std::string* method = text_prop(properties, "method");
    const std::string word = method ? ascii_upper(trim_view(*method)) : std::string();
    if (!word.empty() && word != "GET" && word != "HEAD") return OutsideEffect::CallsService;
  }
  if (is_graphql_source(component_id))
    if (const std::string* query = text_prop(properties, "query"); query && mentions_mutation(*query))
      return OutsideEffect::CallsService;
  return OutsideEffect::None;
}

std::vector<std::string> node_file_properties(std::string_view component_id, const Json& properties) {
  std::vector<std::string> keys;
  if (const FileWriter* writer = file_writer_of(component_id))
    for (std::string_view key : writer->keys)
      if (set_text(properties, std::string(key).c_str())) keys.emplace_back(key);
  if (const std::string* materialize = text_prop(properties, "materialize");
      materialize && *materialize == "duckdbfile" && set_text(properties, "materializePath"))
    keys.emplace_back("materializePath");
  if (set_text(properties, "rawResponseDestination")) keys.emplace_back("rawResponseDestination");
  return keys;
}

}  // namespace sorbel

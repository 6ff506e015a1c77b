#pragma once
// Which components act outside the run: sinks write destinations, ctl.file moves and deletes
// files, code steps run programs, AI steps call model services, some sources change what they
// read. Their results cannot be reused by a retry, and a run that must leave the world as it
// was (a review's data run) leaves them out or points their files into a folder of its own.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// True for a component id beginning "snk.", and for "ctl.file" and "code.shell".
bool component_acts_outside_run(std::string_view component_id);

// How a node acts outside the run, beyond what it writes through its file properties
// (node_file_properties).
enum class OutsideEffect {
  None,               // computes in the run's database, or reads its source
  WritesDestination,  // a sink
  WritesFiles,        // copies, moves, deletes or unpacks files where it is told to
  StartsPipelines,    // runs other pipelines as child runs, with their own sinks
  RunsCode,           // runs a program, a script, SQL as written, or an external component
  CallsService,       // sends requests that can change a service or cost money (AI models,
                      // HTTP calls other than GET, SOAP and RFC calls, GraphQL mutations)
  ChangesSource,      // a source whose reading changes what it reads (takes messages off a
                      // queue, creates a replication slot, maintains a catalog's files)
  Unknown,            // not in the catalog, or a control step not known to stay inside
};

// "none", "writes-destination", "writes-files", "starts-pipelines", "runs-code",
// "calls-service", "changes-source", "unknown".
const char* outside_effect_name(OutsideEffect effect);

// Why a run that must change nothing outside leaves such a node out, as a person reads it:
// "writes a destination", "writes, moves or deletes files", "starts other pipelines", "runs
// code", "sends requests that can change a service", "changes the source it reads", "its
// effects outside the run are not known"; "" for None.
std::string_view outside_effect_reason(OutsideEffect effect);

// The effect of a component, decided from the embedded catalog where it can be: its kind
// ("sink"; "custom" for code steps), its fields (a "pipeline-ref" field starts pipelines, a
// "save-path" field writes files, a step other than a source with a "baseUrl", "endpoint" or
// "url" field sends requests to that service: the AI steps) and whether it starts a process;
// then from what the catalog cannot show (steps that copy or unpack files, sources whose
// reading changes what they read). An id the catalog does not hold is Unknown ("ext." ids, installed
// external components, RunsCode), and so is a control step not known to act only on the run.
// The catalog is read once per process. Thread-safe.
OutsideEffect component_outside_effect(std::string_view component_id);

// The effect of one node: its component's, then what its properties ask of it: an HTTP source
// that sends other than GET or HEAD, or a GraphQL document holding a mutation, calls a service.
// Writing files through node_file_properties is not counted here.
OutsideEffect node_outside_effect(std::string_view component_id, const Json& properties);

// The properties through which the node writes a file (or a folder of files) beside what it
// computes, none of which it reads back: a checkpoint's copy ("storage", "path"), a dead
// letter's file ("destination", "path"), a node materialized to a DuckDB file of its own
// ("materializePath" with "materialize" "duckdbfile"), the raw answers an HTTP source keeps
// ("rawResponseDestination"). Only the keys the node sets to a non-blank text, in that order.
// Pointing them into a folder of the caller's keeps what the node writes there.
std::vector<std::string> node_file_properties(std::string_view component_id, const Json& properties);

}  // namespace sorbel

#pragma once
// Run parameters: values a run is given (command-line flags, a parameters file, the console's
// run form), merged, checked against the pipeline's declared `parameters`, guarded, and
// written into the "${name}" placeholders of the node properties.
//
// A parameter value is data. It is written once and never scanned again, so a value holding
// "${ENV:...}", "${VAULT:...}" or any other placeholder stays literal. Values of secret
// parameters never appear in error texts or in the shown values.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

struct PipelineDoc;

// One value given for a run, labelled by the caller with where it came from.
struct ParamInput {
  std::string name;
  std::string value;
  std::string source;
};

// One parameter's winning value after merging, and its provenance.
struct MergedParam {
  std::string value;
  std::string source;
  std::vector<std::string> overrode;  // earlier sources whose different values this replaced
};

// What the run receipt records for one parameter that has a value.
struct Effective {
  std::string name;
  std::string value;  // the shown value
  std::string source;  // "default" when the declaration's default was used
  std::vector<std::string> overrode;
  bool operator==(const Effective&) const = default;
};

// The checked parameters: shown values by name, and one Effective per value, in name order.
// Shown values: "***" for a secret; the value as given otherwise; when the pipeline declares
// no parameters, param_fingerprint of the value.
struct ResolvedParams {
  std::map<std::string, std::string> parameters;
  std::vector<Effective> parameterSources;
  // When the pipeline declares no parameters: the values given that fill nothing (no node's
  // properties hold their placeholder), each "{source} {name}", for the caller to say so.
  std::vector<std::string> unused;
};

// The note a run gives for one of ResolvedParams::unused, naming it and the pipeline file.
std::string unused_parameter_note(std::string_view given, std::string_view pipeline);

// Merges in list order: a later entry with a different value replaces the earlier one and
// records the earlier source in `overrode` (once, oldest first); an equal value is ignored.
std::map<std::string, MergedParam> merge_param_inputs(const std::vector<ParamInput>& inputs);

// Checks and writes the run's parameters (this pass only: other placeholders stay as written).
// A placeholder pass run after this one would read placeholders inside the inserted values,
// so run paths that fill context variables or date tokens use resolve_run_placeholders.
// On success every accepted value has replaced its placeholders in the node properties; on an
// error (Config, the issues joined with "; ", or a guard's refusal) the document is unchanged.
Result<ResolvedParams> resolve_run_parameters(PipelineDoc& doc,
                                              const std::vector<ParamInput>& inputs);

// resolve_run_parameters followed by the context and date passes, all in one pass over each
// string, so that a parameter value is never read as placeholders: the run command calls this
// after the vault and environment passes, in place of resolve_run_parameters followed by
// substitute_placeholders. Context variable values still get their date tokens filled, as the
// separate passes would do.
Result<ResolvedParams> resolve_run_placeholders(PipelineDoc& doc,
                                                const std::vector<ParamInput>& inputs,
                                                const std::filesystem::path& workspace);

// "#" and eight lowercase hex digits: the low 32 bits of SipHash-1-3 (keys zero) of the
// value's bytes followed by one 0xFF byte. Shows that two runs had equal values without
// showing them.
std::string param_fingerprint(std::string_view value);

// The text in double quotes, with backslash escapes for '"', '\\', tab, line feed, carriage
// return and NUL, and "\u{hex}" for other control and invisible characters.
std::string quoted_literal(std::string_view text);

}  // namespace sorbel

#pragma once
// `python prepare`: building the workspace's .venv from pyproject.toml and uv.lock with
// `uv sync --frozen`, which installs exactly what the lock pins and resolves nothing. Sorbel
// installs nothing during a pipeline run, so this is the step that has to happen first.

#include <expected>
#include <string>

#include "engine/exec/python/environment.h"

namespace sorbel {

struct PythonPrepared {
  std::string uv_output;  // what uv wrote on standard error, as lossy UTF-8
  PythonEnvironment env;  // read again after uv finished
};

// Runs `uv sync --frozen` in `workspace` (found on PATH, no standard input, standard output
// dropped), for at most 60 minutes and 16 MiB of standard error. Errors (texts for
// "sorbel-runner python: {}"): no uv.lock in the workspace; uv cannot be started (with where to
// get it); uv timed out, printed too much, or failed (its trimmed standard error, or the signal
// that killed it).
std::expected<PythonPrepared, std::string> prepare_python_env(const std::string& workspace);

// uv's own output, then "prepared: {n} package(s), environment hash {hash|none}" after a blank
// line.
std::string python_prepared_text(const PythonPrepared& prepared);

}  // namespace sorbel

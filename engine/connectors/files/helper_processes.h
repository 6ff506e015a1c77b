#pragma once
// What the stages that hand their rows to a program outside the engine share: running a
// generated Pixeltable script, Python string literals, and the hand-over files beside the run
// database. Finding the programs themselves is engine/readers/component_programs.h.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/readers/component_programs.h"

namespace sorbel {

// The text as a single-quoted Python literal: back-slashes doubled, single quotes escaped, and
// line feeds, carriage returns and other control characters written as escapes, so that no
// text can end the literal or the line and add code to the script.
std::string python_str_literal(std::string_view text);

// Runs `script` with the interpreter's "-c", in its own process group, killed when `cancel`
// is set. Errors: Query "pixeltable {verb}: cannot run {python}: {reason}. Install pixeltable, or
// set SORBEL_PIXELTABLE_PYTHON to a Python that has it"; Query "pixeltable {verb}: {first six
// lines of standard error joined by ' | '}"; Cancelled.
Result<void> pixeltable_run_script(std::string_view script, std::string_view verb,
                                   const std::atomic<bool>* cancel = nullptr);

// A hand-over place in the run database's folder (the run's private folder):
// "{database name without its extension}.{kind}-{relation}-{random}{suffix}", the relation with
// every character other than an ASCII letter, digit or '-' as '_'. The random part keeps two
// stages on one relation apart. Nothing is created.
Result<std::filesystem::path> handover_path(const std::filesystem::path& database, std::string_view kind,
                                            std::string_view relation, std::string_view suffix);
// handover_path, created empty and exclusively (O_EXCL, mode 0600).
Result<std::filesystem::path> create_handover_file(const std::filesystem::path& database,
                                                   std::string_view kind, std::string_view relation);

// A path as a SQL text literal: back-slashes as '/', single quotes doubled, in single quotes.
std::string handover_sql_literal(const std::filesystem::path& path);

// Standard error as one trimmed text (invalid UTF-8 replaced).
std::string trimmed_stderr(std::string_view err);

}  // namespace sorbel

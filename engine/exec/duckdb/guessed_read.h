#pragma once
// A CSV source whose format DuckDB guesses is guessed again each time its view is bound: once
// when the view is made, once more for every later view over it and for the statement that runs
// them, and each guess samples the file (tens of milliseconds on a large one). In a whole-run
// script the guess is made once, by sniff_csv into a session variable, and the view reads the
// file with the options it found; the view falls back to its own guessing read where the
// variable is not set (a later session on the run database).

#include <cstddef>
#include <optional>
#include <string>

#include "engine/plan/plan_stage.h"

namespace sorbel {

struct GuessedRead {
  std::string variable;   // the session variable that holds the guessed read
  std::string guess_sql;  // "SET VARIABLE ...;\n": the one guess
  std::string read_sql;   // the SELECT reading the file with the guessed options
  std::string view_sql;   // the stage's SQL: its view over read_sql
};

// For a stage whose SQL is the one view "SELECT * FROM read_csv_auto('<file>', ...)" (inside
// the infinity check or not), of one local, non-empty file (no glob) and options sniff_csv
// carries over into the read it describes: the guess and the view, named after `position`.
// None for every other stage, which runs as it is.
std::optional<GuessedRead> guess_csv_once(const PlanStage& stage, std::size_t position);

}  // namespace sorbel

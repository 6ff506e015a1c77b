#pragma once
// The programs and client libraries outside this repository that some components run through,
// found the way their stages find them: the Lance helper (LanceDB and Vortex), Python with
// Pixeltable, Oracle's client library, and the ODBC drivers of DB2, Teradata and Access.
// `capabilities` says what each needs and whether this machine has it; the stages start the
// same program or load the same driver.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// The ODBC drivers a node uses unless its connection string names another.
inline constexpr std::string_view kDb2DriverName = "IBM DB2 ODBC DRIVER";
inline constexpr std::string_view kTeradataDriverName = "Teradata Database ODBC Driver 17.20";
inline constexpr std::string_view kAccessDriverName = "Microsoft Access Driver (*.mdb, *.accdb)";

// The Lance helper program: SORBEL_LANCE_BIN when set, non-empty and an existing file; else
// "sorbel-lance" beside the running program when it exists; else the bare name, left to PATH.
std::string resolve_lance_bin();
// The same rules with the environment value and the program's folder given.
std::string resolve_lance_bin_from(const std::optional<std::string>& env_value,
                                   const std::optional<std::filesystem::path>& exe_dir);

// The interpreter of Pixeltable scripts: SORBEL_PIXELTABLE_PYTHON when set and non-empty, else
// "python3".
std::string pixeltable_python();

// What a component needs beyond this build, and whether this machine has it.
struct ComponentProgramNeed {
  std::string needs;  // "the Lance helper program sorbel-lance", ...
  // Why it is not there ("sorbel-lance is not beside the runner or on PATH"); none: found.
  std::optional<std::string> missing;
};

// The need of `component_id`, checked now (a file looked for, a library opened and closed, an
// ODBC driver looked up in odbcinst.ini, Python asked within two seconds whether it has the
// module); none for a component that needs nothing outside this build.
std::optional<ComponentProgramNeed> component_program_need(std::string_view component_id);

}  // namespace sorbel

/*
 * Compares a Python environment with its lock file, first as a decision on ready-made records and
 * then against real folders. The table cases build a PythonEnvRecord by hand and check both the
 * kind and the full text of the verdict, so a change of wording in the checker has to be matched
 * here. The later tests lay out a scratch workspace and read it from disk; two of them also ask
 * for the verdict in one call. Settings arrive through environment variables, which the table
 * cases and the interpreter tests override before calling the checker.
 */
#include "engine/exec/python/env_check.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;

// With lock = false the record stands for a workspace without uv.lock, which is different from a
// lock that lists no packages. The interpreter version is fixed because no expected message
// mentions it.
PythonEnvRecord record(std::vector<PythonPackage> installed, std::vector<PythonPackage> locked,
                       bool lock = true) {
  return PythonEnvRecord{std::move(installed), std::move(locked), lock, "Python 3.11.2"};
}

struct VerdictCase {
  // Becomes the gtest case name, so it must be unique and hold just letters, digits and
  // underscores.
  std::string name;
  PythonEnvRecord rec;
  // An absent value is passed on as nullopt, which is a different case from a value such as "0".
  std::optional<std::string> python_bin, allow_drift;
  VerdictKind kind;
  std::string message;
};

class PythonVerdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(PythonVerdicts, Decide) {
  const auto& c = GetParam();
  // Both variables are overridden even when the case gives no value, so settings in the
  // developer's shell can't change the verdict.
  EnvOverride bin("SORBEL_PYTHON_BIN", c.python_bin);
  EnvOverride drift("SORBEL_PYTHON_ALLOW_DRIFT", c.allow_drift);
  // The path is not read here, since the record already holds the facts. It matters for the text:
  // the case with nothing installed expects "/ws" in its message.
  auto v = check_python_env_record("/ws", c.rec);
  EXPECT_EQ(v.kind, c.kind);
  EXPECT_EQ(v.message, c.message);
}

// Shared by the case with no drift setting and the one that sets it to "0", which pins that "0"
// does not allow drift.
const std::string kMismatchFail =
    "python: the workspace .venv is not the environment uv.lock describes, so this run would not "
    "be the run the lock says it is:\n  pandas: installed 2.1.0, locked 2.2.0\n\nRun "
    "`sorbel-runner python prepare` to rebuild it from the lock, or set "
    "SORBEL_PYTHON_ALLOW_DRIFT=1 to run anyway.";

// A wrong version or a package the lock doesn't name fails, while a locked package that is merely
// absent gives a warning: installed a 1 against locked a 1 and b 2 warns with "b: locked 2, not
// installed". With nothing installed at all, the result is a failure unless an interpreter is
// named, which lowers it to a warning. Drift set to "1" turns the pandas failure into a warning
// that lists the same difference. Without a lock there is nothing to compare, so an installed x 1
// still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonVerdicts,
    testing::Values(
        VerdictCase{"no_lock", record({{"x", "1"}}, {}, false), std::nullopt, std::nullopt,
                    VerdictKind::Pass, ""},
        VerdictCase{"lock_but_nothing_installed", record({}, {{"pandas", "2.2.0"}}), std::nullopt,
                    std::nullopt, VerdictKind::Fail,
                    "python: /ws declares a locked environment (uv.lock) but nothing is installed "
                    "in .venv, so this target is not prepared. Run `sorbel-runner python prepare` "
                    "on this machine before the pipeline runs, or point SORBEL_PYTHON_BIN at the "
                    "interpreter you mean. Without one of those the run would use whatever Python "
                    "the machine happens to have, which is what committing a lock file exists to "
                    "rule out."},
        VerdictCase{"nothing_installed_named_interpreter", record({}, {{"a", "1"}, {"b", "2"}}),
                    "/usr/bin/python3", std::nullopt, VerdictKind::Warn,
                    "python: the workspace environment differs from uv.lock:\n  a: locked 1, not "
                    "installed\n  b: locked 2, not installed"},
        VerdictCase{"tooling_packages_ignored",
                    record({{"pandas", "2.2.0"}, {"pip", "24"}, {"setuptools", "1"}, {"wheel", "0.4"}},
                           {{"pandas", "2.2.0"}}),
                    std::nullopt, std::nullopt, VerdictKind::Pass, ""},
        VerdictCase{"mismatch_fails", record({{"pandas", "2.1.0"}}, {{"pandas", "2.2.0"}}),
                    std::nullopt, std::nullopt, VerdictKind::Fail, kMismatchFail},
        VerdictCase{"mismatch_allowed", record({{"pandas", "2.1.0"}}, {{"pandas", "2.2.0"}, {"z", "1"}}),
                    std::nullopt, "1", VerdictKind::Warn,
                    "python: the workspace environment differs from uv.lock:\n  pandas: installed "
                    "2.1.0, locked 2.2.0\n  z: locked 1, not installed"},
        VerdictCase{"mismatch_allow_zero", record({{"pandas", "2.1.0"}}, {{"pandas", "2.2.0"}}),
                    std::nullopt, "0", VerdictKind::Fail, kMismatchFail},
        VerdictCase{"only_locked_missing", record({{"a", "1"}}, {{"a", "1"}, {"b", "2"}}),
                    std::nullopt, std::nullopt, VerdictKind::Warn,
                    "python: the workspace environment differs from uv.lock:\n  b: locked 2, not "
                    "installed"},
        VerdictCase{"installed_only", record({{"a", "1"}, {"extra", "3"}}, {{"a", "1"}}),
                    std::nullopt, std::nullopt, VerdictKind::Fail,
                    "python: the workspace .venv is not the environment uv.lock describes, so "
                    "this run would not be the run the lock says it is:\n  extra: installed 3, "
                    "not in the lock\n\nRun `sorbel-runner python prepare` to rebuild it from the "
                    "lock, or set SORBEL_PYTHON_ALLOW_DRIFT=1 to run anyway."}),
    [](const auto& i) { return i.param.name; });

TEST(PythonEnv, ReadsVenvAndLockFromTheWorkspace) {
  ScratchDir ws;
  fs::path site = ws / ".venv/lib/python3.11/site-packages";
  // Installed packages are read from the names of the dist-info folders, so empty folders are
  // enough: pandas-2.2.0.dist-info gives pandas at 2.2.0.
  fs::create_directories(site / "pandas-2.2.0.dist-info");
  fs::create_directories(site / "typing_extensions-4.9.0.dist-info");
  // The import folder of a package carries no version and must not add a second pandas entry.
  fs::create_directories(site / "pandas");
  write_file(ws / ".venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
  // The name under [package.metadata] belongs to a subtable, so it must neither rename pandas nor
  // count as a package of its own.
  write_file(ws / "uv.lock",
             "version = 1\n\n[[package]]\nname = \"pandas\"\nversion = \"2.2.0\"\n"
             "source = { registry = \"https://pypi.org/simple\" }\n\n[package.metadata]\n"
             "name = \"ignored\"\n\n[[package]]\nname = \"typing_extensions\"\nversion = \"4.9.0\"\n");
  auto read = read_python_env(ws.path());
  ASSERT_TRUE(read);
  const PythonEnvRecord& rec = *read;
  EXPECT_TRUE(rec.lock_present);
  EXPECT_EQ(rec.installed, (std::vector<PythonPackage>{{"pandas", "2.2.0"}, {"typing-extensions", "4.9.0"}}));
  // Folder and lock both spell typing_extensions with an underscore, and both lists must hold the
  // hyphenated form. If one side skipped the normalization, the same package would show up as
  // drift.
  EXPECT_EQ(rec.locked, rec.installed);
  EXPECT_EQ(rec.python_version, "Python 3.11.2");
  auto verdict = check_python_env(ws.path());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->kind, VerdictKind::Pass);

}

TEST(PythonEnv, SystemInterpreterAnswersWithoutAVenv) {
  ScratchDir ws;
  EnvOverride bin("SORBEL_PYTHON_BIN", std::nullopt);
  auto read = read_python_env(ws.path());
  ASSERT_TRUE(read);
  const PythonEnvRecord& rec = *read;
  // A machine without python3 still gives a successful read with an empty version, so this is a
  // reason to skip and not a failure.
  if (rec.python_version.empty()) GTEST_SKIP() << "no python3 on this machine";
  EXPECT_TRUE(rec.python_version.starts_with("Python 3")) << rec.python_version;
  // An interpreter that can't be started is not an error of the read: the result still holds a
  // record, with the version left empty.
  EnvOverride other("SORBEL_PYTHON_BIN", "/nonexistent/python");
  auto missing = read_python_env(ws.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->python_version, "");
}

TEST(PythonEnv, StopKillsTheInterpreterBeingAsked) {
  // Without a .venv the check asks the interpreter for its version; one that hangs must not
  // hold a stopped run.
  ScratchDir ws;
  auto bin = testing_util::write_sleeping_stand_in(ws.path() / "python", ws.path() / "pid");
  EnvOverride python("SORBEL_PYTHON_BIN", bin.string());
  std::atomic<bool> cancel{false};
  auto start = std::chrono::steady_clock::now();
  // Starts as a success value, so the ASSERT_FALSE below passes only if the check itself reported
  // a failure.
  Result<PythonEnvVerdict> checked = PythonEnvVerdict{};
  {
    // Declared after cancel, so it is destroyed before the flag it refers to; the inner block also
    // ends it before the time is measured.
    testing_util::DelayedStop stop(cancel, ws.path() / "pid");
    checked = check_python_env(ws.path(), &cancel);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Cancelled);
  // An early return with the Cancelled error would satisfy the checks above even if the
  // interpreter were left running, so the process itself is looked at too.
  EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(ws.path() / "pid")));
}

}  // namespace
}  // namespace sorbel

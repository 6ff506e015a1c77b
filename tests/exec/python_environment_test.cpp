#include "engine/exec/python/environment.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(PythonEnvironment, NamesAreNormalized) {
  // Letters are lowered, a run of separators becomes one hyphen, and separators at either end are
  // dropped: "__a.-_B__" gives "a-b", and "-._" gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"Typing_Extensions", "typing-extensions"}, {"zope.interface", "zope-interface"},
      {"__a.-_B__", "a-b"}, {"plain", "plain"}, {"", ""}, {"-._", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_package_name(in), out) << in;
}

TEST(PythonEnvironment, FingerprintReadsTheVenvAndTheLock) {
  ScratchDir ws;
  // The same numpy also sits under lib below, and the installed list must still name it once.
  fs::create_directories(ws.path() / ".venv/Lib/site-packages/numpy-2.1.0.dist-info");
  const fs::path site = ws.path() / ".venv/lib/python3.12/site-packages";
  // Neither broken.dist-info, which has no version in its name, nor the plain pandas folder may
  // yield an entry.
  for (const char* d : {"numpy-2.1.0.dist-info", "pandas-2.2.3.dist-info", "broken.dist-info", "pandas"})
    fs::create_directories(site / d);
  // The line without an equals sign must be passed over, and version_info must win over the
  // version = 9 that follows it.
  write_file(ws.path() / ".venv/pyvenv.cfg", "home = /usr/bin\nno equals sign\nversion_info = 3.12.4\nversion = 9\n");
  // Zope.Interface comes first here but is expected last and as zope-interface, so the locked list
  // is normalized and sorted. The entry without a version is left out.
  const std::string lock =
      "version = 1\n[[package]]\nname = \"Zope.Interface\"\nversion = \"7.0\"\n"
      "[package.metadata]\nname = \"ignored\"\n[[package]]\nname = \"numpy\"\nversion = \"2.1.0\"\n"
      "[[package]]\nname = \"no-version\"\n";
  write_file(ws.path() / "uv.lock", lock);

  PythonEnvironment env = python_env_fingerprint(ws.path());
  EXPECT_EQ(env.platform, "linux-x86_64");
  EXPECT_EQ(env.installed, (std::vector<PythonPackagePair>{{"numpy", "2.1.0"}, {"pandas", "2.2.3"}}));
  EXPECT_EQ(env.locked, (std::vector<PythonPackagePair>{{"numpy", "2.1.0"}, {"zope-interface", "7.0"}}));
  EXPECT_EQ(env.pythonVersion, "3.12.4");
  // sha256 of "3.12.4\nnumpy==2.1.0\npandas==2.2.3\n"
  EXPECT_EQ(env.environmentHash, "9c54990b265c6980b0a1e82ca7673afa8616dbc7a857e939d68a4cc6cafb1f2c");
  EXPECT_EQ(env.lockSha256.value_or("").size(), 64u);
  EXPECT_EQ(env.interpreter, std::nullopt);

  // A text that is not TOML keeps its hash but locks nothing; a new package changes the hash.
  write_file(ws.path() / "uv.lock", "[[package\nname = ");
  fs::create_directories(site / "requests-2.0.dist-info");
  PythonEnvironment changed = python_env_fingerprint(ws.path());
  EXPECT_TRUE(changed.locked.empty());
  EXPECT_TRUE(changed.lockSha256);
  EXPECT_NE(changed.lockSha256, env.lockSha256);
  EXPECT_NE(changed.environmentHash, env.environmentHash);
}

TEST(PythonEnvironment, NothingInstalledGivesNoHash) {
  ScratchDir ws;
  fs::create_directories(ws.path() / ".venv/lib/python3.12/site-packages/pkg");
  PythonEnvironment env = python_env_fingerprint(ws.path());
  EXPECT_TRUE(env.installed.empty());
  // An empty package list gives no hash at all, so that it can't be mistaken for the fingerprint
  // of a real environment.
  EXPECT_EQ(env.environmentHash, std::nullopt);
  EXPECT_EQ(env.pythonVersion, std::nullopt);
  EXPECT_EQ(env.lockSha256, std::nullopt);
}

TEST(PythonEnvironment, InterpreterChoice) {
  ScratchDir ws;
  EnvOverride workspace("SORBEL_WORKSPACE", ws.path().string());
  {
    EnvOverride bin("SORBEL_PYTHON_BIN", std::nullopt);
    EXPECT_EQ(resolve_python_bin(), "python3");
    fs::create_directories(ws.path() / ".venv/bin/python3");  // a folder is not taken
    // An empty file is enough, since the path is chosen without running it.
    write_file(ws.path() / ".venv/bin/python", "");
    EXPECT_EQ(resolve_python_bin(), (ws.path() / ".venv/bin/python").string());
    EXPECT_EQ(venv_python_path(ws.path()), (ws.path() / ".venv/bin/python").string());
  }
  {
    // A blank value counts as unset, so the choice falls through to the .venv.
    EnvOverride bin("SORBEL_PYTHON_BIN", "  \t");
    EXPECT_EQ(resolve_python_bin(), (ws.path() / ".venv/bin/python").string());
  }
  {
    // A value that isn't blank is returned as it stands, leading space included.
    EnvOverride bin("SORBEL_PYTHON_BIN", " /opt/py");
    EXPECT_EQ(resolve_python_bin(), " /opt/py");
  }
  // The .venv still exists on disk, but with no workspace named it is not found and the bare
  // python3 is the answer.
  EnvOverride none("SORBEL_WORKSPACE", std::nullopt);
  EnvOverride bin("SORBEL_PYTHON_BIN", std::nullopt);
  EXPECT_EQ(resolve_python_bin(), "python3");
}

}  // namespace
}  // namespace sorbel

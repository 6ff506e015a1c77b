#!/usr/bin/env python3
"""The build's include check: which includes it refuses, what it says, and that a build which
uses it fails before compiling when a source breaks the layer rules."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SORBEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE_DIR = os.path.join(SOURCE_DIR, "cmake")
AREAS = ["base", "doc", "context", "exec", "connectors/databases", "records"]

spec = importlib.util.spec_from_file_location("check_includes", os.path.join(CMAKE_DIR, "check_includes.py"))
check_includes = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_includes)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


# (name, file, include, refused, words the refusal must carry)
CASES = [
    ("area_includes_itself", "engine/exec/a.cpp", "engine/exec/b.h", False, ()),
    ("area_includes_below", "engine/exec/a.cpp", "engine/doc/b.h", False, ()),
    ("error_header_is_base", "engine/base/a.cpp", "engine/error.h", False, ()),
    ("family_includes_exec", "engine/connectors/databases/oracle/a.cpp", "engine/exec/b.h", False, ()),
    ("area_includes_above", "engine/base/a.cpp", "engine/exec/b.h", True,
     ("engine/base/a.cpp:2:", '"engine/exec/b.h"', "the engine area base", "exec is above it")),
    ("subfolder_includes_above", "engine/exec/loop/a.cpp", "engine/records/b.h", True,
     ("engine/exec/loop/a.cpp", "the engine area exec", "records is above it")),
    ("error_source_includes_above", "engine/error.cpp", "engine/doc/b.h", True, ("area base",)),
    ("bridge_includes_program", "engine/connectors/databases/x_bridge/a.cpp", "duckdb-shell/c.h", True,
     ("nothing in engine/ includes a header of duckdb-shell/",)),
    ("engine_includes_secrets", "engine/context/a.cpp", "secrets/vault.h", True, ("secrets/",)),
    ("engine_includes_console", "engine/exec/a.cpp", "console/gate.h", True, ("console/",)),
    ("secrets_includes_engine", "secrets/a.cpp", "engine/base/b.h", False, ()),
    ("secrets_includes_console", "secrets/a.cpp", "console/b.h", True,
     ("secrets/ includes only headers of engine/, secrets/",)),
    ("console_includes_secrets", "console/server/a.cpp", "secrets/b.h", False, ()),
    ("console_includes_runner", "console/server/a.cpp", "runner/b.h", True, ("console/ includes only",)),
    ("runner_hosts_console", "runner/a.cpp", "console/b.h", False, ()),
    ("mcp_includes_console", "mcp/a.cpp", "console/b.h", True, ("mcp/ includes only",)),
    ("shell_includes_engine", "duckdb-shell/a.cpp", "engine/base/duckdb_capi.h", False, ()),
    ("shell_includes_secrets", "duckdb-shell/a.cpp", "secrets/b.h", True, ("duckdb-shell/ includes only",)),
    ("same_folder_include", "engine/base/a.cpp", "b.h", False, ()),
    ("library_include", "engine/base/a.cpp", "fmt/format.h", False, ()),
]


class IncludeRules(unittest.TestCase):
    def test_cases(self):
        for name, path, include, refused, words in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, path, f'#pragma once\n#include "{include}"\n')
                refusals = check_includes.check(root, AREAS)
                self.assertEqual(bool(refusals), refused, refusals)
                for word in words:
                    self.assertIn(word, refusals[0])

    def test_commented_out_include_is_no_include(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "engine/base/a.cpp", '// #include "engine/exec/b.h"\n')
            self.assertEqual(check_includes.check(root, AREAS), [])


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "needs cmake and ninja")
class BuildRefuses(unittest.TestCase):
    """A small project that uses the check as the real build does: its library compiles only
    after the check passed."""

    def test_build_fails_naming_the_file_then_passes_once_mended(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "CMakeLists.txt", f"""cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES CXX)
include({CMAKE_DIR}/include_rules.cmake)
sorbel_check_includes(TARGET scratch_include_check ROOT ${{CMAKE_SOURCE_DIR}} AREAS base exec)
add_library(scratch_base STATIC engine/base/a.cpp)
target_include_directories(scratch_base PRIVATE ${{CMAKE_SOURCE_DIR}})
add_dependencies(scratch_base scratch_include_check)
""")
            write(root, "engine/exec/b.h", "#pragma once\ninline int b() { return 1; }\n")
            write(root, "engine/base/a.cpp", '#include "engine/exec/b.h"\nint a() { return b(); }\n')
            build = os.path.join(root, "build")
            subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja"], check=True,
                           capture_output=True)
            failed = subprocess.run(["cmake", "--build", build], capture_output=True, text=True)
            self.assertNotEqual(failed.returncode, 0)
            self.assertIn('engine/base/a.cpp:1: #include "engine/exec/b.h": the engine area base',
                          failed.stdout + failed.stderr)
            # Nothing was compiled: the check stands before the library's objects.
            self.assertNotIn("Building CXX", failed.stdout)

            write(root, "engine/base/a.cpp", "int a() { return 1; }\n")
            passed = subprocess.run(["cmake", "--build", build], capture_output=True, text=True)
            self.assertEqual(passed.returncode, 0, passed.stdout + passed.stderr)


if __name__ == "__main__":
    unittest.main()

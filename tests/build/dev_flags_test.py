#!/usr/bin/env python3
"""The flags the configured build compiles with: a Dev build is optimised at -O1 (the build type
`make build` and `make test` use), in the cache and on every C++ compile of build.ninja outside
the test programs, whose own sources compile at -O0 (the last -O flag decides)."""
import os
import re
import unittest

import cmake_cache

BUILD_DIR = os.environ.get("SORBEL_BUILD_DIR", os.getcwd())


def cache_entry(name):
    return cmake_cache.cache_entry(BUILD_DIR, name)


def compile_flags():
    """The FLAGS of each C++ object build.ninja compiles, with the object's name."""
    found = []
    with open(os.path.join(BUILD_DIR, "build.ninja")) as f:
        target = None
        for line in f:
            m = re.match(r"^build (\S+\.o): CXX_COMPILER", line)
            if m:
                target = m.group(1)
                continue
            if target and line.startswith("  FLAGS = "):
                found.append((target, line[len("  FLAGS = "):].split()))
                target = None
            elif not line.startswith("  "):
                target = None
    return found


class DevFlags(unittest.TestCase):
    def setUp(self):
        if cache_entry("CMAKE_BUILD_TYPE") != "Dev":
            self.skipTest("this build folder is not a Dev build")

    def test_cache_holds_o1(self):
        self.assertIn("-O1", (cache_entry("CMAKE_CXX_FLAGS_DEV") or "").split())

    def test_every_compile_is_optimised(self):
        flags = compile_flags()
        self.assertGreater(len(flags), 100, "build.ninja lists too few C++ objects")
        def level(f):
            levels = [x for x in f if re.fullmatch(r"-O[0-3s]?", x)]
            return levels[-1] if levels else None
        product = [(t, f) for t, f in flags if not t.startswith("tests/")]
        self.assertGreater(len(product), 50, "build.ninja lists too few objects outside the tests")
        unoptimised = [t for t, f in product if level(f) not in ("-O1", "-O2", "-O3", "-Os")]
        self.assertEqual(unoptimised[:5], [], f"{len(unoptimised)} objects compile without -O")
        debug = [t for t, f in flags if "-g" in f]
        self.assertEqual(debug[:5], [], "a Dev object is compiled with debug information")


if __name__ == "__main__":
    unittest.main()

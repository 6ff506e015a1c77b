#!/usr/bin/env python3
"""The unity batches do not depend on the build type: a scratch folder configured (never built)
as the other type, Release beside a Dev build and Dev beside any other, generates the same
Unity/*.cxx files with the same sources in each, so the build the tests run compiles what the
benchmarks' Release build compiles. The scratch folder starts from this folder's cache (compiler
and package checks already done), which keeps the configure to a few seconds."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cmake_cache import cache_entry

BUILD_DIR = os.path.realpath(os.environ.get("SORBEL_BUILD_DIR", os.getcwd()))
SOURCE_DIR = os.path.realpath(os.environ.get("SORBEL_SOURCE_DIR", os.path.join(BUILD_DIR, "..")))
CMAKE = os.environ.get("SORBEL_CMAKE", "cmake")


def unity_batches(build_dir):
    """{batch file relative to the folder: [the sources it includes, in order]}; a source
    generated inside the folder is named from "<build>". Only the batches the folder's build
    compiles count: CMake leaves the files of batches an earlier configure made (before the
    batches were cut otherwise) where they were."""
    def key(path):  # "<target>.dir/Unity/<batch>.cxx": target names are unique
        return "/".join(path.split("/")[-3:])

    compiled = None
    ninja_file = os.path.join(build_dir, "build.ninja")
    if os.path.exists(ninja_file):
        with open(ninja_file) as f:
            compiled = {key(p) for p in re.findall(r"(\S+/Unity/[^\s/]+\.cxx)(?=[\s|:]|$)", f.read())}
    batches = {}
    for path in glob.glob(os.path.join(build_dir, "**", "Unity", "*.cxx"), recursive=True):
        if compiled is not None and key(path) not in compiled:
            continue
        with open(path) as f:
            sources = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
        batches[os.path.relpath(path, build_dir)] = [
            "<build>" + s[len(build_dir):] if s.startswith(build_dir + "/") else s for s in sources]
    return batches


def seeded_folder(build_dir, scratch):
    """A folder holding a copy of build_dir's cache and compiler checks, moved to `scratch`."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        cache = f.read().replace(build_dir, scratch)
    with open(os.path.join(scratch, "CMakeCache.txt"), "w") as f:
        f.write(cache)
    for version_dir in glob.glob(os.path.join(build_dir, "CMakeFiles", "[0-9]*")):
        shutil.copytree(version_dir, os.path.join(scratch, "CMakeFiles", os.path.basename(version_dir)))


class UnityBatches(unittest.TestCase):
    def setUp(self):
        if cache_entry(BUILD_DIR, "SORBEL_UNITY") not in ("ON", "1", "TRUE"):
            self.skipTest("this build folder compiles without unity batches")

    def test_batches_agree_across_build_types(self):
        build_type = cache_entry(BUILD_DIR, "CMAKE_BUILD_TYPE")
        other = "Dev" if build_type == "Release" else "Release"
        mine = unity_batches(BUILD_DIR)
        self.assertGreater(len(mine), 20, f"{BUILD_DIR} holds too few unity batches")
        with tempfile.TemporaryDirectory(prefix="sorbel-unity-") as scratch:
            scratch = os.path.realpath(scratch)
            seeded_folder(BUILD_DIR, scratch)
            done = subprocess.run([CMAKE, "-S", SOURCE_DIR, "-B", scratch, f"-DCMAKE_BUILD_TYPE={other}"],
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
            theirs = unity_batches(scratch)

        def batched(batches):
            return {(os.path.dirname(os.path.dirname(b)), s) for b, ss in batches.items() for s in ss}

        only_mine = sorted(batched(mine) - batched(theirs))
        only_theirs = sorted(batched(theirs) - batched(mine))
        self.assertEqual(only_mine[:5], [], f"batched in {build_type} only ({len(only_mine)} sources)")
        self.assertEqual(only_theirs[:5], [], f"batched in {other} only ({len(only_theirs)} sources)")
        differ = sorted(b for b in mine.keys() | theirs.keys() if mine.get(b) != theirs.get(b))
        self.assertEqual(differ[:5], [], f"batches that differ between {build_type} and {other}")


if __name__ == "__main__":
    unittest.main()

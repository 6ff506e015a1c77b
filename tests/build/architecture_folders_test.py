#!/usr/bin/env python3
"""docs/architecture.md names every folder that holds code, so a newcomer finds each one there."""
import os
import subprocess
import unittest

SOURCE_DIR = os.environ.get("SORBEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOPS = ("engine", "console", "runner", "mcp", "duckdb-shell", "secrets")


def code_folders(root):
    folders = set()
    for top in TOPS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if any(f.endswith((".cpp", ".h")) for f in files):
                folders.add(os.path.relpath(folder, root).replace(os.sep, "/") + "/")
    return sorted(folders)


class ArchitectureNamesEveryFolder(unittest.TestCase):
    def test_every_code_folder_is_named(self):
        with open(os.path.join(SOURCE_DIR, "docs", "architecture.md"), encoding="utf-8") as f:
            text = f.read()
        missing = [folder for folder in code_folders(SOURCE_DIR) if f"`{folder}" not in text]
        self.assertEqual(missing, [], "docs/architecture.md does not name these folders (write "
                         "each as `path/` with what it holds): " + ", ".join(missing))


if __name__ == "__main__":
    unittest.main()

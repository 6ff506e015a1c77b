"""Reading a configured build folder's CMakeCache.txt, for the build tests."""
import os
import re


def cache_entry(build_dir, name):
    """The value of the cache entry `name` of the build folder, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return None

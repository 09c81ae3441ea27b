"""What the black-box tests share: the built program and the fakes they run
it against, and the helpers that start it and read what it says.

The tests in tests/e2e find this package beside them; other scripts (the
README test, the benchmarks) put tests/e2e on their path first. Importing it
also makes the Python fakes of tests/fakes importable (xiaozhi_endpoint).

  process  running the program, waiting, descriptors, reading lines on a thread
  server   `tovrik-mcp serve` as a child, spoken to line by line; floods of calls
  herdr    the fake herdr's scenario workspace, the compiled slow herdr
  bridge   `tovrik-mcp bridge` as a child, and the base class of its tests
  keyring  the fake secret-tool in a scratch HOME, a real Secret Service
  netns    network namespaces of a test's own, and sockets opened inside one
"""

import os
import sys

# The program under test; ctest sets TOVRIK_BIN.
BIN = os.environ.get("TOVRIK_BIN", "tovrik-mcp")
SOURCE = os.environ.get(
    "TOVRIK_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
FAKES = os.path.join(SOURCE, "tests", "fakes")

if FAKES not in sys.path:
    sys.path.insert(0, FAKES)


def fake(name):
    """The path of the fake `name` in tests/fakes."""
    return os.path.join(FAKES, name)

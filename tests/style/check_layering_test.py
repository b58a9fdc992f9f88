#!/usr/bin/env python3
"""The layering check catches a use the folder table forbids, and names the
file, the line and the rule: each case plants one change into a copy of
CONTRIBUTING.md and src/ and runs the check on the copy.

    tests/style/check_layering_test.py
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CHECK = Path(__file__).resolve().parent / "check_layering.py"


def write(root, path, text):
    (root / path).parent.mkdir(parents=True, exist_ok=True)
    (root / path).write_text(text)


def append(root, path, text):
    """Appends `text` and returns the number of the first appended line."""
    old = (root / path).read_text()
    if not old.endswith("\n"):
        old += "\n"
    (root / path).write_text(old + text)
    return old.count("\n") + 1


def replace(root, path, old, new):
    text = (root / path).read_text()
    assert old in text, f"{path} no longer holds {old!r}"
    (root / path).write_text(text.replace(old, new, 1))


def include_above(root):
    write(root, "src/mime/planted.cpp", '#include "base/error.h"\n#include "service/supervisor.h"\n')
    return [
        'src/mime/planted.cpp:2: #include "service/supervisor.h": '
        "mime/ may use base (CONTRIBUTING.md, folder table)"
    ]


def include_sideways_with_spaces(root):
    write(root, "src/state/planted.h", '#pragma once\n\n#  include "config/config.h"\n')
    return [
        'src/state/planted.h:3: #  include "config/config.h": '
        "state/ may use base (CONTRIBUTING.md, folder table)"
    ]


def link_above(root):
    line = append(root, "src/mime/CMakeLists.txt", "target_link_libraries(mime PRIVATE\n  imapclient)\n")
    return [
        f"src/mime/CMakeLists.txt:{line + 1}: mime links imapclient: "
        "mime/ may use base (CONTRIBUTING.md, folder table)"
    ]


def worker_links_more(root):
    # The table lets examination use log; the worker's own rule does not.
    replace(root, "CONTRIBUTING.md", "| mime, xrechnung, base |", "| mime, xrechnung, log, base |")
    line = append(root, "src/examination/CMakeLists.txt", "target_link_libraries(examination PRIVATE log)\n")
    return [
        f"src/examination/CMakeLists.txt:{line}: quorbit-examine -> examination -> log: "
        "quorbit-examine links base, examination, mime, xrechnung only "
        "(CONTRIBUTING.md, under the folder table)"
    ]


def folder_without_row(root):
    write(root, "src/planted/planted.cpp", '#include "base/error.h"\n')
    return ["src/planted/: no row in the folder table of CONTRIBUTING.md"]


def row_uses_folder_above(root):
    text = (root / "CONTRIBUTING.md").read_text().splitlines()
    number = next(i for i, line in enumerate(text, 1) if line.startswith("| `log/` |"))
    text[number - 1] = text[number - 1].rsplit("|", 2)[0] + "| config, base |"
    (root / "CONTRIBUTING.md").write_text("\n".join(text) + "\n")
    return [f"CONTRIBUTING.md:{number}: log/ may use config, which is not a folder below it in the table"]


# Uses the table allows: the check must not name the planted files.
def allowed_uses(root):
    write(root, "src/cli/planted.cpp", '#include "service/supervisor.h"\n#include "xrechnung/pdf.h"\n')
    write(root, "src/session/planted.cpp", '#include "oauth/token_keeper.h"\n#include "session/sign_in.h"\n')
    write(root, "src/mime/planted.cpp", '// #include "service/supervisor.h" was here once\n')
    return []


CASES = {
    "an include of a folder above": include_above,
    "an include of a folder beside, spaced": include_sideways_with_spaces,
    "a link to a folder above": link_above,
    "the worker linking more than its rule": worker_links_more,
    "a folder without a row": folder_without_row,
    "a row using a folder above it": row_uses_folder_above,
    "uses the table allows": allowed_uses,
}


class LayeringCheckTest(unittest.TestCase):
    def test_planted_faults(self):
        for name, plant in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as temp:
                root = Path(temp)
                shutil.copy(REPO / "CONTRIBUTING.md", root)
                shutil.copytree(REPO / "src", root / "src")
                expected = plant(root)
                run = subprocess.run(
                    [sys.executable, CHECK, root], capture_output=True, text=True, check=False
                )
                found = run.stdout.splitlines()
                for message in expected:
                    self.assertIn(message, found, run.stdout)
                    self.assertEqual(run.returncode, 1)
                if not expected:
                    self.assertFalse([f for f in found if "planted" in f], run.stdout)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The acronym check finds an acronym written as a word in a name, and only
there: each case writes one small source file into an empty tree and runs
the check on it.

    tests/style/check_acronyms_test.py
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parent / "check_acronyms.py"

# (source line, the name reported or None)
CASES = [
    ("struct ImapServer {};", "ImapServer"),
    ("int messageId = 0;", "messageId"),
    ("using Json = int;", "Json"),
    ("void ParseJson();", "ParseJson"),
    ("constexpr int kTlsPort = 993;", "kTlsPort"),
    ("int withoutUids = 0;", "withoutUids"),
    ("void SearchUIDs(); int retryUIDs = 0;", None),
    ("struct IMAPServer {};", None),
    ("int uidValidity = 0;", None),
    ("int httpClient = 0;", None),
    ("void ParseJSON();", None),
    ("int lastUID = 0;", None),
    ("void EnsureGMime();", None),
    ("int oauthToken = 0; void RunOAuth2SignIn();", None),
    ("void Idle(); bool Ok();", None),
    ('const char* text = "Json Uid";  // an Imap server', None),
    ("g_mime_init(); GMimeObject* part = nullptr;", None),
]


class AcronymCheck(unittest.TestCase):
    def test_cases(self):
        for line, reported in CASES:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                (Path(root) / "src").mkdir()
                (Path(root) / "src" / "a.cpp").write_text(line + "\n")
                run = subprocess.run([sys.executable, str(CHECK), root],
                                     capture_output=True, text=True)
                if reported is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                    self.assertEqual(run.stdout, "")
                else:
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(f"src/a.cpp:1: {reported}: write ", run.stdout)
                    self.assertEqual(run.stdout.count("\n"), 1, run.stdout)


if __name__ == "__main__":
    unittest.main()

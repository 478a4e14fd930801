#!/usr/bin/env python3
"""Test programs started by hand, from a folder outside the tree and without
CTest's TOV_SOURCE_ROOT and TOV_BIN_DIR, still find the stand-ins and the
programs; given a variable that names no folder, or a source root that does
not hold the tree, they stop before their first case with a line that names
it.

  folders_test.py <bin dir>
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = None

# One quick case each: a stand-in from the source tree under the network
# namespace, and a program from the bin folder.
STAND_IN_CASE = ["storage_sender_tests", "StorageSenderTest.AnOldSendingFileIsDeliveredBeforeTheSlotsFileTakesItsName"]
PROGRAM_CASE = ["link_tests", "LinkProcessTest.AttachAndMessagesBothWays"]


def run(case, netns, **variables):
    """The case's program, started in a fresh folder outside the tree with
    only the given TOV_SOURCE_ROOT / TOV_BIN_DIR; with no case name, every
    case of the program. Its temporary folders go there too, so a program
    that stops leaves none behind."""
    program, name = case
    env = {k: v for k, v in os.environ.items() if k not in ("TOV_SOURCE_ROOT", "TOV_BIN_DIR")}
    command = [os.path.join(BIN, program)] + (["--gtest_filter=" + name] if name else [])
    if netns:
        command.insert(0, os.path.join(ROOT, "tests", "netns_run.sh"))
    with tempfile.TemporaryDirectory() as elsewhere:
        env.update({k: v.replace("{elsewhere}", elsewhere) for k, v in variables.items()}, LC_ALL="C",
                   TMPDIR=elsewhere)
        return subprocess.run(command, cwd=elsewhere, env=env, capture_output=True, text=True, check=False)


class Folders(unittest.TestCase):
    def assertPassed(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 1 test.", result.stdout)

    def assertStoppedAtOnce(self, result, line):
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(line, result.stderr)
        self.assertNotIn("[ RUN      ]", result.stdout, "a case ran before the program stopped")

    def test_stand_ins_are_found_without_the_variables(self):
        self.assertPassed(run(STAND_IN_CASE, netns=True))

    def test_programs_are_found_without_the_variables(self):
        self.assertPassed(run(PROGRAM_CASE, netns=False))

    def test_a_wrong_folder_stops_the_whole_program_before_its_first_case(self):
        # Every case of the program, as a developer runs it: none may start.
        cases = [
            ("storage_sender_tests", True, "TOV_SOURCE_ROOT", "/nonexistent",
             "TOV_SOURCE_ROOT=/nonexistent is no folder; set TOV_SOURCE_ROOT"),
            ("storage_sender_tests", True, "TOV_SOURCE_ROOT", "{elsewhere}",
             " holds no tests/support/TestSupport.h; set TOV_SOURCE_ROOT to the top of the source tree"),
            ("link_tests", False, "TOV_BIN_DIR", "/nonexistent",
             "TOV_BIN_DIR=/nonexistent is no folder; set TOV_BIN_DIR"),
        ]
        for program, netns, variable, value, line in cases:
            with self.subTest(program=program, variable=variable, value=value):
                self.assertStoppedAtOnce(run((program, None), netns=netns, **{variable: value}), line)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BIN = sys.argv.pop(1)
    unittest.main()

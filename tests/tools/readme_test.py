#!/usr/bin/env python3
"""Keeps the README from drifting away from the code.

    python3 readme_test.py README.md readme_example.c PATH/TO/lexora

The README's C program must be the example that the build compiles and runs,
and its CLI reference must give every command that "lexora --help" lists with
the usage line that "lexora COMMAND --help" prints.
"""

import re
import subprocess
import sys
import unittest

README = EXAMPLE = LEXORA = None


class ReadmeTest(unittest.TestCase):
    def setUp(self):
        with open(README, encoding="utf-8") as f:
            self.readme = f.read()

    def test_c_program_is_the_tested_example(self):
        blocks = re.findall(r"^```c\n(.*?)^```$", self.readme, re.S | re.M)
        self.assertEqual(len(blocks), 1, "the README holds exactly one C program")
        with open(EXAMPLE, encoding="utf-8") as f:
            self.assertEqual(blocks[0], f.read())

    def test_every_command_is_documented(self):
        out = subprocess.run([LEXORA, "--help"], capture_output=True, text=True).stdout
        commands = re.findall(r"^  (\w+) ", out.split("Commands:")[1], re.M)
        self.assertGreater(len(commands), 5)
        # The reference gives each command with its usage line as the tool
        # prints it (a table cell escapes "|").
        readme = self.readme.replace("\\|", "|")
        for command in commands:
            usage = subprocess.run([LEXORA, command, "--help"], capture_output=True,
                                   text=True).stdout.split("\n")[0]
            self.assertTrue(usage.startswith("usage: lexora "), usage)
            self.assertIn(f"`{usage[len('usage: '):]}`", readme, command)


if __name__ == "__main__":
    README, EXAMPLE, LEXORA = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)

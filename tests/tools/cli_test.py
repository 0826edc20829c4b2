#!/usr/bin/env python3
"""The lexora command-line tool end to end, through its binary.

    python3 cli_test.py PATH/TO/lexora
"""

import json
import os
import pty
import subprocess
import sys
import tempfile
import unittest

LEXORA = None  # set from the command line

BOOKS = [
    {"id": "b1", "title": "The Hobbit", "body": "A hobbit goes on an unexpected journey."},
    {"id": "b2", "title": "Dune", "body": "Spice, sand worms and a desert planet."},
    {"id": "b3", "title": "Neuromancer", "body": "A hacker in cyberspace, the matrix."},
]


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lexora-cli-")
        self.dir = os.path.join(self.tmp.name, "store")

    def tearDown(self):
        self.tmp.cleanup()

    def run_cli(self, *args, stdin=None, status=0):
        run = subprocess.run([LEXORA, "--dir", self.dir, *args], input=stdin,
                             capture_output=True, text=True, timeout=120)
        self.assertGreaterEqual(run.returncode, 0, f"crashed: {args}\n{run.stderr}")
        self.assertEqual(run.returncode, status,
                         f"lexora {' '.join(args)}\nstdout: {run.stdout}\nstderr: {run.stderr}")
        return run

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def ids(self, index="books"):
        out = self.run_cli("export", index).stdout
        return [json.loads(line)["id"] for line in out.splitlines()]

    def test_lifecycle_with_every_input_form(self):
        self.run_cli("create", "books")
        obj = self.write("one.json", json.dumps(BOOKS[0], indent=2))  # pretty-printed
        arr = self.write("many.json", json.dumps(BOOKS[1:2]))
        out = self.run_cli("add", "books", obj, arr).stdout
        self.assertIn("added 2 documents to 'books'", out)
        self.run_cli("add", "books", stdin=json.dumps(BOOKS[2]) + "\n\n")  # NDJSON, no file
        self.run_cli("add", "books", "-", stdin="".join(json.dumps(b) + "\n" for b in BOOKS))
        self.assertEqual(self.ids(), ["b1", "b2", "b3"])
        self.assertIn("documents       3", self.run_cli("stats", "books").stdout)
        self.assertIn("books  (primary key 'id')", self.run_cli("indexes").stdout)

        # Readable: count, rank, id, title, snippet; typo and prefix words count.
        out = self.run_cli("search", "books", "hobit", "journ").stdout
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^1 hit \(\d+\.\d\d ms\)$")
        self.assertEqual(lines[1], "  1. b1  The Hobbit")
        self.assertEqual(lines[2], "     A hobbit goes on an unexpected journey.")

        # --json is the library's text unchanged.
        result = json.loads(self.run_cli("search", "books", "desert", "--json").stdout)
        self.assertEqual(list(result), ["hits", "query", "processingTimeMs", "limit",
                                        "offset", "totalHits"])
        self.assertEqual(result["hits"], [BOOKS[1]])
        self.assertEqual(result["limit"], 10)

        self.assertEqual(json.loads(self.run_cli("get", "books", "b2").stdout), BOOKS[1])
        self.run_cli("delete", "books", "b2")
        err = self.run_cli("get", "books", "b2", status=1).stderr
        self.assertEqual(err, "lexora get: document 'b2' not found\n")
        self.assertEqual(self.ids(), ["b1", "b3"])
        self.run_cli("drop", "books")
        self.assertEqual(json.loads(self.run_cli("indexes", "--json").stdout), [])

    def test_search_window_and_shell(self):
        self.run_cli("create", "books")
        self.run_cli("add", "books", stdin=json.dumps(BOOKS))
        out = self.run_cli("search", "books", "a", "hacker", "hobbit", "spice",
                           "--limit", "1", "--offset", "1").stdout
        self.assertRegex(out, r"^3 hits \(\d+\.\d\d ms\), showing 2-2\n  2\. ")
        out = self.run_cli("shell", "books", stdin="dune\n\n:q\nhobbit\n").stdout
        self.assertIn("> dune\n1 hit", out)
        self.assertIn("  1. b2  Dune", out)
        self.assertNotIn("hobbit", out)  # ":q" ended the session

    def test_export_feeds_add_elsewhere(self):
        self.run_cli("create", "books", "--primary-key", "isbn")
        docs = [{"isbn": 9780, "title": "Quote \"me\" \u00e9"}, {"isbn": "x", "n": [1, 2.5]}]
        self.run_cli("add", "books", stdin=json.dumps(docs))
        exported = self.run_cli("export", "books").stdout
        self.assertEqual([json.loads(line) for line in exported.splitlines()], docs)
        other = os.path.join(self.tmp.name, "other")
        self.run_cli("--dir", other, "create", "copy", "--primary-key", "isbn")
        self.run_cli("--dir", other, "add", "copy", stdin=exported)
        self.assertEqual(self.run_cli("--dir", other, "export", "copy").stdout, exported)

    def test_failing_batch_keeps_earlier_batches(self):
        self.run_cli("create", "books")
        lines = [json.dumps({"id": f"d{i}", "title": f"doc {i}"}) for i in range(1, 26)]
        lines[14] = json.dumps({"title": "no id"})  # line 15, in the second batch
        path = self.write("docs.jsonl", "\n".join(lines) + "\n")
        err = self.run_cli("add", "books", path, "--batch", "10", status=1).stderr
        self.assertIn(f"lexora add: {path}, lines 11-20: document missing primary key 'id' "
                      "(first at line 15)", err)
        self.assertIn("the 10 documents before it were added", err)
        self.assertEqual(self.ids(), [f"d{i}" for i in range(1, 11)])

        # --atomic: the same file adds nothing.
        self.run_cli("create", "atomic")
        self.run_cli("add", "atomic", path, "--atomic", status=1)
        self.assertEqual(self.ids("atomic"), [])

    def test_bad_inputs_name_the_place(self):
        self.run_cli("create", "books")
        good = json.dumps({"id": "ok"})
        cases = [
            ("syntax.jsonl", f"{good}\n{{\"id\": \"x\",}}\n", r"syntax\.jsonl:2:\d+: invalid JSON"),
            ("utf8.jsonl", f"{good}\n".encode() + b'{"id": "\xff"}\n',
             r"utf8\.jsonl:2:\d+: invalid JSON: .*UTF-8"),
            ("scalar.jsonl", f"{good}\n[1]\n", r"scalar\.jsonl:2: not a JSON object"),
            ("element.json", f"[{good}, 7]", r"element\.json: element 2: not a JSON object"),
            ("pretty.json", '{\n  "id": "a",\n  "title": x\n}', r"pretty\.json:3:\d+: invalid JSON"),
            ("nokey.json", '{"title": "t"}',
             r"nokey\.json, line 1: document missing primary key 'id'"),
            ("empty.json", "  \n", r"empty\.json: no JSON documents"),
            ("number.json", "42", r"number\.json: not a JSON object"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                err = self.run_cli("add", "books", self.write(name, text), status=1).stderr
                self.assertRegex(err, "^lexora add: .*" + message)
        err = self.run_cli("add", "books", os.path.join(self.tmp.name, "missing"), status=1).stderr
        self.assertIn("cannot open", err)
        self.assertEqual(self.ids(), [])  # each bad line failed its (first) batch

    def test_library_failures_exit_1_with_the_message(self):
        self.run_cli("create", "books")
        cases = [
            (("create", "books"), "lexora create: index 'books' already exists\n"),
            (("search", "nope", "x"), "lexora search: index 'nope' not found\n"),
            (("drop", "nope"), "lexora drop: index 'nope' not found\n"),
            (("delete", "books", "zz"), "lexora delete: document 'zz' not found\n"),
            (("add", "nope"), "lexora add: index 'nope' not found\n"),
        ]
        for args, message in cases:
            with self.subTest(args):
                self.assertEqual(self.run_cli(*args, status=1).stderr, message)
        self.assertIn("index 'nope' not found", self.run_cli("export", "nope", status=1).stderr)
        bad_query = subprocess.run([LEXORA, "--dir", self.dir, "search", "books", b"\xff"],
                                   capture_output=True)
        self.assertEqual((bad_query.returncode, bad_query.stderr),
                         (1, b"lexora search: the query is not valid UTF-8\n"))

    def test_usage_errors_exit_2_with_the_usage(self):
        cases = [
            ((), "no command given", "usage: lexora [--dir DIR] COMMAND"),
            (("frobnicate",), "unknown command 'frobnicate'", "usage: lexora [--dir DIR]"),
            (("create",), "missing operand", "usage: lexora create INDEX"),
            (("get", "books", "a", "b"), "unexpected operand 'b'", "usage: lexora get"),
            (("search", "books", "q", "--limit", "ten"), "'--limit' needs a whole number",
             "usage: lexora search"),
            (("search", "books", "q", "--limit"), "'--limit' needs a value", "usage: lexora search"),
            (("drop", "books", "--json"), "'--json' does not apply to 'drop'", "usage: lexora drop"),
            (("add", "books", "--batch", "0"), "'--batch' needs a whole number", "usage: lexora add"),
            (("stats", "-x"), "unknown option '-x'", "usage: lexora stats"),
        ]
        for args, message, usage in cases:
            with self.subTest(args):
                err = self.run_cli(*args, status=2).stderr
                self.assertIn(message, err)
                self.assertIn(usage, err)
        self.assertFalse(os.path.exists(self.dir))  # nothing ran

    def test_help(self):
        out = self.run_cli("--help").stdout
        for command in ("create", "drop", "indexes", "stats", "add", "get", "delete",
                        "export", "search", "shell"):
            self.assertIn(f"\n  {command} ", out)
            self.assertIn(f"usage: lexora {command}", self.run_cli(command, "--help").stdout)

    def test_progress_line_on_a_terminal(self):
        self.run_cli("create", "books")
        lines = "".join(json.dumps({"id": str(i)}) + "\n" for i in range(30))
        path = self.write("docs.jsonl", lines)
        main, sub = pty.openpty()
        run = subprocess.run([LEXORA, "--dir", self.dir, "add", "books", path, "--batch", "10"],
                             stderr=sub, stdout=subprocess.PIPE, text=True, timeout=60)
        os.close(sub)
        progress = os.read(main, 65536).decode()
        os.close(main)
        self.assertEqual(run.returncode, 0)
        self.assertIn("docs.jsonl: 30/30 docs", progress)
        self.assertIn("docs/s", progress)
        # Not a terminal: no progress line.
        self.assertEqual(self.run_cli("add", "books", path).stderr, "")

    def test_store_calls_go_through_the_shared_library(self):
        # The internal archive is linked for the tokenizer only: a lexora_
        # function defined in the binary would bypass the shared library.
        symbols = subprocess.run(["nm", LEXORA], capture_output=True, text=True).stdout
        defined = [line for line in symbols.splitlines()
                   if " lexora_" in line and not line.split()[0] == "U"]
        self.assertEqual(defined, [])
        self.assertIn("U lexora_search", symbols)


if __name__ == "__main__":
    LEXORA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The lexora command-line tool end to end, through its binary.

    python3 cli_test.py PATH/TO/lexora
"""

import json
import os
import pty
import re
import shutil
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


class CliCase(unittest.TestCase):
    """A scratch directory with a store path in it, and the tool run on it."""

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


class CliTest(CliCase):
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
        # The library's own message, or the tool's where the library has none.
        self.assertEqual(bad_query.returncode, 1)
        self.assertRegex(bad_query.stderr, rb"^lexora search: (the )?query is not valid UTF-8\n$")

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
            (("add", "books", "--batch-bytes", "0"), "'--batch-bytes' needs a size", "usage: lexora add"),
            (("add", "books", "--batch-bytes", "12X"), "'--batch-bytes' needs a size", "usage: lexora add"),
            (("add", "books", "--atomic", "--batch-bytes", "1M"), "--atomic excludes",
             "usage: lexora add"),
            (("export", "books", "--format", "xml"), "--format is 'ndjson' or 'bulk'",
             "usage: lexora export"),
            (("export", "books", "--target", "x"), "--target needs --format bulk",
             "usage: lexora export"),
            (("check", "--json"), "'--json' does not apply to 'check'", "usage: lexora check"),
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
                        "export", "search", "shell", "check"):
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


# Bytes a terminal acts on: ESC, BEL, backspace, the C1 CSI (U+009B) and the
# bidi override U+202E.
HOSTILE = "\x1b[2J\x1b]0;owned\x07\b\u009b31m\u202e"


class OutputSafetyTest(CliCase):
    """Readable output shows what documents hold without letting a terminal
    act on it; --json stays the library's text; no document is too deep."""

    def setUp(self):
        super().setUp()
        self.run_cli("create", "books")

    def search_on_terminal(self, *args):
        main, sub = pty.openpty()
        run = subprocess.run([LEXORA, "--dir", self.dir, "search", "books", *args],
                             stdout=sub, stderr=subprocess.PIPE, timeout=60)
        os.close(sub)
        out = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the other end is closed and drained
                break
            if not chunk:
                break
            out += chunk
        os.close(main)
        self.assertEqual(run.returncode, 0, run.stderr)
        return out.decode()

    def test_control_characters_are_escaped(self):
        docs = [
            {"id": "evil\n  2. fake  forged result", "title": f"Escape {HOSTILE} title",
             "body": f"matched word escape then {HOSTILE} more\ttab"},
            {"id": f"id{HOSTILE}", "body": "escape in an id"},
        ]
        self.run_cli("add", "books", stdin=json.dumps(docs))
        out = self.run_cli("search", "books", "escape").stdout
        lines = out.splitlines()
        self.assertEqual(len(lines), 1 + 2 + 2, out)  # the count, then two lines per hit
        self.assertEqual(lines[1], "  1. evil\\n  2. fake  forged result  Escape "
                         "\\x1b[2J\\x1b]0;owned\\x07\\x08\\u009b31m\\u202e title")
        self.assertEqual(lines[2], "     matched word escape then \\x1b[2J\\x1b]0;owned"
                         "\\x07\\x08\\u009b31m\\u202e more tab")
        self.assertEqual(lines[3], "  2. id\\x1b[2J\\x1b]0;owned\\x07\\x08\\u009b31m\\u202e")
        for raw in ("\x1b", "\x07", "\x08", "\u009b", "\u202e"):
            self.assertNotIn(raw, out)

        # On a terminal the only escape sequences are the tool's own bold marks.
        shown = self.search_on_terminal("escape")
        self.assertIn("\x1b[1mEscape\x1b[0m", shown)
        self.assertEqual(re.sub(r"\x1b\[[01]m", "", shown).count("\x1b"), 0, shown)

        # --json is the library's text: the documents come back unchanged.
        result = json.loads(self.run_cli("search", "books", "escape", "--json").stdout)
        self.assertEqual(sorted(h["id"] for h in result["hits"]), sorted(d["id"] for d in docs))

    def test_names_and_messages_are_escaped(self):
        name = "odd\x1b]0;t\x07"
        self.run_cli("create", name)
        self.assertEqual(self.run_cli("indexes").stdout.splitlines()[1],
                         "odd\\x1b]0;t\\x07  (primary key 'id')")
        err = self.run_cli("get", name, "no\x1b[2J", status=1).stderr
        self.assertEqual(err, "lexora get: document 'no\\x1b[2J' not found\n")

    def test_deep_documents(self):
        # Nested arrays give no tokens, but the snippet looks at every string.
        depth = 100000
        nest = "[" * depth + '"deep deep deep inside"' + "]" * depth
        deep = '{"id": "deep", "title": "deep doc", "body": "a deep text", "x": ' + nest + "}"
        self.run_cli("add", "books", self.write("deep.json", deep))
        out = self.run_cli("search", "books", "deep").stdout.splitlines()
        self.assertEqual(out[1:], ["  1. deep  deep doc", "     deep deep deep inside"])
        # A title that is itself deep is shown as its JSON text, cut.
        title = '{"id": "t", "title": ' + nest + ', "body": "word"}'
        self.run_cli("add", "books", self.write("title.json", title))
        line = self.run_cli("search", "books", "word").stdout.splitlines()[1]
        self.assertTrue(line.startswith("  1. t  [[[[") and line.endswith("..."), line[:80])
        self.assertEqual(self.run_cli("get", "books", "deep").stdout,
                         '{"id":"deep","title":"deep doc","body":"a deep text","x":' + nest + "}\n")


class AddBatchingTest(CliCase):
    """Documents go to the library in as few calls as the size bound allows,
    and a failure still names the first bad document."""

    def setUp(self):
        super().setUp()
        self.run_cli("create", "books")
        self.lines = [json.dumps({"id": f"d{i:02}", "title": f"doc {i}"}) for i in range(1, 26)]
        self.lines[14] = json.dumps({"title": "no id here"})  # line 15
        self.path = self.write("docs.jsonl", "\n".join(self.lines) + "\n")

    def test_a_failure_names_the_range_and_the_first_bad_line(self):
        # The bound in bytes of a batch of ten lines of this file.
        ten = sum(len(line) for line in self.lines[:10]) + 11
        cases = [
            ((), "lines 1-25", []),  # the default: the whole file in one call
            (("--batch-bytes", str(ten)), "lines 11-20", [f"d{i:02}" for i in range(1, 11)]),
            (("--batch-bytes", str(ten - 1)), "lines 10-18", [f"d{i:02}" for i in range(1, 10)]),
            (("--batch-bytes", "1"), "line 15", [f"d{i:02}" for i in range(1, 15)]),
            (("--batch", "4"), "lines 13-16", [f"d{i:02}" for i in range(1, 13)]),
        ]
        for options, where, kept in cases:
            with self.subTest(options):
                self.run_cli("drop", "books")
                self.run_cli("create", "books")
                err = self.run_cli("add", "books", self.path, *options, status=1).stderr
                self.assertIn(f"lexora add: {self.path}, {where}: document missing primary "
                              "key 'id' (first at line 15)", err)
                self.assertIn(f"the {len(kept)} documents before it were added", err)
                self.assertEqual(self.ids(), kept)

    def test_the_default_adds_a_large_file_whole(self):
        del self.lines[14]
        path = self.write("good.jsonl", "\n".join(self.lines * 400) + "\n")  # repeated ids
        out = self.run_cli("add", "books", path).stdout
        self.assertIn("added 9600 documents to 'books'", out)
        self.assertEqual(len(self.ids()), 24)
        # Element ranges of an array input, in batches of about 100 bytes.
        docs = [{"id": f"e{i}", "pad": "x" * 40} for i in range(10)]
        docs[7] = {"pad": "y"}
        err = self.run_cli("add", "books", self.write("a.json", json.dumps(docs)),
                           "--batch-bytes", "100", status=1).stderr
        self.assertIn("a.json, elements 7-8: document missing primary key 'id' "
                      "(first at element 8)", err)


class StoreDirectoryTest(CliCase):
    """Only create and add make a store; every other command refuses a
    directory that holds none, and leaves it as it was."""

    def test_commands_refuse_a_directory_without_a_store(self):
        commands = [("search", "books", "x"), ("get", "books", "1"), ("indexes",),
                    ("stats", "books"), ("export", "books"), ("delete", "books", "1"),
                    ("drop", "books"), ("shell", "books"), ("check",), ("check", "--repair")]
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        for place, message in ((self.dir, "no such directory"),
                               (empty, "it has no _indexes directory")):
            for command in commands:
                with self.subTest(place=place, command=command):
                    err = self.run_cli("--dir", place, *command, stdin="", status=1).stderr
                    self.assertRegex(err, rf"^lexora {command[0]}: no store in '{re.escape(place)}'"
                                     f": {message}")
            self.assertFalse(os.path.exists(self.dir))
            self.assertEqual(os.listdir(empty), [])

    def test_create_and_add_make_the_store(self):
        self.assertIn("lexora add: index 'books' not found",
                      self.run_cli("add", "books", stdin="{}", status=1).stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "_indexes")))
        other = os.path.join(self.tmp.name, "other")
        self.run_cli("--dir", other, "create", "books")
        self.assertEqual(self.run_cli("--dir", other, "indexes").stdout,
                         "books  (primary key 'id')\n")


def damage_list_garbage(store):
    write_file(os.path.join(store, "_indexes", "list.json"), b"[\"books\", \"par")


def damage_list_not_array(store):
    write_file(os.path.join(store, "_indexes", "list.json"), b'{"books": 1}')


def damage_list_lost(store):
    os.remove(os.path.join(store, "_indexes", "list.json"))


def damage_meta_garbage(store):
    write_file(os.path.join(store, "parts", "meta.json"), b"\x00\xff")


def damage_meta_not_object(store):
    write_file(os.path.join(store, "parts", "meta.json"), b'["sku"]')


def damage_books_meta_not_object(store):
    write_file(os.path.join(store, "books", "meta.json"), b'"books"')


def damage_meta_lost(store):
    os.remove(os.path.join(store, "parts", "meta.json"))


def damage_docs_cut(store):
    path = os.path.join(store, "books", "docs.json")
    with open(path, "rb") as f:
        text = f.read()
    write_file(path, text[: len(text) * 2 // 3])


def damage_docs_not_array(store):
    path = os.path.join(store, "parts", "docs.json")
    with open(path, "rb") as f:
        text = f.read()
    write_file(path, b'{"docs": ' + text + b"}")


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


class CheckRepairTest(CliCase):
    """check reports each way start-up sets files aside or loses sight of an
    index; --repair brings back every document still on disk."""

    BOOKS = [{"id": f"b{i}", "title": f"Book {i} \"quoted\" {{braces}}", "n": i * 1.5}
             for i in range(12)]
    PARTS = [{"sku": i, "name": f"part {i}"} for i in range(5)] + [{"sku": "x\u00e9", "name": "e"}]

    def setUp(self):
        super().setUp()
        self.run_cli("create", "books")
        self.run_cli("create", "parts", "--primary-key", "sku")
        self.run_cli("add", "books", stdin=json.dumps(self.BOOKS))
        self.run_cli("add", "parts", stdin=json.dumps(self.PARTS))
        self.before = {i: self.run_cli("export", i).stdout for i in ("books", "parts")}

    def files(self):
        found = set()
        for root, _, names in os.walk(self.dir):
            found.update(os.path.relpath(os.path.join(root, n), self.dir) for n in names)
        return found

    def readable_prefix(self, text):
        """The books that a cut docs.json still holds whole."""
        kept = []
        for match in re.finditer(rb'\{"__id":.*?[^\\]"\}', text):
            kept.append(json.loads(json.loads(match.group(0))["raw"]))
        return kept

    def test_each_damage_is_reported_and_repaired(self):
        # damage, what check reports, the problem it names, whether start-up
        # sets a file aside
        cases = [
            (damage_list_garbage, "list.json: does not parse", "list.json cannot be used", True),
            (damage_list_not_array, "list.json: parses but is not an array",
             "list.json cannot be used", True),
            (damage_list_lost, "list.json: none", "index 'books' is not in list.json", False),
            (damage_meta_garbage, "meta.json: does not parse",
             "index 'parts' is listed but not opened: its 6 documents are out of sight", True),
            (damage_meta_not_object, "meta.json: not an object",
             "index 'parts' opens with the primary key 'id', which 6 documents of it lack", True),
            (damage_books_meta_not_object, "meta.json: not an object",
             "meta.json of index 'books' is not an object", True),
            (damage_meta_lost, "meta.json: missing", "index 'parts' is listed but not opened",
             False),
            (damage_docs_cut, "docs.json: does not parse",
             "docs.json of index 'books' cannot be used", True),
            (damage_docs_not_array, "docs.json: parses but is not an array",
             "docs.json of index 'parts' cannot be used", True),
        ]
        pristine = os.path.join(self.tmp.name, "pristine")
        shutil.copytree(self.dir, pristine)
        for damage, report, problem, sets_aside in cases:
            with self.subTest(damage.__name__):
                shutil.rmtree(self.dir)
                shutil.copytree(pristine, self.dir)
                with open(os.path.join(self.dir, "books", "docs.json"), "rb") as f:
                    books_file = f.read()
                damage(self.dir)
                if damage is damage_docs_cut:
                    with open(os.path.join(self.dir, "books", "docs.json"), "rb") as f:
                        expected_books = self.readable_prefix(f.read())
                    self.assertTrue(0 < len(expected_books) < len(self.BOOKS))
                else:
                    expected_books = self.BOOKS

                found = self.run_cli("check", status=1 if problem else 0).stdout
                self.assertIn(report, found)
                if problem:
                    self.assertIn(problem, found)
                    self.assertIn('run "lexora check --repair"', found)
                # A read-only command starts the library, which sets aside
                # what it cannot use; check still sees the documents.
                self.run_cli("indexes")
                set_aside = {f for f in self.files() if ".corrupt-" in f}
                self.assertEqual(bool(set_aside), sets_aside, self.files())
                if problem:
                    self.run_cli("check", status=1)

                repaired = self.run_cli("check", "--repair").stdout
                self.assertTrue(repaired.endswith("no problems found\n"), repaired)
                self.assertEqual([json.loads(l) for l in
                                  self.run_cli("export", "books").stdout.splitlines()],
                                 expected_books)
                self.assertEqual(self.run_cli("export", "parts").stdout, self.before["parts"])
                if damage is not damage_docs_cut:
                    self.assertEqual(self.run_cli("export", "books").stdout, self.before["books"])
                    with open(os.path.join(self.dir, "books", "docs.json"), "rb") as f:
                        self.assertEqual(f.read(), books_file)
                self.assertEqual(self.run_cli("get", "parts", "3").stdout, '{"sku":3,"name":"part 3"}\n')
                self.assertIn("primary key     sku\n", self.run_cli("stats", "parts").stdout)
                # Set-aside files are kept, and no copy of the repair is left.
                self.assertLessEqual(set_aside, self.files())
                self.assertEqual([f for f in self.files() if ".repair-" in f], [])
                self.assertEqual(self.run_cli("check").returncode, 0)
                self.assertIn("hit", self.run_cli("search", "parts", "part").stdout)

    def test_documents_only_in_a_set_aside_file_come_back(self):
        # The library set docs.json aside and the index went on without it.
        damage_docs_cut(self.dir)
        self.run_cli("add", "books", stdin=json.dumps({"id": "new", "title": "after"}))
        self.run_cli("add", "books", stdin=json.dumps({"id": "b0", "title": "replaced"}))
        out = self.run_cli("check", status=1).stdout
        self.assertRegex(out, r"docs\.json\.corrupt-1: set aside \(\d+ bytes\), \d+ documents "
                         r"still readable, \d+ not in docs\.json")
        self.assertRegex(out, r"\d+ documents of index 'books' are only in set-aside files")
        self.run_cli("check", "--repair")
        ids = self.ids()
        self.assertEqual(ids[:2], ["new", "b0"])  # what the index held stays first, unchanged
        self.assertEqual(json.loads(self.run_cli("get", "books", "b0").stdout)["title"], "replaced")
        self.assertGreater(len(ids), 3)
        self.assertEqual(self.run_cli("check").returncode, 0)

    def test_a_document_the_library_refuses_costs_only_itself(self):
        entries = [{"__id": "g1", "raw": '{"id":"g1","title":"good"}'},
                   {"__id": "z\u0000", "raw": '{"id":"z\\u0000","title":"zero byte id"}'},
                   {"__id": "g2", "raw": '{"id":"g2","title":"good too"}'}]
        write_file(os.path.join(self.dir, "books", "docs.json.corrupt-1"),
                   json.dumps(entries).encode())
        out = self.run_cli("check", "--repair", status=1).stdout
        self.assertIn("repair: index 'books': document 'z' not restored: ", out)
        self.assertIn("repair: index 'books': 2 documents added from set-aside files", out)
        self.assertEqual(self.ids()[-2:], ["g1", "g2"])
        self.assertIn("1 document of index 'books' is only in set-aside files", out)

    def test_check_reads_beside_a_process_that_holds_the_store(self):
        holder = subprocess.Popen([LEXORA, "--dir", self.dir, "shell", "books"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write("book\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline(), "> book\n")  # it has the store open
            self.assertTrue(self.run_cli("check").stdout.endswith("no problems found\n"))
            self.assertEqual(self.run_cli("export", "parts").stdout, self.before["parts"])
            damage_list_lost(self.dir)
            self.assertIn("index 'books' is not in list.json", self.run_cli("check", status=1).stdout)
            # Only a repair opens the library, which the other process holds.
            err = self.run_cli("check", "--repair", status=1).stderr
            self.assertRegex(err, r"^lexora check: .*in use")
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()

    def test_a_linked_index_directory_is_reported_and_left_alone(self):
        real = os.path.join(self.tmp.name, "parts-real")
        os.rename(os.path.join(self.dir, "parts"), real)
        os.symlink(real, os.path.join(self.dir, "parts"))
        files = {name: open(os.path.join(real, name), "rb").read() for name in os.listdir(real)}
        for args in (("check",), ("check", "--repair")):
            out = self.run_cli(*args, status=1).stdout
            self.assertIn("the directory of index 'parts' is a symbolic link", out)
            self.assertNotIn("check --repair", out)  # nothing a repair could do
        # Nothing was written, removed or changed through the link.
        self.assertEqual(
            {name: open(os.path.join(real, name), "rb").read() for name in os.listdir(real)},
            files)
        self.assertIn("docs.json", files)

    def test_report_lists_leftovers_and_unknown_files(self):
        write_file(os.path.join(self.dir, "books", "docs.json.tmp"), b"[")
        write_file(os.path.join(self.dir, "books", "snapshot.bin"), b"\x00" * 10)
        out = self.run_cli("check").stdout
        self.assertIn("index 'books': opens with 12 documents, primary key 'id'", out)
        self.assertIn("index 'parts': opens with 6 documents, primary key 'sku'", out)
        self.assertIn("docs.json.tmp: left by an interrupted write (1 byte), not used", out)
        self.assertIn("snapshot.bin: not a file of this version (10 bytes), left alone", out)
        self.assertTrue(out.endswith("no problems found\n"))

    def test_a_store_without_its_list_directory(self):
        shutil.rmtree(os.path.join(self.dir, "_indexes"))
        self.assertIn('"lexora check"', self.run_cli("search", "books", "x", status=1).stderr)
        self.assertIn("index 'books' is not in list.json", self.run_cli("check", status=1).stdout)
        self.run_cli("check", "--repair")
        self.assertEqual(self.run_cli("export", "books").stdout, self.before["books"])
        self.assertEqual(self.run_cli("export", "parts").stdout, self.before["parts"])

    def test_a_primary_key_is_found_again_from_the_documents(self):
        damage_meta_lost(self.dir)
        damage_list_lost(self.dir)
        repaired = self.run_cli("check", "--repair").stdout
        self.assertIn("repair: index 'parts': created again with primary key 'sku', "
                      "6 documents added", repaired)
        self.assertEqual(self.run_cli("export", "parts").stdout, self.before["parts"])
        self.assertEqual(self.run_cli("export", "books").stdout, self.before["books"])


class BulkExportTest(CliCase):
    def test_bulk_pairs_match_the_stored_documents(self):
        self.run_cli("create", "books")
        docs = [{"id": "a\"b\\c", "title": "quote"}, {"id": 7.0, "title": "seven"},
                {"id": "\u00e9t\u00e9", "n": None, "t": "x\ny"}]
        self.run_cli("add", "books", stdin=json.dumps(docs))
        for options, target in (((), "books"), (("--target", "library-v2"), "library-v2")):
            with self.subTest(options):
                out = self.run_cli("export", "books", "--format", "bulk", *options).stdout
                lines = out.split("\n")
                self.assertEqual(lines[-1], "")  # the body ends with a line break
                lines = lines[:-1]
                self.assertEqual(len(lines), 2 * len(docs))
                for k, doc in enumerate(docs):
                    action, source = lines[2 * k], lines[2 * k + 1]
                    self.assertEqual(list(json.loads(action)), ["index"])
                    meta = json.loads(action)["index"]
                    self.assertEqual(list(meta), ["_index", "_id"])
                    self.assertEqual(meta["_index"], target)
                    stored = self.run_cli("get", "books", meta["_id"]).stdout
                    self.assertEqual(source + "\n", stored)
                    self.assertEqual(json.loads(source), doc)
                ids = [json.loads(lines[2 * k])["index"]["_id"] for k in range(len(docs))]
                self.assertEqual(ids, ['a"b\\c', "7", "\u00e9t\u00e9"])
        # The plain form stays the default.
        self.assertEqual([json.loads(l) for l in self.run_cli("export", "books").stdout.splitlines()],
                         docs)


if __name__ == "__main__":
    LEXORA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

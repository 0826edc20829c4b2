#!/usr/bin/env python3
"""Writes the manual page lexora(1) from the tool's own help texts.

    manpage.py PATH/TO/lexora OUT.1

The page is made of "lexora --help" and "lexora COMMAND --help" of every
command the first one lists, so that it says exactly what the help says and
cannot fall behind it. A help text is read as blocks separated by blank
lines: a "usage:" line, paragraphs, and option lists whose lines start with
two spaces (an option, two or more spaces, its description, continued on
lines indented further).
"""

import re
import subprocess
import sys


def help_text(lexora, *args):
    return subprocess.run([lexora, *args, "--help"], check=True, capture_output=True,
                          text=True).stdout


def blocks(text):
    return [b for b in re.split(r"\n\s*\n", text.strip("\n")) if b.strip()]


def roff(text):
    """Plain text as roff: backslashes and hyphens escaped, no line that
    starts with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line
                     for line in text.split("\n"))


def term(words):
    """An option and its argument: the option bold, the argument italic."""
    out = []
    for word in words.split():
        out.append(("\\fB%s\\fR" if word.startswith("-") else "\\fI%s\\fR") % roff(word))
    return " ".join(out)


def option_items(block):
    """(term, description) of each entry of an option list."""
    items = []
    for line in block.split("\n"):
        match = re.match(r"^  (\S.*?)(?:\s{2,}(.*))?$", line)
        if match and not line.startswith("   "):
            items.append([match.group(1), match.group(2) or ""])
        elif items:
            items[-1][1] += " " + line.strip()
    return items


def render_blocks(out, parts):
    for block in parts:
        if block.startswith("  "):
            for name, description in option_items(block):
                out.append(".TP")
                out.append(term(name))
                out.append(roff(description.strip()))
        else:
            out.append(".PP")
            out.append(roff(" ".join(line.strip() for line in block.split("\n"))))


def main():
    lexora, target = sys.argv[1:3]
    version = subprocess.run([lexora, "--version"], check=True, capture_output=True,
                             text=True).stdout.split()[-1]
    main_parts = blocks(help_text(lexora))
    usage = main_parts[0][len("usage: "):]
    summary = main_parts[1].rstrip(".")
    commands = re.findall(r"^  (\w+) ", main_parts[main_parts.index(
        next(b for b in main_parts if b.startswith("Commands:")))], re.M)
    options = next(b for b in main_parts if b.startswith("Options of every command:"))

    out = [
        '.TH LEXORA 1 "" "lexora %s" "User Commands"' % version,
        ".SH NAME",
        "lexora \\- " + roff(summary[0].lower() + summary[1:]),
        ".SH SYNOPSIS",
        ".B lexora",
        roff(usage[len("lexora "):]),
        ".SH DESCRIPTION",
        ".PP",
        roff(summary + "."),
    ]
    described = [b for b in main_parts[2:] if not b.startswith(("Commands:", "Options of",
                                                                "Exit status:", "Run "))]
    render_blocks(out, described)

    out.append(".SH COMMANDS")
    for command in commands:
        parts = blocks(help_text(lexora, command))
        out.append('.SS "%s"' % roff(parts[0][len("usage: "):]))
        render_blocks(out, [b for b in parts[1:] if not b.startswith("Options of every")])

    out.append(".SH OPTIONS")
    out.append("These apply to every command and may stand before or after it.")
    render_blocks(out, ["\n".join(options.split("\n")[1:])])

    status = next((b for b in main_parts if b.startswith("Exit status:")), None)
    if status:
        out.append(".SH EXIT STATUS")
        out.append(roff(" ".join(status[len("Exit status:"):].split())))

    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks that the user documentation describes the programs themselves.

docs_wording.py <source folder>

README.md, docs/*.md and tests/e2e/README.md say what the programs do and
why. They never speak of an outside document the code follows or departs
from (the patterns below list the wordings), nor file behaviour under
headings such as "Decisions and sound behaviour": a reader
has no such document. Exits 1 and lists each offending line.
"""
import glob
import os
import re
import sys

# Each pattern with what it stands for in the report.
PATTERNS = [
    (re.compile(r"\bthe design\b|\bdesign's\b|\bby design\b", re.I), "speaks of a design document"),
    (re.compile(r"\bthe spec(ification)?\b|\bspec\b", re.I), "speaks of a specification"),
    (re.compile(r"\bParts? \d", re.I), "names a numbered part of a document"),
    (re.compile(r"\bdeviat|\bdeparts?\b|\bdeparting\b", re.I), "speaks of departing from something"),
    (re.compile(r"\bsound (behaviou?r|way)\b", re.I), "speaks of 'sound behaviour'"),
    (re.compile(r"\bthe issue\b|\bissue #?\d", re.I), "speaks of an issue"),
    (re.compile(r"^#+ .*\bDecisions\b|^Decisions\b", re.I), "a heading of decisions instead of what the section holds"),
]


def offending_lines(path):
    found = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for pattern, what in PATTERNS:
                if pattern.search(line):
                    found.append(f"{path}:{number}: {what}: {line.strip()}")
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_wording.py <source folder>")
    src = os.path.abspath(sys.argv[1])
    files = [os.path.join(src, "README.md"), os.path.join(src, "tests/e2e/README.md")]
    files += sorted(glob.glob(os.path.join(src, "docs", "*.md")))
    problems = []
    for path in files:
        problems += offending_lines(path)
    if problems:
        print("the documentation speaks of something other than the programs:")
        print("\n".join(problems))
        return 1
    print(f"{len(files)} documents checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs the examples of README.md and compares their output.

readme_examples.py <source folder> <build folder>

Every fenced block of the README marked ```console is part of one session,
run from the top of the file to the bottom in one bash, in a fresh folder
that looks like a checkout after `./run.sh`: `install/` is the install tree
of the build (scripts/install-tree.sh), `./run.sh` runs its kelvaro (laying
out $KELVARO_ROOT first when that is set, as the real one does) and `tests`
is the source tree's. A line beginning "$ " is a command; the lines after it
up to the next command are its expected standard output (standard error is
not compared; a command that wants it shown redirects it). Exits 1 and
prints the difference when the session's output differs, or a command
line holds no command.
"""
import difflib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile


def read_session(readme):
    """The commands and the expected transcript of the console blocks."""
    commands, expected, block = [], [], None
    with open(readme, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if block is None:
                if line.strip() == "```console":
                    block = number
                continue
            if line.strip() == "```":
                block = None
                continue
            if line.startswith("$ "):
                if not line[2:].strip():
                    sys.exit(f"{readme}:{number}: a command line without a command")
                commands.append((number, line[2:]))
            elif not commands:
                sys.exit(f"{readme}:{number}: output before the first command of the block")
            expected.append(line)
    if block is not None:
        sys.exit(f"{readme}:{block}: console block without its end")
    return commands, expected


STAND_IN = """#!/bin/sh
# Stand-in of ./run.sh: the build is done; lay out $KELVARO_ROOT when it is
# set, then run kelvaro from the tree.
root="${KELVARO_ROOT:-%(work)s/install}"
case "$root" in /*) ;; *) root="$PWD/$root" ;; esac
if [ "$root" != "%(work)s/install" ]; then
  %(src)s/scripts/install-tree.sh %(build)s "$root" >&2 || exit 1
fi
exec "$root/bin/kelvaro" "$@"
"""


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: readme_examples.py <source folder> <build folder>")
    src, build = (os.path.abspath(p) for p in sys.argv[1:])
    commands, expected = read_session(os.path.join(src, "README.md"))
    if not commands:
        sys.exit("README.md has no console example")

    work = tempfile.mkdtemp(prefix="readme_")
    subprocess.run([os.path.join(src, "scripts/install-tree.sh"), build,
                    os.path.join(work, "install")], check=True)
    with open(os.path.join(work, "run.sh"), "w") as f:
        f.write(STAND_IN % {"work": work, "src": shlex.quote(src),
                            "build": shlex.quote(build)})
    os.chmod(os.path.join(work, "run.sh"), 0o755)
    os.symlink(os.path.join(src, "tests"), os.path.join(work, "tests"))
    os.makedirs(os.path.join(work, "home"))
    os.makedirs(os.path.join(work, "tmp"))

    # The transcript: each command echoed as the README shows it, then run
    # in the same shell, so a `cd` or a variable carries to the next line.
    script = []
    for number, command in commands:
        script.append("printf '%s\\n' " + shlex.quote("$ " + command))
        script.append(command)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
           "HOME": os.path.join(work, "home"), "TMPDIR": os.path.join(work, "tmp")}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    try:
        run = subprocess.run(["bash", "-c", "\n".join(script) + "\n"], cwd=work, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    except subprocess.TimeoutExpired:
        print(f"the README session did not end within 600 s; folder kept: {work}")
        return 1
    actual = run.stdout.decode("utf-8", "backslashreplace").split("\n")
    if actual and actual[-1] == "":
        actual.pop()
    if actual != expected:
        print("README.md: the console examples' output differs (- README, + actual):")
        sys.stdout.writelines(line + "\n" for line in
                              difflib.unified_diff(expected, actual, "README.md", "actual", lineterm=""))
        print("standard error of the session:")
        print(run.stderr.decode("utf-8", "backslashreplace"))
        print(f"folder kept: {work}")
        return 1
    shutil.rmtree(work)
    print(f"{len(commands)} README commands ran as shown")
    return 0


if __name__ == "__main__":
    sys.exit(main())

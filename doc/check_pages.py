#!/usr/bin/env python3
"""Checks the manual pages in doc/ against mandoc and against the programs.

    check_pages.py lint PAGE
        mandoc -T lint -W warning must report nothing about PAGE. Exits 77
        (which CTest counts as skipped) when mandoc is not installed.

    check_pages.py options PAGE PROGRAM [--socket-help] [--traffic-help]
        Every option that PROGRAM -h lists has an item (.It Fl ...) in the
        OPTIONS section of PAGE, and that section has an item for no option
        the program lacks. With --socket-help the same holds for the socket
        option names of PROGRAM --help=socket (.It Cm NAME in SOCKET OPTIONS),
        with --traffic-help for the flow parameter and distribution letters
        of PROGRAM --help=traffic (.It Cm LETTER in TRAFFIC GENERATION).

The options are read from the programs' real help output, so that the pages
and the programs cannot drift apart unnoticed. The pages are read as mdoc
source, so this check needs no mandoc.
"""

import re
import shutil
import subprocess
import sys

SKIPPED = 77
HELP_TIMEOUT = 30  # seconds for one run of a program's help

# An option line of a usage text: "  -c, --show-colon=TYPE", "  -m    ...",
# "      --log-file[=FILE]".
USAGE_OPTION = re.compile(r"^ {1,8}(?:(-[A-Za-z0-9])(?:, (--[a-z][a-z-]*))?|(--[a-z][a-z-]*))")
# A socket option line of the socket help: "  -O x=TCP_CORK", "  -O x=TCP_CONGESTION=ALG".
SOCKET_OPTION = re.compile(r"^ +-O x=([A-Z_]+)")
# A parameter or distribution line of the traffic help: "    q = request size ...".
TRAFFIC_LETTER = re.compile(r"^ +([A-Za-z]) = ")


def help_text(program, argument):
    done = subprocess.run([program, argument], capture_output=True, text=True,
                          timeout=HELP_TIMEOUT, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"{program} {argument} exited with status {done.returncode}: {done.stderr}")
    return done.stdout


def usage_options(text):
    """The short and long options that a usage text lists."""
    found = set()
    for line in text.splitlines():
        match = USAGE_OPTION.match(line)
        if match:
            found.update(name for name in match.groups() if name)
    return found


def pattern_names(text, pattern):
    return {match.group(1) for line in text.splitlines() if (match := pattern.match(line))}


def section_lines(page_text, title):
    """The source lines of section title (.Sh title up to the next .Sh)."""
    lines = []
    inside = False
    for line in page_text.splitlines():
        if line.startswith(".Sh "):
            inside = line[4:].strip().strip('"') == title
            continue
        if inside:
            lines.append(line)
    if not lines:
        sys.exit(f"the page has no section {title}")
    return lines


def item_arguments(lines, macro):
    """The first argument of every macro call in the .It lines, escapes undone
    ("\\-" is "-", "\\&" nothing)."""
    found = set()
    for line in lines:
        if not line.startswith(".It "):
            continue
        words = line.split()
        for before, word in zip(words, words[1:]):
            if before == macro:
                found.add(word.replace("\\-", "-").replace("\\&", ""))
    return found


def page_options(lines):
    """The options that items of the lines document: "Fl c" is -c, "Fl \\-flows" --flows."""
    return {"-" + name for name in item_arguments(lines, "Fl")}


def compare(what, from_help, from_page):
    """Prints each difference; returns whether there was none."""
    missing = sorted(from_help - from_page)
    extra = sorted(from_page - from_help)
    for name in missing:
        print(f"FAILED: {what} {name} is in the help but has no item in the page")
    for name in extra:
        print(f"FAILED: {what} {name} has an item in the page but is not in the help")
    if not from_help:
        print(f"FAILED: no {what} found in the help output")
        return False
    return not missing and not extra


def check_options(page, program, flags):
    with open(page, encoding="utf-8") as source:
        page_text = source.read()
    checks = [("option", usage_options(help_text(program, "-h")),
               page_options(section_lines(page_text, "OPTIONS")))]
    if "--socket-help" in flags:
        checks.append(("socket option",
                       pattern_names(help_text(program, "--help=socket"), SOCKET_OPTION),
                       item_arguments(section_lines(page_text, "SOCKET OPTIONS"), "Cm")))
    if "--traffic-help" in flags:
        checks.append(("traffic letter",
                       pattern_names(help_text(program, "--help=traffic"), TRAFFIC_LETTER),
                       item_arguments(section_lines(page_text, "TRAFFIC GENERATION"), "Cm")))
    passed = 0
    for what, from_help, from_page in checks:
        if compare(what, from_help, from_page):
            passed += 1
            print(f"ok: every {what} of the help ({len(from_help)}) has its item in {page}")
    return passed == len(checks)


def check_lint(page):
    mandoc = shutil.which("mandoc")
    if mandoc is None:
        print("skipped: mandoc is not installed (scripts/install-deps.sh installs it)")
        return None
    done = subprocess.run([mandoc, "-T", "lint", "-W", "warning", page], capture_output=True,
                          text=True, timeout=HELP_TIMEOUT)
    report = (done.stdout + done.stderr).strip()
    if done.returncode != 0 or report:
        print(f"FAILED: mandoc -T lint -W warning {page} (status {done.returncode}):\n{report}")
        return False
    print(f"ok: mandoc -T lint -W warning reports nothing about {page}")
    return True


def main(argv):
    if len(argv) >= 2 and argv[0] == "lint":
        outcome = check_lint(argv[1])
        return SKIPPED if outcome is None else (0 if outcome else 1)
    if len(argv) >= 3 and argv[0] == "options":
        return 0 if check_options(argv[1], argv[2], argv[3:]) else 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

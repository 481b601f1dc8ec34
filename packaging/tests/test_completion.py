"""The bash completion of the three programs, run by bash itself.

Each case sources a completion file into a fresh bash, sets COMP_WORDS,
COMP_CWORD, COMP_LINE and COMP_POINT as bash does for the given line, calls
the completion function and reads COMPREPLY. Cases run once with
bash-completion's library loaded, where it is installed, and once without.
Other tests hold the completion to each program's own --help output, so
that the two cannot drift apart.
"""

import os
import re
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETIONS = os.environ.get("TARNSTOCK_COMPLETIONS", os.path.join(HERE, "..", "bash-completion"))
BUILD = os.path.join(HERE, "..", "..", "build")
PROGRAMS = {
    "tarnstock": os.environ.get("TARNSTOCK", os.path.join(BUILD, "controller", "tarnstock")),
    "tarnstockd": os.environ.get("TARNSTOCKD", os.path.join(BUILD, "daemon", "tarnstockd")),
    "tarnstock-stop": os.environ.get("TARNSTOCK_STOP",
                                     os.path.join(BUILD, "stop", "tarnstock-stop")),
}
FUNCTIONS = {"tarnstock": "_tarnstock", "tarnstockd": "_tarnstockd",
             "tarnstock-stop": "_tarnstock_stop"}
LIBRARY = "/usr/share/bash-completion/bash_completion"

# Sources the library (when $1 names it) and the completion file ($2), then
# completes the words $5... (the last one under the cursor) of the line $4
# with function $3 and prints the replies, one a line.
DRIVER = r"""
[ -n "$1" ] && . "$1"
. "$2"
function=$3
COMP_LINE=$4
COMP_POINT=${#COMP_LINE}
shift 4
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def bash_words(line):
    """COMP_WORDS as bash splits the line: at blanks, and with each run of
    the word break characters "=" and ":" a word of its own."""
    words = []
    for blank_word in line.split():
        words += re.findall(r"[=:]+|[^=:]+", blank_word)
    if line.endswith(" "):
        words.append("")
    return words


def complete(line, with_library, cwd=None):
    """The sorted replies of the completion of line (up to its end)."""
    program = line.split()[0]
    done = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", DRIVER, "driver",
         LIBRARY if with_library else "", os.path.join(COMPLETIONS, program),
         FUNCTIONS[program], line] + bash_words(line),
        capture_output=True, text=True, timeout=30, cwd=cwd)
    if done.returncode != 0 or done.stderr:
        raise AssertionError("completing %r failed (%d): %s" % (line, done.returncode,
                                                                 done.stderr))
    return sorted(reply for reply in done.stdout.split("\n") if reply)


def library_modes():
    return [False, True] if os.path.exists(LIBRARY) else [False]


def available_congestion_control():
    try:
        with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as names:
            return sorted(names.read().split())
    except OSError:
        return []


# (line, replies): what bash puts in place of the text after the last
# blank or word break character.
CASES = [
    ("tarnstock --sh", ["--show-colon="]),
    ("tarnstock --help=", ["socket", "traffic"]),
    ("tarnstock --help=s", ["socket"]),
    ("tarnstock -c ", sorted("interval through transac iat kernel blocks rtt delay".split())),
    ("tarnstock -c interval,th", ["interval,through"]),
    ("tarnstock --show-colon=kernel,i", ["kernel,iat", "kernel,interval"]),
    ("tarnstock -s ", ["byte", "segment"]),
    ("tarnstock --tcp-stack=se", ["segment"]),
    ("tarnstock -n ", []),
    ("tarnstock -W ", ["b=", "d=", "s="]),
    ("tarnstock -T s=10,", ["10,b=", "10,d=", "10,s="]),
    ("tarnstock -A s,", ["s,b", "s,d", "s,s"]),
    ("tarnstock -O s=TCP_CO", ["TCP_CONG_MODULE=", "TCP_CONGESTION=", "TCP_CORK"]),
    ("tarnstock -O s=TCP_NODELAY,d=SO", ["SO_DEBUG"]),
    ("tarnstock -O b=TCP_CONGESTION=", available_congestion_control()),
    ("tarnstock -G s=", ["g:", "p:", "q:"]),
    ("tarnstock -G s=q:", ["C:", "E:", "L:", "N:", "P:", "U:", "W:"]),
    ("tarnstock -G s=q:C:", []),
    ("tarnstock -i 0.5 -Q", ["-Q"]),
    ("tarnstockd --al", ["--allow="]),
    ("tarnstockd -p ", []),
    ("tarnstock-stop --v", ["--version"]),
]


class CompletionTest(unittest.TestCase):
    def test_cases(self):
        for with_library in library_modes():
            for line, replies in CASES:
                with self.subTest(line=line, with_library=with_library):
                    self.assertEqual(complete(line, with_library), sorted(replies))

    def test_dump_directory_completes_directories_only(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "dumps"))
            open(os.path.join(folder, "dump.log"), "w").close()
            for with_library in library_modes():
                with self.subTest(with_library=with_library):
                    self.assertEqual(complete("tarnstockd -w d", with_library, cwd=folder),
                                     ["dumps"])

    def test_log_file_completes_files(self):
        with tempfile.TemporaryDirectory() as folder:
            open(os.path.join(folder, "run.log"), "w").close()
            for with_library in library_modes():
                with self.subTest(with_library=with_library):
                    self.assertEqual(complete("tarnstock --log-file=ru", with_library, cwd=folder),
                                     ["run.log"])


def help_text(program, *arguments):
    done = subprocess.run([PROGRAMS[program]] + list(arguments), capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


def help_options(text):
    """Every option that a --help text describes at the start of a line."""
    options = set()
    for match in re.finditer(r"^ {1,8}(-[A-Za-z])?(?:, +)?(--[a-z][a-z-]*)?", text, re.M):
        options.update(option for option in match.groups() if option)
    return options


class CompletionMatchesHelpTest(unittest.TestCase):
    def test_every_option_of_the_help_is_offered_and_no_other(self):
        for program in PROGRAMS:
            options = help_options(help_text(program, "--help"))
            with self.subTest(program=program):
                self.assertGreater(len(options), 3)
                offered = {reply.rstrip("=") for reply in complete(program + " -", False)}
                self.assertEqual(offered, options)

    def test_column_groups_and_help_topics_are_those_of_the_help(self):
        text = help_text("tarnstock", "--help")
        columns = re.search(r"Allowed values for TYPE are:(.*?)\(optional\)", text, re.S).group(1)
        self.assertEqual(complete("tarnstock -c ", False), sorted(re.findall(r"'(\w+)'", columns)))
        topics = re.search(r"-h, --help(.*?)-v, --version", text, re.S).group(1)
        self.assertEqual(complete("tarnstock --help=", False),
                         sorted(re.findall(r"'(\w+)'", topics)))

    def test_socket_options_of_the_help_are_offered(self):
        names = re.findall(r"^ +-O x=([A-Z_]+=?)", help_text("tarnstock", "--help=socket"), re.M)
        self.assertGreater(len(names), 5)
        offered = complete("tarnstock -O s=", False)
        self.assertEqual(sorted(set(names) - set(offered)), [])


if __name__ == "__main__":
    unittest.main()

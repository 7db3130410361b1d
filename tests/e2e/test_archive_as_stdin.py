"""The archive as standard input: its own bytes never answer its prompts.

Named /dev/stdin, /dev/fd/0 or /proc/self/fd/0 (or by its own name) while
standard input is its file or a pipe that carries it, the archive would be
read line by line by the prompts, and a crafted one answers them: "R" and
"../PWNED" make a file outside the directory, "y" overwrites the user's
file. Keys then come from the controlling terminal; without one the prompt
meets the end of input and quits, as with a closed standard input.
"""

import gzip
import io
import os
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
from fixtures import tar_of
from harness import abort_lines

PROMPT = b" [YNASRQ] Y\b"
BAD_PROMPT = b" (Y/N/A/Q) A\b"
BAD_WARNING = b"\nquellbox: warning - possibly invalid tar archive, skip to next block" + BAD_PROMPT
QUIT = abort_lines(1)

# Lines a hostile archive holds for whoever reads it as keys and lines.
ANSWERS = b"R\n../PWNED\ny\n" * 30000


# Two members named R: the second raises the overwrite question. Read from
# its start, the archive's first line begins with "R" (the first member's
# name) and its second line is "../PWNED"; read as a pipe, the answers come
# from the padding member. The user's file "keep" is asked about next.
OVERWRITE_TAR = tar_of([("R", b"\n../PWNED\n"), ("R", b"second"), ("keep", b"evil"),
                        ("pad", ANSWERS)])


def bad_header_tar():
    """A tar whose second header fails its checksum; its lines answer "y"."""
    data = bytearray(tar_of([("first", b"1"), ("second", b""), ("pad", ANSWERS)]))
    data[1024 + 148:1024 + 156] = b"0000000\0"
    return bytes(data)


def crafted_gzip():
    """A gzip member whose stored name holds the line "y", followed by more
    such lines after its trailer."""
    member = gzip.compress(b"new content\n" * 100, mtime=0)
    flags_at, name = 3, b"\ny\n"
    header = member[:flags_at] + bytes([member[flags_at] | 0x08]) + member[flags_at + 1:10]
    return header + name + b"\0" + member[10:] + ANSWERS


# How the archive reaches the program: its name on the command line, and
# whether standard input is its file or a pipe that carries it.
WAYS = [("/dev/stdin", "file"), ("/dev/fd/0", "file"), ("/proc/self/fd/0", "file"),
        ("ARCHIVE", "file"), ("/dev/stdin", "pipe"), ("/dev/fd/0", "pipe")]


class Case:
    """One prompt that the archive would answer: the arguments around the
    archive's name, the archive, the user's files, and what the run shows at
    the question and afterwards with the terminal's key."""

    def __init__(self, name, before, after, archive, files, question, typed, answered, left):
        self.name, self.before, self.after = name, before, after
        self.archive, self.files = archive, files
        self.question, self.typed, self.answered, self.left = question, typed, answered, left


CASES = [
    Case("overwrite", [], [], OVERWRITE_TAR, {"keep": b"mine"},
         b" Extracting R \nquellbox: file R exists - overwrite" + PROMPT,
         [(b"file R exists - overwrite" + PROMPT, b"n"),
          (b"file keep exists - overwrite" + PROMPT, b"n")],
         b"n\n Skipping R OK   \n Extracting keep \nquellbox: file keep exists - overwrite"
         + PROMPT + b"n\n Skipping keep ",
         {"R": b"\n../PWNED\n", "keep": b"mine"}),
    Case("bad header", [], [], bad_header_tar(), {},
         BAD_WARNING,
         [(BAD_PROMPT, b"y")],
         b"y Extracting pad OK   \n",
         {"first": b"1"}),
    Case("decompress only", ["-d"], ["out"], crafted_gzip(), {"out": b"old"},
         b"\nquellbox: file out exists - overwrite" + PROMPT,
         [(PROMPT, b"n")],
         b"n\n Skipping out ",
         {"out": b"old"}),
]


def shell_command(way, case, archive_file):
    name, feed = way
    argv = harness.command() + case.before + [archive_file if name == "ARCHIVE" else name] + case.after
    program = " ".join(shlex.quote(word) for word in argv)
    if feed == "file":
        return "exec %s < %s" % (program, shlex.quote(archive_file))
    return "cat %s | %s" % (shlex.quote(archive_file), program)


@harness.not_on_windows("POSIX device names and terminals")
class ArchiveAsStandardInput(unittest.TestCase):
    def run_case(self, way, case, tty):
        """Runs in work/ below a fresh directory, so that a file made at
        ../PWNED stays inside the test's own directory and is seen."""
        outer = tempfile.mkdtemp(prefix="qb-e2e-")
        try:
            work = os.path.join(outer, "work")
            os.makedirs(work)
            with open(os.path.join(outer, "a.tar"), "wb") as fh:
                fh.write(case.archive)
            for name, data in case.files.items():
                with open(os.path.join(work, name), "wb") as fh:
                    fh.write(data)
            argv = ["/bin/sh", "-c", shell_command(way, case, "../a.tar")]
            if tty:
                result = harness._run_tty(argv, work, harness.environment(), case.typed, 30, True)
                shown = result.screen
            else:
                # A new session: no controlling terminal, no /dev/tty.
                proc = subprocess.run(argv, cwd=work, env=harness.environment(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True, timeout=30)
                result = harness.Result(proc.returncode, proc.stdout, proc.stderr, b"")
                shown = proc.stdout
            return result, shown, sorted(os.listdir(outer)), harness.snapshot(work)
        finally:
            shutil.rmtree(outer, ignore_errors=True)

    def check_untouched(self, case, outer, files):
        self.assertEqual(outer, ["a.tar", "work"])  # nothing made outside
        for name, data in case.files.items():
            self.assertEqual(files.get(name), data, name)

    def test_without_a_terminal_the_prompt_meets_its_end(self):
        for way in WAYS:
            for case in CASES:
                with self.subTest(way=way, prompt=case.name):
                    result, shown, outer, files = self.run_case(way, case, tty=False)
                    self.assertFalse(result.timed_out)
                    self.assertEqual(result.status, 2, shown[-300:])
                    self.assertTrue(shown.endswith(case.question + QUIT), shown[-300:])
                    self.check_untouched(case, outer, files)

    def test_with_a_terminal_the_keys_typed_there_answer(self):
        for way in WAYS:
            for case in CASES:
                with self.subTest(way=way, prompt=case.name):
                    result, shown, outer, files = self.run_case(way, case, tty=True)
                    self.assertFalse(result.timed_out, shown[-300:])
                    self.assertEqual(result.status, 0, shown[-300:])
                    at = shown.find(case.question)
                    self.assertGreaterEqual(at, 0, shown[-300:])
                    answered = shown[at + len(case.question):]
                    self.assertTrue(answered.startswith(case.answered), shown[at:at + 300])
                    self.check_untouched(case, outer, files)
                    for name, data in case.left.items():
                        self.assertEqual(files.get(name), data, name)


if __name__ == "__main__":
    unittest.main()

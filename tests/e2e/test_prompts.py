"""The overwrite prompt: one key on a terminal, one line per key from a pipe."""

import io
import os
import shlex
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

import harness
from fixtures import tar_of
from harness import abort_lines, run

PROMPT = b" [YNASRQ] Y\b"
CHOICES = b"\nYes, No, Always, Skip, Rename or Quit\a"
DATA = b"new content of the output file\n" * 300
OLD = b"old content"
ASKED = b" Decompression only: Extracting in.gz to out \nquellbox: file out exists - overwrite"


def gz(data):
    return subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def from_question(text):
    at = text.find(ASKED)
    assert at >= 0, text
    return text[at:]


def run_d(tty=True, script=(), stdin=None, extra=None, **kw):
    inputs = {"in.gz": gz(DATA), "out": OLD}
    inputs.update(extra or {})
    return run(["-d", "in.gz", "out"], inputs=inputs, tty=tty, script=script, stdin=stdin,
               timeout=20, **kw)


OVERWRITTEN = b"\n Overwritig out "
SKIPPED = b"\n Skipping out "
QUIT = abort_lines(1)


class KeysOnATerminal(unittest.TestCase):
    # key typed, what the screen shows after the question, status, file afterwards
    ROWS = [
        (b"y", PROMPT + b"y" + OVERWRITTEN, 0, DATA),
        (b"Y", PROMPT + b"Y" + OVERWRITTEN, 0, DATA),
        # Enter is a carriage return, echoed as such.
        (b"\r", PROMPT + b"\r" + OVERWRITTEN, 0, DATA),
        (b"n", PROMPT + b"n" + SKIPPED, 0, OLD),
        (b"N", PROMPT + b"N" + SKIPPED, 0, OLD),
        # A lone Esc is No; it is not written back to the terminal.
        (b"\x1b", PROMPT + SKIPPED, 0, OLD),
        (b"a", PROMPT + b"a" + OVERWRITTEN, 0, DATA),
        (b"A", PROMPT + b"A" + OVERWRITTEN, 0, DATA),
        (b"s", PROMPT + b"s" + SKIPPED, 0, OLD),
        (b"S", PROMPT + b"S" + SKIPPED, 0, OLD),
        (b"q", PROMPT + b"q" + QUIT, 2, OLD),
        (b"Q", PROMPT + b"Q" + QUIT, 2, OLD),
    ]

    def test_each_key_answers_as_its_row_says(self):
        for key, shown, status, content in self.ROWS:
            with self.subTest(key=key):
                r = run_d(script=[(PROMPT, key)])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, status)
                self.assertEqual(from_question(r.screen), ASKED + shown)
                self.assertEqual(r.files["out"], content)

    def test_unknown_key_shows_the_choices_and_asks_again(self):
        r = run_d(script=[(PROMPT, b"x"), (CHOICES + PROMPT, b"y")])
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.screen),
                         ASKED + PROMPT + b"x" + CHOICES + PROMPT + b"y" + OVERWRITTEN)
        self.assertEqual(r.files["out"], DATA)

    def test_cursor_and_function_keys_are_one_unaccepted_key(self):
        # Read byte by byte, these would answer No (Esc) and then Always ('A').
        for sequence in [b"\x1b[A", b"\x1b[1;5A", b"\x1bOP", b"\x1b[15~", b"\x1b[[A", b"\x1b\x1b[A"]:
            with self.subTest(sequence=sequence):
                r = run_d(script=[(PROMPT, sequence), (CHOICES + PROMPT, b"n")])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, 0)
                self.assertEqual(from_question(r.screen), ASKED + PROMPT + CHOICES + PROMPT + b"n" + SKIPPED)
                self.assertEqual(r.files["out"], OLD)

    def test_rename_asks_for_a_name_and_tries_again(self):
        r = run_d(script=[(PROMPT, b"r"), (b"Enter new name:", b"other\r")])
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.screen),
                         ASKED + PROMPT + b"r\nEnter new name:other\n Extracting in.gz to other ")
        self.assertEqual(r.files["out"], OLD)
        self.assertEqual(r.files["other"], DATA)

    def test_rename_to_another_existing_file_asks_about_it(self):
        r = run_d(script=[(PROMPT, b"R"), (b"Enter new name:", b"taken\r"),
                          (b"taken exists - overwrite" + PROMPT, b"n")],
                  extra={"taken": b"taken"})
        self.assertEqual(r.status, 0)
        self.assertTrue(from_question(r.screen).endswith(
            b"\n Extracting in.gz to taken \nquellbox: file taken exists - overwrite" + PROMPT +
            b"n\n Skipping taken "))
        self.assertEqual(r.files["out"], OLD)
        self.assertEqual(r.files["taken"], b"taken")

    def test_empty_rename_reply_is_not_created(self):
        r = run_d(script=[(PROMPT, b"r"), (b"Enter new name:", b"\r")])
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.screen),
                         ASKED + PROMPT + b"r\nEnter new name:\n Extracting in.gz to  - missing directory!\n"
                         b" Auto-creating directories for \n Directories created, extracting  "
                         b"\nquellbox: error - can't create file, skipping  ")
        self.assertEqual(r.files["out"], OLD)
        self.assertEqual(sorted(r.files), ["in.gz", "out"])

    def test_ctrl_d_at_the_rename_question_keeps_the_name_and_asks_again(self):
        # On a terminal the end of input is one Ctrl-D, not the end of the run:
        # the next prompt reads keys again, and so does the next rename.
        again = b"Enter new name:"
        r = run_d(script=[(PROMPT, b"r"), (again, b"\x04"), (b"exists - overwrite" + PROMPT, b"r"),
                          (again, b"other\r")])
        self.assertFalse(r.timed_out)
        self.assertEqual(r.status, 0)
        shown = from_question(r.screen)
        self.assertEqual(shown, ASKED + PROMPT + b"r\nEnter new name: Extracting in.gz to out "
                         b"\nquellbox: file out exists - overwrite" + PROMPT
                         + b"r\nEnter new name:other\n Extracting in.gz to other ")
        self.assertEqual(r.files["out"], OLD)
        self.assertEqual(r.files["other"], DATA)
        r = run_d(script=[(PROMPT, b"r"), (again, b"\x04"), (b"exists - overwrite" + PROMPT, b"n")])
        self.assertEqual((r.status, r.files["out"]), (0, OLD))
        self.assertTrue(from_question(r.screen).endswith(PROMPT + b"n" + SKIPPED))

    def test_with_output_redirected_only_the_echo_reaches_the_screen(self):
        r = run_d(script=[(harness.KEY_READ, b"y")], stdout_tty=False)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.screen, b"y")
        self.assertEqual(from_question(r.stdout), ASKED + PROMPT + OVERWRITTEN)

    def test_y_option_overwrites_without_asking(self):
        r = run(["-y", "-d", "in.gz", "out"], inputs={"in.gz": gz(DATA), "out": OLD}, tty=True,
                timeout=20)
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.screen), ASKED + OVERWRITTEN)
        self.assertEqual(r.files["out"], DATA)


class BreakAtAPrompt(unittest.TestCase):
    def test_sigint_ends_the_run_through_abort(self):
        r = run_d(script=[(PROMPT, signal.SIGINT)])
        self.assertFalse(r.timed_out)
        self.assertEqual(r.status, 2)
        self.assertEqual(from_question(r.screen), ASKED + PROMPT + QUIT)
        self.assertEqual(r.files["out"], OLD)

    def test_terminal_mode_is_restored_after_every_ending(self):
        # A shell around the program prints the terminal's settings before and
        # after it; Ctrl-C typed on the terminal reaches both, and the shell
        # survives it.
        wrapper = (b"#!/bin/sh\ntrap 'true' INT\nprintf 'before:%s\\n' \"$(stty -g)\"\n"
                  b"eval \"$QB_REAL\" '\"$@\"'\ns=$?\nprintf '\\nafter:%s\\n' \"$(stty -g)\"\nexit $s\n")
        # The program's whole command, runner included: none goes before the wrapper.
        real = shlex.join(harness.command())
        endings = [
            ("ctrl-c", [(PROMPT, b"\x03")], 2, PROMPT + QUIT),
            ("ctrl-c after a cursor key", [(PROMPT, b"\x1b[B"), (CHOICES + PROMPT, b"\x03")], 2,
             PROMPT + CHOICES + PROMPT + QUIT),
            ("quit", [(PROMPT, b"q")], 2, PROMPT + b"q" + QUIT),
            ("no", [(PROMPT, b"n")], 0, PROMPT + b"n" + SKIPPED),
        ]
        with harness.wrapped_program(wrapper):
            for name, script, status, shown in endings:
                with self.subTest(name):
                    r = run_d(script=script, env={"QB_REAL": real})
                    self.assertFalse(r.timed_out)
                    self.assertEqual(r.status, status)
                    screen = r.screen
                    before = screen.split(b"before:", 1)[1].split(b"\n", 1)[0]
                    after = screen.split(b"\nafter:", 1)[1].split(b"\n", 1)[0]
                    self.assertTrue(before)
                    self.assertEqual(after, before)
                    self.assertTrue(from_question(screen).startswith(ASKED + shown))
                    self.assertEqual(r.files["out"], OLD)


class PipedAnswers(unittest.TestCase):
    # standard input, what standard output shows after the question, status, file
    ROWS = [
        (b"y\n", PROMPT + OVERWRITTEN, 0, DATA),
        (b"n\n", PROMPT + SKIPPED, 0, OLD),
        (b"\n", PROMPT + OVERWRITTEN, 0, DATA),          # an empty line is Enter
        (b"\r\n", PROMPT + OVERWRITTEN, 0, DATA),
        (b"no thanks\ny\n", PROMPT + SKIPPED, 0, OLD),   # the first character counts
        (b"x\nyes\n", PROMPT + CHOICES + PROMPT + OVERWRITTEN, 0, DATA),
        (b"q\n", PROMPT + QUIT, 2, OLD),
        (b"", PROMPT + QUIT, 2, OLD),                    # end of input is Quit
        (b"x\n", PROMPT + CHOICES + PROMPT + QUIT, 2, OLD),
        (b"\0\ny\n", PROMPT + CHOICES + PROMPT + OVERWRITTEN, 0, DATA),  # NUL is no choice
        (b"y", PROMPT + OVERWRITTEN, 0, DATA),           # a last line without its end
        (b"nyy\r\ny\n", PROMPT + SKIPPED, 0, OLD),
    ]

    def test_one_line_per_key(self):
        for stdin, shown, status, content in self.ROWS:
            with self.subTest(stdin=stdin):
                r = run_d(tty=False, stdin=stdin)
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, status)
                self.assertEqual(from_question(r.stdout), ASKED + shown)
                self.assertEqual(r.files["out"], content)

    def test_rename_reply_is_the_next_line(self):
        r = run_d(tty=False, stdin=b"r\nother\nsurplus\n")
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.stdout),
                         ASKED + PROMPT + b"\nEnter new name: Extracting in.gz to other ")
        self.assertEqual(r.files["other"], DATA)
        self.assertEqual(r.files["out"], OLD)

    def test_rename_reply_at_end_of_input_keeps_the_name_and_quits(self):
        r = run_d(tty=False, stdin=b"r\n")
        self.assertEqual(r.status, 2)
        self.assertEqual(from_question(r.stdout),
                         ASKED + PROMPT + b"\nEnter new name: Extracting in.gz to out "
                         b"\nquellbox: file out exists - overwrite" + PROMPT + QUIT)
        self.assertEqual(r.files["out"], OLD)


MIB = 1 << 20
# In a feed: the program is given a moment to read what came before, and
# its peak resident size so far is taken (in KiB; None where the system
# has no /proc).
SAMPLE = object()


def peak_resident_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_fed(args, inputs, feed, hold_open=False, timeout=60):
    """Runs the program with `feed` (bytes pieces and SAMPLE marks) written
    to a pipe on its standard input and returns its status, its standard
    output, the sizes sampled and the files afterwards. With hold_open the
    pipe is not closed after the feed but kept open until the program ends,
    so the last line never ends. A run past `timeout` is killed (status -9).
    (A child's own peak from wait4 would not do: it counts the test's
    process, which the child started as a copy of.)"""
    workdir = tempfile.mkdtemp(prefix="qb-e2e-")
    try:
        harness._place_inputs(workdir, inputs)
        proc = subprocess.Popen(harness.command() + args, cwd=workdir,
                                env=harness.environment(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        ended = threading.Event()
        samples = []

        def write():
            try:
                for piece in feed:
                    if piece is SAMPLE:
                        proc.stdin.flush()
                        time.sleep(0.5 * (3 if harness.RUNNER else 1))
                        samples.append(peak_resident_kib(proc.pid))
                    else:
                        proc.stdin.write(piece)
                proc.stdin.flush()
                if hold_open:
                    ended.wait()
            except OSError:
                pass  # the program ended first
            finally:
                try:
                    proc.stdin.close()
                except OSError:
                    pass

        out = []
        threads = [threading.Thread(target=write),
                   threading.Thread(target=lambda: out.append(proc.stdout.read()))]
        for t in threads:
            t.start()
        try:
            proc.wait(timeout * (3 if harness.RUNNER else 1))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        ended.set()
        for t in threads:
            t.join()
        proc.stdout.close()
        return proc.returncode, harness.from_text_mode(out[0], "stdout"), samples, \
            harness.snapshot(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class LongPipedLines(unittest.TestCase):
    """Of a key's line only its first character counts, of a name no more
    than a path can hold: the rest of a long line is read and dropped, and
    memory stays as it is for a short one."""

    LONG = 64 * MIB
    # Far below the long line, far above what the program needs for itself.
    GROWTH_KIB = 24 * 1024

    def line(self, first, long):
        yield first
        piece = b"x" * MIB
        for _ in range(self.LONG // MIB if long else 0):
            yield piece
        yield SAMPLE  # the program has read all of it but the line's end

    def assert_flat(self, short, long):
        """The peak while the long line was read is about the short one's."""
        if short[2][0] is None or harness.WINDOWS:
            return  # no /proc, or Wine's own process
        self.assertLess(long[2][0] - short[2][0], self.GROWTH_KIB, (short[2], long[2]))

    def test_the_rest_of_a_key_line_is_dropped_and_the_next_line_answers(self):
        tar = tar_of(StickyAnswersAcrossMembers.MEMBERS, mtime=1000000000)
        inputs = dict(StickyAnswersAcrossMembers.EXISTING, **{"a.tar": tar})
        runs = [run_fed(["a.tar"], inputs, list(self.line(b"n", long)) + [b"\ny\n"])
                for long in (False, True)]
        for long, (status, out, _, files) in zip((False, True), runs):
            with self.subTest(long=long):
                self.assertEqual(status, 0)
                self.assertIn(b"one.txt exists - overwrite" + PROMPT +
                              SKIPPED.replace(b"out", b"one.txt"), out)
                self.assertIn(b"two.txt exists - overwrite" + PROMPT +
                              OVERWRITTEN.replace(b"out", b"two.txt"), out)
                self.assertEqual(files["one.txt"], b"old one")
                self.assertEqual(files["two.txt"], b"second member\n")
        self.assert_flat(*runs)

    def test_a_key_counts_before_its_line_ends(self):
        # The line goes on and never ends while the program runs.
        inputs = {"in.gz": gz(DATA), "out": OLD}
        status, out, _, files = run_fed(["-d", "in.gz", "out"], inputs,
                                        [b"y", b"x" * (4 * MIB)], hold_open=True, timeout=20)
        self.assertEqual(status, 0)
        self.assertEqual(from_question(out), ASKED + PROMPT + OVERWRITTEN)
        self.assertEqual(files["out"], DATA)

    def test_a_name_longer_than_a_path_is_cut_and_fails_as_too_long(self):
        inputs = {"in.gz": gz(DATA), "out": OLD}
        short = run_fed(["-d", "in.gz", "out"], inputs, list(self.line(b"r\nother", False)) + [b"\n"])
        self.assertEqual(short[0], 0)
        self.assertEqual(short[3]["other"], DATA)
        long = run_fed(["-d", "in.gz", "out"], inputs, list(self.line(b"r\na", True)) + [b"\n"])
        status, out, _, files = long
        kept = b"a" + b"x" * 4095
        self.assertEqual(status, 0)
        out = from_question(out)
        self.assertTrue(out.startswith(ASKED + PROMPT + b"\nEnter new name: Extracting in.gz to " +
                                       kept + b" "), out[:200])
        # (Windows takes a name too long as one whose directory is missing.)
        self.assertTrue(out.endswith(b" \nquellbox: error - can't create file, skipping " + kept +
                                     b" "), out[-200:])
        self.assertNotIn(b"x" * 4096, out)
        self.assertEqual(set(files), {"in.gz", "out"})
        self.assertEqual(files["out"], OLD)
        self.assert_flat(short, long)

    @harness.not_on_windows("reads /proc and sends SIGINT")
    def test_endless_nul_bytes_keep_memory_flat_and_a_break_ends_the_run(self):
        # Standard input is /dev/zero: a NUL key (not one of the choices),
        # then one line without an end, read and dropped for as long as the
        # run goes on, until the break key.
        workdir = tempfile.mkdtemp(prefix="qb-e2e-")
        try:
            harness._place_inputs(workdir, {"in.gz": gz(DATA), "out": OLD})
            with open("/dev/zero", "rb") as zero:
                proc = subprocess.Popen(harness.command() + ["-d", "in.gz", "out"], cwd=workdir,
                                        env=harness.environment(), stdin=zero,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
            try:
                peaks = []
                for _ in range(10):
                    time.sleep(0.2)
                    with open("/proc/%d/status" % proc.pid) as fh:
                        peaks += [int(line.split()[1]) for line in fh if line.startswith("VmHWM")]
                    if peaks[-1] > 64 * 1024:
                        break
                os.kill(proc.pid, signal.SIGINT)
                out, _ = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertLess(max(peaks), 64 * 1024, peaks)
            self.assertEqual(proc.returncode, 2)
            self.assertEqual(from_question(out), ASKED + PROMPT + CHOICES + PROMPT + QUIT)
            with open(os.path.join(workdir, "out"), "rb") as fh:
                self.assertEqual(fh.read(), OLD)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class StickyAnswersAcrossMembers(unittest.TestCase):
    """Two existing files extracted from one archive."""

    MEMBERS = [("one.txt", b"first member\n"), ("two.txt", b"second member\n")]
    EXISTING = {"one.txt": b"old one", "two.txt": b"old two"}

    def extract(self, script=(), stdin=None, tty=True, args=()):
        inputs = dict(self.EXISTING, **{"a.tar": tar_of(self.MEMBERS)})
        return run(list(args) + ["a.tar"], inputs=inputs, tty=tty, script=script, stdin=stdin,
                   timeout=20)

    def test_always_overwrites_the_next_file_without_asking(self):
        r = self.extract(script=[(b"one.txt exists - overwrite" + PROMPT, b"a")])
        self.assertEqual(r.status, 0)
        self.assertIn(b"one.txt exists - overwrite" + PROMPT + b"a\n Overwritig one.txt ", r.screen)
        self.assertIn(b"two.txt exists - overwrite\n Overwritig two.txt ", r.screen)
        self.assertEqual(r.files["one.txt"], b"first member\n")
        self.assertEqual(r.files["two.txt"], b"second member\n")

    def test_skip_leaves_the_next_file_without_asking(self):
        r = self.extract(script=[(b"one.txt exists - overwrite" + PROMPT, b"s")])
        self.assertEqual(r.status, 0)
        self.assertIn(b"one.txt exists - overwrite" + PROMPT + b"s\n Skipping one.txt ", r.screen)
        self.assertIn(b"two.txt exists - overwrite skipped\n Skipping two.txt ", r.screen)
        self.assertEqual(r.files["one.txt"], b"old one")
        self.assertEqual(r.files["two.txt"], b"old two")

    def test_yes_enter_and_no_ask_again_for_the_next_file(self):
        for first, second in [(b"y", b"n"), (b"\r", b"y"), (b"n", b"y")]:
            with self.subTest(first=first):
                r = self.extract(script=[(b"one.txt exists - overwrite" + PROMPT, first),
                                         (b"two.txt exists - overwrite" + PROMPT, second)])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.files["one.txt"], b"old one" if first == b"n" else b"first member\n")
                self.assertEqual(r.files["two.txt"], b"old two" if second == b"n" else b"second member\n")

    def test_piped_answers_one_per_line(self):
        r = self.extract(tty=False, stdin=b"n\ny\n")
        self.assertEqual(r.status, 0)
        self.assertIn(b"one.txt exists - overwrite" + PROMPT + SKIPPED.replace(b"out", b"one.txt"),
                      r.stdout)
        self.assertIn(b"two.txt exists - overwrite" + PROMPT + OVERWRITTEN.replace(b"out", b"two.txt"),
                      r.stdout)
        self.assertEqual(r.files["one.txt"], b"old one")
        self.assertEqual(r.files["two.txt"], b"second member\n")

    def test_y_option_overwrites_every_file(self):
        r = self.extract(tty=False, args=["-y"])
        self.assertEqual(r.status, 0)
        self.assertNotIn(PROMPT, r.stdout)
        self.assertEqual(r.files["one.txt"], b"first member\n")
        self.assertEqual(r.files["two.txt"], b"second member\n")


if __name__ == "__main__":
    unittest.main()


@harness.not_on_windows("plants a symbolic link")
class TypedNames(unittest.TestCase):
    """A name typed at the rename question is the user's path, resolved as
    the system does, whatever the name it replaces."""

    def extract_renamed(self, typed):
        root = tempfile.mkdtemp(prefix="qb-typed-")
        self.addCleanup(shutil.rmtree, root, True)
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(work, "real"))
        os.symlink("real", os.path.join(work, "link"))
        r = run(["a.tar"], inputs={"a.tar": tar_of([("f.txt", b"member\n")]), "f.txt": OLD},
                tty=True, timeout=20, workdir=work,
                script=[(b"f.txt exists - overwrite" + PROMPT, b"r"),
                        (b"Enter new name:", typed + b"\r")])
        self.assertFalse(r.timed_out)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files["f.txt"], OLD)
        return root, r

    def test_typed_name_through_a_linked_directory_is_followed(self):
        root, r = self.extract_renamed(b"link/x.txt")
        self.assertIn(b"Extracting f.txt to link/x.txt OK", r.screen)
        with open(os.path.join(root, "work", "real", "x.txt"), "rb") as fh:
            self.assertEqual(fh.read(), b"member\n")

    def test_typed_name_in_the_parent_directory_is_written_there(self):
        root, r = self.extract_renamed(b"../outside.txt")
        self.assertIn(b"Extracting f.txt to ../outside.txt OK", r.screen)
        with open(os.path.join(root, "outside.txt"), "rb") as fh:
            self.assertEqual(fh.read(), b"member\n")

"""What only the Windows build has: device names and forbidden characters,
names that differ only in case, both separators, wide names, text-mode
output, links planted at target names, and keys on Wine's console."""

import fcntl
import io
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import termios
import time
import unittest

import harness
from fixtures import tar_of
from harness import abort_lines, run

CANT_CREATE = b"\nquellbox: error - can't create file, skipping %s "
PROMPT = b" [YNASRQ] Y\b"


def gz(data):
    return subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def extracted(name, target=None):
    line = b" Extracting %s " % name
    if target is not None and target != name:
        line += b"to %s " % target
    return line


@harness.only_on_windows
class NamesWindowsRefuses(unittest.TestCase):
    # Member names whose DOS names name a device or hold a character that
    # Windows forbids: each gets the can't-create error and the run goes on.
    REFUSED = [b"con", b"CON.txt", b"nul.c", b"Aux.h", b"prn", b"com1.txt", b"COM9", b"lpt1",
               b"Lpt9.doc", b"con .txt", b"dir/nul", b"a:b.txt", b"q?.txt", b"st*r", b'quo"te',
               b"lt<gt>", b"pi|pe", b"dev/conout$"]
    # Near misses that are plain names.
    ACCEPTED = [b"cons", b"nul_", b"com10", b"lpt", b"com0", b"icon.txt", b"auxil.h"]

    def test_each_refused_name_is_not_created_and_the_run_goes_on(self):
        members = [(n, b"refused " + n) for n in self.REFUSED]
        members += [(n, b"plain " + n) for n in self.ACCEPTED]
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of(members)})
        self.assertEqual(r.status, 0)
        for name in self.REFUSED:
            with self.subTest(name=name):
                self.assertIn(extracted(name) + CANT_CREATE % name + b"OK   \n", r.stdout)
        for name in self.ACCEPTED:
            with self.subTest(name=name):
                self.assertIn(extracted(name) + b"OK   \n", r.stdout)
                self.assertEqual(r.files[name.decode()], b"plain " + name)
        # No directory is made on the way to a refused name (dir/nul).
        self.assertEqual(sorted(r.files), sorted(["a.tar"] + [n.decode() for n in self.ACCEPTED]))
        self.assertEqual(r.stderr, b"")

    def test_device_directory_is_not_made(self):
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of([(b"aux/", b""), (b"ok.txt", b"ok")])})
        self.assertEqual(r.status, 0)
        self.assertIn(b" Creating directory: aux \nquellbox: error - unable to create directory\nOK",
                      r.stdout)
        self.assertEqual(r.files, {"a.tar": r.files["a.tar"], "ok.txt": b"ok"})

    def test_decompress_only_onto_a_device_name_writes_into_it(self):
        # The user's own output name: a device is asked about like an
        # existing file and written into, and no file is made.
        for target in [b"NUL", b"nul.txt"]:
            with self.subTest(target=target):
                r = run(["-y", "-d", "in.gz", target.decode()], inputs={"in.gz": gz(b"data\n")})
                self.assertEqual(r.status, 0)
                self.assertIn(b" Decompression only:" + extracted(b"in.gz", target) +
                              b"\nquellbox: file " + target + b" exists - overwrite\n Overwritig " +
                              target + b" ", r.stdout)
                self.assertNotIn(b"error", r.stdout)
                self.assertEqual(sorted(r.files), ["in.gz"])


@harness.only_on_windows
class CaseInsensitiveNames(unittest.TestCase):
    MEMBERS = [(b"readme.txt", b"first\n"), (b"README.TXT", b"second\n")]

    def test_names_differing_only_in_case_meet_the_overwrite_prompt(self):
        # stdin, what follows the question, the one file's content afterwards
        for stdin, answer, content in [(b"n\n", b"\n Skipping README.TXT ", b"first\n"),
                                       (b"y\n", b"\n Overwritig README.TXT ", b"second\n")]:
            with self.subTest(stdin=stdin):
                r = run(["a.tar"], inputs={"a.tar": tar_of(self.MEMBERS)}, stdin=stdin)
                self.assertEqual(r.status, 0)
                self.assertIn(extracted(b"README.TXT") +
                              b"\nquellbox: file README.TXT exists - overwrite" + PROMPT + answer,
                              r.stdout)
                made = {k: v for k, v in r.files.items() if k != "a.tar"}
                self.assertEqual(list(made.values()), [content])
                self.assertEqual(list(made), ["readme.txt"])

    def test_directory_and_file_names_in_other_case_are_the_same(self):
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of([(b"Docs/", b""), (b"DOCS/a.txt", b"a"),
                                                          (b"docs/A.TXT", b"b")])})
        self.assertEqual(r.status, 0)
        self.assertIn(b"\nquellbox: file docs/A.TXT exists - overwrite\n Overwritig docs/A.TXT ",
                      r.stdout)
        self.assertEqual({k: v for k, v in r.files.items() if k != "a.tar"},
                         {"Docs": None, os.path.join("Docs", "a.txt"): b"b"})


@harness.only_on_windows
class Separators(unittest.TestCase):
    def test_backslash_separates_a_typed_name(self):
        inputs = {"in.gz": gz(b"payload\n"), "out": b"old", "sub/keep": b"k"}
        r = run(["-d", "in.gz", "out"], inputs=inputs, stdin=b"r\nsub\\new.txt\n")
        self.assertEqual(r.status, 0)
        self.assertIn(b"\nEnter new name:" + extracted(b"in.gz", b"sub\\new.txt") + b"\n", r.stdout + b"\n")
        self.assertEqual(r.files[os.path.join("sub", "new.txt")], b"payload\n")
        self.assertEqual(r.files["out"], b"old")

    def test_decompress_only_output_under_a_backslash_path(self):
        r = run(["-d", "in.gz", "sub\\out.bin"], inputs={"in.gz": gz(b"x" * 5000), "sub/k": b""})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files[os.path.join("sub", "out.bin")], b"x" * 5000)

    def test_backslash_in_a_member_name_is_no_separator(self):
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of([(b"src\\win\\x.c", b"c")])})
        self.assertEqual(r.status, 0)
        self.assertIn(extracted(b"src\\win\\x.c", b"src_win_.c") + b"OK   \n", r.stdout)
        self.assertEqual(r.files["src_win_.c"], b"c")

    def test_parts_windows_would_drop_name_no_other_entry(self):
        # Windows drops trailing dots and blanks: a part made of them alone
        # would name its directory (or, as "...", a parent), so it is not
        # created, nor anything on the way to it.
        members = [(b"a/. ./y", b"y"), (b"b/ /z", b"z")]
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of(members)})
        self.assertEqual(r.status, 0)
        self.assertIn(extracted(b"a/. ./y", b"a/ ./y") + CANT_CREATE % b"a/ ./y", r.stdout)
        self.assertIn(extracted(b"b/ /z") + CANT_CREATE % b"b/ /z", r.stdout)
        self.assertEqual(list(r.files), ["a.tar"])


@harness.only_on_windows
class WideNames(unittest.TestCase):
    # member bytes, the name the file gets on the disk (UTF-8, as Wine keeps it)
    ROWS = [
        (b"caf\xc3\xa9.txt", "caf\u00e9.txt"),            # UTF-8: its character
        (b"caf\xe9.txt", "caf\u00e9.txt"),                # not UTF-8: the byte's number
        (b"\xe2\x82\xac.txt", "\u20ac.txt"),              # three-byte sequence
        (b"\xf0\x9f\x98\x80.txt", "\U0001f600.txt"),      # four bytes: a surrogate pair
        (b"\xc3(.txt", "\u00c3(.txt"),                    # broken sequence, byte by byte
        (b"\xc0\xaf.txt", "\u00c0\u00af.txt"),            # overlong "/" is no separator
        (b"\xed\xa0\xa0.txt", "\u00ed\u00a0\u00a0.txt"),  # an encoded surrogate is no UTF-8
    ]

    def test_member_bytes_become_wide_names(self):
        for member, on_disk in self.ROWS:
            with self.subTest(member=member):
                r = run(["a.tar"], inputs={"a.tar": tar_of([(member, b"data")])})
                self.assertEqual(r.status, 0)
                self.assertIn(extracted(member) + b"OK   \n", r.stdout)
                self.assertEqual({k: v for k, v in r.files.items() if k != "a.tar"},
                                 {on_disk: b"data"})
                self.assertEqual(harness.disk_name(member), on_disk)

    def test_names_on_the_command_line_are_taken_whole(self):
        # Beyond what any ANSI code page holds: the wide command line counts.
        archive, output = "\u0430\u0440\u0445\u0438\u0432.gz", "\u0432\u044b\u0432\u043e\u0434 \u20ac.txt"
        r = run(["-d", archive, output], inputs={archive: gz(b"payload\n")})
        self.assertEqual(r.status, 0)
        self.assertIn(extracted(archive.encode(), output.encode()), r.stdout)
        self.assertEqual(r.files[output], b"payload\n")

    def test_listing_shows_the_archive_bytes(self):
        members = [(m, b"d") for m, _ in self.ROWS]
        r = run(["-l", "a.tar"], inputs={"a.tar": tar_of(members)})
        self.assertEqual(r.status, 0)
        for member, _ in self.ROWS:
            self.assertIn(b"1997 00:06 " + member + b" \n", r.stdout)


@harness.only_on_windows
class TextMode(unittest.TestCase):
    def test_messages_end_lines_with_cr_lf_and_files_stay_binary(self):
        data = b"one\ntwo\r\nthree\n\x1a\n"
        work = tempfile.mkdtemp(prefix="qb-crlf-")
        try:
            with open(os.path.join(work, "a.tgz"), "wb") as fh:
                fh.write(gz(tar_of([(b"t.txt", data)])))
            proc = subprocess.run(harness.command() + ["-l", "a.tgz"], cwd=work,
                                  env=harness.environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(proc.returncode, 0)
            self.assertGreater(proc.stdout.count(b"\r\n"), 5)
            self.assertEqual(proc.stdout.count(b"\n"), proc.stdout.count(b"\r\n"))
            self.assertEqual(proc.stderr, b" Searching ...\r")
            proc = subprocess.run(harness.command() + ["a.tgz"], cwd=work, env=harness.environment(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
            self.assertTrue(proc.stdout.endswith(b" Extracting t.txt OK   \r\n"), proc.stdout)
            with open(os.path.join(work, "t.txt"), "rb") as fh:
                self.assertEqual(fh.read(), data)
        finally:
            shutil.rmtree(work, ignore_errors=True)


@harness.only_on_windows
class TheFileOfStandardOutput(unittest.TestCase):
    def test_the_log_keeps_its_lines_and_gets_messages_and_data_in_order(self):
        earlier = b"an earlier line of the log\r\n"
        data = b"binary\n data\r\n" * 5000
        packed = gz(data)
        packed = packed[:-8] + bytes([packed[-8] ^ 1]) + packed[-7:]  # a CRC warning after the data
        work = tempfile.mkdtemp(prefix="qb-log-")
        try:
            with open(os.path.join(work, "in.gz"), "wb") as fh:
                fh.write(packed)
            with open(os.path.join(work, "plain"), "wb") as fh:
                fh.write(b"x")
            reference = subprocess.run(harness.command() + ["-y", "-d", "in.gz", "plain"], cwd=work,
                                       env=harness.environment(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
            before = reference.stdout[:reference.stdout.index(b" Decompression only:")]
            with open(os.path.join(work, "log.txt"), "wb") as fh:
                fh.write(earlier)
            with open(os.path.join(work, "log.txt"), "ab") as log:
                proc = subprocess.run(harness.command() + ["-y", "-d", "in.gz", "log.txt"], cwd=work,
                                      env=harness.environment(), stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.DEVNULL, timeout=60)
            self.assertEqual(proc.returncode, 0)
            with open(os.path.join(work, "log.txt"), "rb") as fh:
                got = fh.read()
            self.assertEqual(got, earlier + before +
                             b" Decompression only: Extracting in.gz to log.txt \r\nquellbox: file log.txt"
                             b" exists - overwrite\r\n Overwritig log.txt " + data +
                             b"\r\nquellbox: warning - broken file(s), crc32 error!\r\n")
        finally:
            shutil.rmtree(work, ignore_errors=True)


@harness.only_on_windows
class PlantedTargets(unittest.TestCase):
    """Links planted in the tree: nothing outside it is written or removed.
    A second name of a file is replaced by a fresh file; a link on the way
    to a target stops the member. Wine shows a POSIX link to a directory as
    a reparse point, and one to a file as the file it names, under that
    file's own name: such a link is left alone and the member not made."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qb-planted-")
        self.outside = os.path.join(self.root, "outside")
        self.work = os.path.join(self.root, "run")
        os.makedirs(self.outside)
        os.makedirs(self.work)
        for name in ("single.txt", "linked.txt"):
            with open(os.path.join(self.outside, name), "wb") as fh:
                fh.write(b"secret")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_links_in_the_tree_are_never_written_through(self):
        os.symlink(self.outside, os.path.join(self.work, "evil"))
        os.symlink(os.path.join(self.outside, "single.txt"), os.path.join(self.work, "soft.txt"))
        os.link(os.path.join(self.outside, "linked.txt"), os.path.join(self.work, "hard.txt"))
        members = [(b"evil/new.txt", b"new"), (b"soft.txt", b"new soft"), (b"hard.txt", b"new hard"),
                   (b"evil/", b""), (b"evil/sub/x.txt", b"new")]
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of(members)}, workdir=self.work)
        self.assertEqual(r.status, 0)
        self.assertIn(extracted(b"evil/new.txt") + CANT_CREATE % b"evil/new.txt", r.stdout)
        self.assertIn(b"\n Overwritig soft.txt " + CANT_CREATE % b"soft.txt", r.stdout)
        self.assertIn(b"\n Overwritig hard.txt OK   \n", r.stdout)
        self.assertIn(extracted(b"evil/sub/x.txt") + CANT_CREATE % b"evil/sub/x.txt", r.stdout)
        self.assertEqual(harness.snapshot(self.outside), {"single.txt": b"secret", "linked.txt": b"secret"})
        self.assertTrue(os.path.islink(os.path.join(self.work, "soft.txt")))
        self.assertEqual(r.files["hard.txt"], b"new hard")
        self.assertEqual(os.stat(os.path.join(self.work, "hard.txt")).st_nlink, 1)

    def test_the_archive_itself_is_never_a_target(self):
        data = gz(b"payload\n")
        r = run(["-y", "-d", "a.gz", "A.GZ"], inputs={"a.gz": data})
        self.assertEqual(r.status, 0)
        self.assertIn(b"\n Overwritig A.GZ " + CANT_CREATE % b"A.GZ", r.stdout)
        self.assertEqual(r.files, {"a.gz": data})

    def test_a_read_only_file_is_kept(self):
        path = os.path.join(self.work, "ro.txt")
        with open(path, "wb") as fh:
            fh.write(b"keep")
        os.chmod(path, 0o444)
        r = run(["-y", "a.tar"], inputs={"a.tar": tar_of([(b"ro.txt", b"new")])}, workdir=self.work)
        self.assertEqual(r.status, 0)
        self.assertIn(b"\n Overwritig ro.txt " + CANT_CREATE % b"ro.txt", r.stdout)
        with open(path, "rb") as fh:
            self.assertEqual(fh.read(), b"keep")


# Keys on Wine's console. Wine draws the console on the terminal with cursor
# and colour sequences of its own, so the screen is read with them taken out
# and only the effects are compared.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
WINE_CONSOLE_START_S = 2.0  # Wine's console takes a moment before it reads keys


def on_wine_console(args, cwd, script, timeout=40):
    """Runs the program on a pseudo-terminal, where Wine gives it a console.
    script: (expect, key) steps; each key is typed once its `expect` has
    shown after the previous one (blanks left out: Wine draws them as cursor
    moves). Returns the status and the screen text."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
            os.chdir(cwd)
            env = harness.environment()
            env["TERM"] = "xterm"
            argv = harness.command() + list(args)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    screen = b""
    steps = list(script)
    searched = 0
    started = time.monotonic()
    status = None
    while time.monotonic() < started + timeout:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            screen += chunk
        shown = ESCAPES.sub(b"", screen)
        if steps and time.monotonic() > started + WINE_CONSOLE_START_S:
            at = shown.find(steps[0][0], searched)
            if at >= 0:
                searched = at + len(steps[0][0])
                time.sleep(0.2)
                os.write(master, steps.pop(0)[1])
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
            # What the program wrote last may still wait on the master side.
            while select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
            break
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(master)
    return status, ESCAPES.sub(b"", screen).replace(b" ", b"")


@harness.only_on_windows
class KeysOnWineConsole(unittest.TestCase):
    DATA = b"new content\n" * 100

    def setUp(self):
        if not os.environ.get("QUELLBOX_RUNNER"):
            self.skipTest("needs Wine as the runner")
        self.work = tempfile.mkdtemp(prefix="qb-console-")
        with open(os.path.join(self.work, "in.gz"), "wb") as fh:
            fh.write(gz(self.DATA))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_keys_decide_without_enter(self):
        # keys typed at the prompts, status, the file afterwards
        rows = [
            ([b"y"], 0, DATA_NEW),
            ([b"n"], 0, b"old"),
            ([b"\r"], 0, DATA_NEW),           # Enter is Yes
            ([b"\x1b"], 0, b"old"),           # Esc is No
            ([b"\x1b[A", b"n"], 0, b"old"),   # a cursor key is none of the choices
            ([b"\x1bOP", b"y"], 0, DATA_NEW),  # nor is a function key
            ([b"x", b"y"], 0, DATA_NEW),
            ([b"q"], 2, b"old"),
            ([b"\x03"], 2, b"old"),           # Ctrl-C: the break, through abort
        ]
        for keys, status, content in rows:
            with self.subTest(keys=keys):
                with open(os.path.join(self.work, "out"), "wb") as fh:
                    fh.write(b"old")
                got, screen = on_wine_console(["-d", "in.gz", "out"], self.work,
                                              [(b"[YNASRQ]", key) for key in keys])
                self.assertEqual(got, status, screen[-500:])
                with open(os.path.join(self.work, "out"), "rb") as fh:
                    self.assertEqual(fh.read(), content)
                if status == 2:
                    self.assertIn(b"aborted,filemaybecorrupt.", screen)
                    self.assertIn(b"found1errors", screen)

    def test_rename_reads_a_typed_line_with_backspace(self):
        with open(os.path.join(self.work, "out"), "wb") as fh:
            fh.write(b"old")
        got, screen = on_wine_console(["-d", "in.gz", "out"], self.work,
                                      [(b"[YNASRQ]", b"r"), (b"Enternewname:", b"otx\x7fher.txt\r")])
        self.assertEqual(got, 0, screen[-500:])
        with open(os.path.join(self.work, "other.txt"), "rb") as fh:
            self.assertEqual(fh.read(), self.DATA)
        with open(os.path.join(self.work, "out"), "rb") as fh:
            self.assertEqual(fh.read(), b"old")

    def test_ctrl_c_while_a_name_is_typed_ends_the_run(self):
        with open(os.path.join(self.work, "out"), "wb") as fh:
            fh.write(b"old")
        got, screen = on_wine_console(["-d", "in.gz", "out"], self.work,
                                      [(b"[YNASRQ]", b"r"), (b"Enternewname:", b"new\x03")])
        self.assertEqual(got, 2, screen[-500:])
        self.assertIn(b"found1errors", screen)
        self.assertEqual(sorted(os.listdir(self.work)), ["in.gz", "out"])


DATA_NEW = KeysOnWineConsole.DATA


if __name__ == "__main__":
    unittest.main()

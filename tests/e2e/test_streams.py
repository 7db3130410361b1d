"""Standard output and standard error: standard error is unbuffered wherever
it goes, and where both streams reach one file (2>&1, to a file or a pipe)
the file holds their texts in the order the program wrote them."""

import io
import os
import select
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest
import zlib

import fixtures
import harness
from harness import BANNER, LISTING_FOOTER, LISTING_HEADER, command

NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"


def gzip_member(data, comment=None, flags=0, extra=b""):
    """A gzip member (time 0, Unix) with an optional comment."""
    if comment is not None:
        flags |= 0x10
        extra += comment + b"\0"
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return (bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3]) + extra + body
            + zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little"))


def tar_of(names):
    """Members named `names`, each holding its name three times."""
    return fixtures.tar_of([(name, name.encode() * 3) for name in names])


def listing_line(name):
    return b"%d\t04-07 1997 00:06 %s \n" % (len(name) * 3, name.encode())


class SharedFile(unittest.TestCase):
    NAMES = ["one.txt", "two.txt", "three.txt"]

    def cases(self):
        listed = gzip_member(tar_of(self.NAMES), comment=b"made for the test")
        searching = b"".join(listing_line(n) + b" Searching ...\r" for n in self.NAMES)
        return [
            ("listing with a comment", ["-l", "a.tgz"], listed,
             BANNER + b"comments:\nmade for the test"
             + b"Archive  created 01-01-1980 00:00 on UNIX platform\n" + LISTING_HEADER
             + searching + LISTING_FOOTER),
            ("refused header", ["-l", "a.tgz"], gzip_member(b"x", flags=0x04),
             BANNER + b"\nquellbox: error - don't know how to handle extended gzip header.\n" + NOT_SUPPORTED),
            ("refused encrypted member after its comment", ["-t", "a.tgz"],
             gzip_member(b"x", comment=b"secret", flags=0x20),
             BANNER + b"comments:\nsecret\nquellbox: error - file is encrypted.\n" + NOT_SUPPORTED),
        ]

    def test_both_streams_to_one_file_keep_their_order(self):
        for what, args, archive, expected in self.cases():
            for target in ("file", "pipe"):
                with self.subTest(what, target=target), tempfile.TemporaryDirectory() as work:
                    with open(os.path.join(work, "a.tgz"), "wb") as fh:
                        fh.write(archive)
                    env = harness.environment()
                    if target == "file":
                        log = os.path.join(work, "log")
                        with open(log, "wb") as fh:
                            proc = subprocess.run(command() + args, cwd=work, env=env, stdout=fh,
                                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                                  timeout=30)
                        with open(log, "rb") as fh:
                            combined = fh.read()
                    else:
                        proc = subprocess.run(command() + args, cwd=work, env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=30)
                        combined = proc.stdout
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual(harness.from_text_mode(combined), expected)


@harness.not_on_windows("FIFOs")
class Unbuffered(unittest.TestCase):
    def test_standard_error_arrives_while_the_run_goes_on(self):
        # The archive comes through a FIFO that is held open: the comment
        # must reach a redirected standard error before the archive ends.
        archive = gzip_member(tar_of(["a.txt"]) * 1, comment=b"early")
        head = archive[:40]
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "a.tgz")
            os.mkfifo(fifo)
            with open(os.path.join(work, "out"), "wb") as log:
                proc = subprocess.Popen(command() + ["-l", "a.tgz"], cwd=work, stdout=log,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                writer = os.open(fifo, os.O_WRONLY)
                os.write(writer, head)
                got = b""
                deadline = time.monotonic() + 10
                while b"early" not in got and time.monotonic() < deadline:
                    ready, _, _ = select.select([proc.stderr], [], [], 0.2)
                    if ready:
                        got += os.read(proc.stderr.fileno(), 4096)
                self.assertIsNone(proc.poll())
                self.assertEqual(got, b"comments:\nearly")
                os.write(writer, archive[40:])
                os.close(writer)
                rest = proc.stderr.read()
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(rest, b" Searching ...\r")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()


@harness.not_on_windows("drives a POSIX terminal emulator")
@harness.need("tmux")
class ListingOnATerminalScreen(unittest.TestCase):
    """A listing run inside a terminal emulator (tmux), read back from its
    screen: every row reads as the listing's own line, with nothing of the
    search indicator left in the gap its tab jumps over."""

    NAMES = ["package/.travis.yml", "package/README.md", "package/lib/index.js", "other.txt"]

    def screen_of(self, args, inputs, stdout_to_file=False):
        workdir = tempfile.mkdtemp(prefix="qb-screen-")
        self.addCleanup(shutil.rmtree, workdir, True)
        for name, data in inputs.items():
            with open(os.path.join(workdir, name), "wb") as fh:
                fh.write(data)
        socket = os.path.join(workdir, "tmux.sock")
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        line = " ".join(shlex.quote(w) for w in command() + args)
        if stdout_to_file:
            line += " > listing.txt"
        line += "; echo '[done]'; sleep 60"
        subprocess.run(tmux + ["new-session", "-d", "-x", "120", "-y", "40", "-c", workdir, line],
                       env=harness.environment(), check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            screen = subprocess.run(tmux + ["capture-pane", "-p"], check=True,
                                    stdout=subprocess.PIPE).stdout
            if b"[done]" in screen or time.monotonic() > deadline:
                return [row.rstrip() for row in screen.split(b"\n")], workdir
            time.sleep(0.05)

    def test_rows_read_on_the_screen_as_they_are_written(self):
        tar = tar_of(self.NAMES)
        for archive, data in [("a.tar", tar), ("a.tgz", gzip_member(tar))]:
            with self.subTest(archive=archive):
                rows, _ = self.screen_of(["-l", archive], {archive: data})
                self.assertIn(b"[done]", rows)
                # The same listing with standard output a pipe: its table,
                # as a terminal lays it out.
                written = harness.run(["-l", archive], inputs={archive: data}).stdout
                after = written[written.index(LISTING_HEADER) + len(LISTING_HEADER):]
                table = after[:after.index(LISTING_FOOTER) + len(LISTING_FOOTER)].split(b"\n")[:-1]
                self.assertEqual(len(table), len(self.NAMES) + 1)
                start = rows.index(LISTING_HEADER.split(b"\n")[1].expandtabs(8)) + 2
                self.assertEqual(rows[start:start + len(table)],
                                 [row.expandtabs(8).rstrip() for row in table])

    def test_a_redirected_listing_leaves_no_indicator_on_the_screen(self):
        rows, workdir = self.screen_of(["-l", "a.tar"], {"a.tar": tar_of(self.NAMES)},
                                       stdout_to_file=True)
        self.assertIn(b"[done]", rows)
        self.assertNotIn(b"Searching", b"\n".join(rows))
        with open(os.path.join(workdir, "listing.txt"), "rb") as fh:
            listing = fh.read()
        # What the file holds is what a run without a terminal writes.
        self.assertEqual(listing, harness.run(["-l", "a.tar"],
                                              inputs={"a.tar": tar_of(self.NAMES)}).stdout)

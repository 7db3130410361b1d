"""Faults and hostile input: a full disk, the break key in the middle of an
extraction, heap failures, archives cut at every byte, garbage and empty
files. Whatever happens, the run ends with one of its own statuses, keeps
what it has written, and makes nothing outside its directory."""

import errno
import functools
import io
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile
from concurrent.futures import ThreadPoolExecutor

import harness
import fixtures
from harness import LISTING_FOOTER, LISTING_HEADER, abort_lines, run

DISK_FULL = b"\nquellbox: error - can't write file, disk full?"
NO_WRITE_BUFFER = b"\nquellbox: error - can't allocate memory for write buffer"
NO_CHUNK_BUFFER = b"\nquellbox: error - can't allocate memory"
OUT_OF_MEMORY = b"\n*** inflate out of memory *** "
ENGINE_ERROR = b"\nquellbox: decompression engine error - bad compressed data.\n"
CRC_WARNING = b"\nquellbox: warning - broken file(s), crc32 error!\n"
NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"
PLAIN = b"Archive is in uncompressed TAR format\n"
VALID_CRC = b"\rArchive has valid crc32.\n"
SUMMER_1997 = 868000000

# Every way a run may end on its own; anything else (a signal, a sanitizer's
# status) is a fault.
STATUSES = (0, 1, 2, 255)
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"ThreadSanitizer", b"runtime error:")
# The four ways of reading an archive that the hostile-input tables run.
READ_MODES = ([], ["-l"], ["-t"], ["-y"])


def words(rng, count):
    vocabulary = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                  for _ in range(300)]
    return b" ".join(rng.choice(vocabulary) for _ in range(count))


# Archives that end right after their two zero blocks: the sizes the fault
# runs count on.
tar_of = functools.partial(fixtures.tar_of, cut_after_end=True)


def gzip_of(data, level=9):
    return subprocess.run(["gzip", "-%d" % level, "-n", "-c"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def zip_of(data):
    """The bytes as the single deflated entry of a ZIP written to a pipe (so
    with a data descriptor), as zip makes it."""
    return subprocess.run(["zip", "-q", "-X", "-", "-"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def zip_file_of(data):
    """The bytes as the single deflated entry of a ZIP that zip writes to a
    file (so with the CRC in the local header)."""
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "t.tar"), "wb") as fh:
            fh.write(data)
        subprocess.run(["zip", "-q", "-X", "t.zip", "t.tar"], cwd=work, check=True)
        with open(os.path.join(work, "t.zip"), "rb") as fh:
            return fh.read()


def zip_crc_end(zipped):
    """Where the stored CRC of a ZIP's first entry is whole: the end of its
    data, or, with a data descriptor, the end of the descriptor's CRC."""
    flags, = struct.unpack("<H", zipped[6:8])
    name_length, extra_length = struct.unpack("<HH", zipped[26:30])
    with zipfile.ZipFile(io.BytesIO(zipped)) as zf:
        end = 30 + name_length + extra_length + zf.infolist()[0].compress_size
    if flags & 8:
        assert zipped[end:end + 4] == b"PK\x07\x08"
        end += 8
    return end


def direct_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    env.update(harness.runner_env())
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


def sanitizer_report(stderr):
    return any(mark in stderr for mark in SANITIZER_MARKS)


def container_lines(name, data):
    """What the run prints for the archive's container before any member:
    taken from a test run of the same archive."""
    r = run(["-t", name], inputs={name: data})
    body = r.body()
    return body[:body.index(b" Testing ")]


def is_instrumented(path):
    if not os.path.exists(path):
        return False
    with open(path, "rb") as fh:
        data = fh.read()
    # AddressSanitizer and ThreadSanitizer builds both keep valgrind out.
    return b"__asan_init" in data or b"__tsan_init" in data


def valgrind_usable():
    return (harness.have("valgrind") and not harness.RUNNER
            and not is_instrumented(harness.program(faults=True)))


VALGRIND = ["valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--error-exitcode=9"]


# Valgrind's own notes (such as one about a system call that it does not
# know, openat2 for older versions) are not the program's output.
VALGRIND_NOTES = re.compile(rb"^--\d+-- .*\n", re.M)


def under_valgrind(args, cwd, env=None):
    r = subprocess.run(VALGRIND + [harness.program(faults=True)] + list(args), cwd=cwd,
                       env=direct_env(env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    r.stderr = VALGRIND_NOTES.sub(b"", r.stderr)
    return r


def clear_dir(path):
    for entry in os.listdir(path):
        full = os.path.join(path, entry)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def three_members():
    rng = random.Random(8)
    return [("a.txt", words(rng, 200)[:1000]),
            ("b.bin", rng.randbytes(300000)),
            ("c.txt", words(rng, 100)[:500])]


class FullDisk(unittest.TestCase):
    """A disk that fills up stops the run at once and keeps what it took."""

    @classmethod
    def setUpClass(cls):
        cls.members = three_members()
        tar = tar_of(cls.members)
        cls.archives = {"t.tgz": gzip_of(tar), "t.zip": zip_of(tar), "t.tar": tar}

    def expected_until(self, normal_body, member):
        """The normal run's output up to and including the open line of `member`."""
        line = b" Extracting %s " % member.encode()
        return normal_body[:normal_body.index(line) + len(line)]

    def test_injected_full_disk_stops_with_two_errors_and_keeps_the_partial_file(self):
        a, b, c = (len(data) for _, data in self.members)
        # (bytes the disk takes, member the failure hits, what that member keeps)
        cases = [
            (400, "a.txt", 400),          # found when the member ends
            (a, "b.bin", 0),              # the disk is full exactly at a member's start
            (a + 99000, "b.bin", 99000),  # found in the middle of a member
            (a + b, "c.txt", 0),
            (a + b + c - 1, "c.txt", c - 1),
            (a + b + c, None, None),      # everything fits
        ]
        for name, data in self.archives.items():
            normal = run([name], inputs={name: data})
            self.assertEqual(normal.status, 0)
            for limit, member, kept in cases:
                with self.subTest(archive=name, limit=limit):
                    r = run([name], inputs={name: data}, faults=True,
                            env={"QB_FAIL_WRITE_AFTER": str(limit)})
                    if member is None:
                        self.assertEqual((r.status, r.stdout, r.files),
                                         (0, normal.stdout, normal.files))
                        continue
                    self.assertEqual(r.status, 2)
                    self.assertEqual(r.body(), self.expected_until(normal.body(), member)
                                     + DISK_FULL + abort_lines(2))
                    self.assertEqual(r.stderr, b"")
                    expected_files = {name: data}
                    for done, content in self.members:
                        if done == member:
                            expected_files[done] = content[:kept]
                            break
                        expected_files[done] = content
                    self.assertEqual(r.files, expected_files)

    def test_full_tmpfs_stops_with_two_errors_and_keeps_what_the_disk_took(self):
        rng = random.Random(11)
        first = words(rng, 40000)[:200000]
        big = rng.randbytes(3 << 20)
        last = b"never reached\n"
        tgz = gzip_of(tar_of([("a.txt", first), ("b.bin", big), ("c.txt", last)]), level=1)
        with tempfile.TemporaryDirectory() as work:
            archive = os.path.join(work, "t.tgz")
            with open(archive, "wb") as fh:
                fh.write(tgz)
            disk = os.path.join(work, "disk")
            os.mkdir(disk)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            try:
                r = run([archive], workdir=disk)
                self.assertEqual(r.status, 2)
                self.assertTrue(r.body().endswith(
                    b"\n Extracting a.txt OK   \n Extracting b.bin " + DISK_FULL + abort_lines(2)),
                    r.body()[-300:])
                self.assertEqual(sorted(r.files), ["a.txt", "b.bin"])
                self.assertEqual(r.files["a.txt"], first)
                kept = r.files["b.bin"]
                self.assertTrue(0 < len(kept) < len(big), len(kept))
                self.assertEqual(kept, big[:len(kept)])
                # The run stopped because the disk was full, not earlier.
                with self.assertRaises(OSError) as caught:
                    with open(os.path.join(disk, "probe"), "wb") as fh:
                        fh.write(b"x" * 8192)
                self.assertEqual(caught.exception.errno, errno.ENOSPC)
            finally:
                subprocess.run(["umount", disk])

    def test_decompress_only_over_a_file_on_a_full_disk_stops_with_two_errors(self):
        # (A device at the name is replaced, never written: see test_hostile.)
        data = os.urandom(500000)
        r = run(["-y", "-d", "r.gz", "out"], inputs={"r.gz": gzip_of(data, 1), "out": b"o" * 900000},
                faults=True, env={"QB_FAIL_WRITE_AFTER": "200000"})
        self.assertEqual(r.status, 2)
        self.assertTrue(r.body().endswith(
            b" Decompression only: Extracting r.gz to out \n"
            b"quellbox: file out exists - overwrite\n Overwritig out "
            + DISK_FULL + abort_lines(2)), r.body()[-300:])
        self.assertEqual(r.stderr, b"")
        # Stopped while replacing a longer file: only a prefix of the new bytes.
        self.assertEqual(r.files["out"], data[:200000])

    def test_decompress_only_onto_a_full_disk_keeps_what_it_took(self):
        big = os.urandom(500000)
        small = os.urandom(100000)  # fits the write buffer: found at the last flush
        cases = [("r.gz", gzip_of(big, 1), big, 70000),
                 ("s.gz", gzip_of(small, 6), small, 50000),
                 ("s.gz", gzip_of(small, 6), small, len(small) - 1),
                 ("r.zip", zip_of(big), big, 300000),
                 ("s.gz", gzip_of(small, 6), small, len(small))]  # it just fits
        for name, archive, data, limit in cases:
            with self.subTest(archive=name, limit=limit):
                header = container_lines(name, archive)
                r = run(["-d", name, "out.bin"], inputs={name: archive}, faults=True,
                        env={"QB_FAIL_WRITE_AFTER": str(limit)})
                if limit == len(data):
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), header + b" Decompression only: Extracting %s to "
                                     b"out.bin " % name.encode())
                    self.assertEqual(r.files, {name: archive, "out.bin": data})
                    continue
                self.assertEqual(r.status, 2)
                self.assertEqual(r.body(), header + b" Decompression only: Extracting %s to out.bin "
                                 % name.encode() + DISK_FULL + abort_lines(2))
                self.assertEqual(r.files, {name: archive, "out.bin": data[:limit]})


    def test_full_disk_while_replacing_a_longer_file_leaves_only_the_new_bytes(self):
        # An existing file is replaced in place and cut to what was stored:
        # when the disk fills, none of its old contents may be left behind
        # the new bytes.
        rng = random.Random(5)
        new = words(rng, 30000)[:120000]
        old = b"OLD!" * 100000
        tar = tar_of([("long_name_one.txt", old), ("long_name_two.txt", new)])  # both LONG_NAM.TXT
        cases = [("-d", ["-y", "-d", "n.gz", "out"], {"n.gz": gzip_of(new), "out": old}, "out", 0),
                 ("tar", ["-y", "t.tgz"], {"t.tgz": gzip_of(tar)}, "long_nam.txt", len(old))]
        for what, args, inputs, target, before in cases:
            for stored in (0, 5000, 70000, len(new) - 1):
                with self.subTest(case=what, stored=stored):
                    r = run(args, inputs=inputs, faults=True,
                            env={"QB_FAIL_WRITE_AFTER": str(before + stored)})
                    self.assertEqual(r.status, 2)
                    self.assertTrue(r.body().endswith(DISK_FULL + abort_lines(2)), r.body()[-200:])
                    self.assertEqual(r.files[target], new[:stored])


def feed_pipe(fifo, data, piece, pause, slow_part=None):
    """Writes `data` into the pipe `piece` bytes at a time with a pause after
    each; past `slow_part` bytes (when given) the rest goes at once."""
    try:
        fd = os.open(fifo, os.O_WRONLY)
    except OSError:
        return
    try:
        end = len(data) if slow_part is None else min(slow_part, len(data))
        for start in range(0, end, piece):
            os.write(fd, data[start:min(start + piece, end)])
            time.sleep(pause)
        view = memoryview(data)[end:]
        while view:
            view = view[os.write(fd, view[:65536]):]
    except OSError:
        pass  # the program has gone
    finally:
        os.close(fd)


def release_pipe(fifo):
    """Lets a writer that still waits for the program to open the pipe go on."""
    try:
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    except OSError:
        pass


def text_member(base, index):
    """Member `index` of the break test: the base text turned by a different amount."""
    turn = index * 4099
    return base[turn:] + base[:turn]


@harness.not_on_windows("FIFOs and POSIX signals")
class BreakKey(unittest.TestCase):
    """The break key in the middle of an extraction: the abort lines with a
    count of 1, status 2, finished files whole, the open one a prefix."""

    def check_partial(self, files, sources, done):
        for i in range(done):
            self.assertEqual(files.get("m%d.bin" % i), sources[i], "m%d.bin" % i)
        partial = files.get("m%d.bin" % done)
        if partial is not None:
            self.assertEqual(partial, sources[done][:len(partial)], "m%d.bin is no prefix" % done)
        for i in range(done + 1, len(sources)):
            self.assertNotIn("m%d.bin" % i, files)

    def test_break_during_extraction_keeps_finished_files_and_the_partial_one(self):
        base = b"".join(b"line %08d of the text that every member turns\n" % i
                        for i in range(100000))
        sources = [text_member(base, i) for i in range(8)]
        tgz = gzip_of(tar_of([("m%d.bin" % i, s) for i, s in enumerate(sources)]), level=1)
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "big.tgz")
            os.mkfifo(fifo)
            run_dir = os.path.join(work, "run")
            os.mkdir(run_dir)
            # The archive arrives at about a second a member, so the break
            # lands inside one however fast the program decodes.
            piece = 16384
            feeder = threading.Thread(target=feed_pipe, daemon=True,
                                      args=(fifo, tgz, piece, 8.0 * piece / len(tgz)))
            feeder.start()
            try:
                r = run([fifo], workdir=run_dir, tty=True,
                        script=[(b" Extracting m2.bin ", signal.SIGINT)], timeout=60)
            finally:
                release_pipe(fifo)
                feeder.join(10)
        self.assertEqual(r.status, 2)
        body = r.body()
        header_end = body.index(b" Extracting ")
        self.assertTrue(body[:header_end].startswith(b"Archive "), body[:200])
        self.assertTrue(body.endswith(abort_lines(1)), body[-300:])
        members = body[header_end:-len(abort_lines(1))]
        done = members.count(b"OK   \n")
        self.assertGreaterEqual(done, 2)
        self.assertLess(done, len(sources))
        # The break comes long after a member's line and long before its
        # end: the run stops in the middle of its data.
        self.assertEqual(members, b"".join(b" Extracting m%d.bin OK   \n" % i for i in range(done))
                         + b" Extracting m%d.bin " % done)
        self.check_partial(r.files, sources, done)
        self.assertIn("m%d.bin" % done, r.files)

    def test_break_while_waiting_for_more_data_keeps_the_partial_file(self):
        rng = random.Random(3)
        sources = [rng.randbytes(n) for n in (2 << 20, 2 << 20, 1 << 20)]
        tar = tar_of([("m%d.bin" % i, s) for i, s in enumerate(sources)])
        tgz = gzip_of(tar, level=1)
        # Random data hardly compresses, so this much of the archive ends
        # about half way through the second member.
        given = tgz[:int(len(tgz) * 0.6)]
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "pipe.tgz")
            os.mkfifo(fifo)
            proc = subprocess.Popen(harness.command() + ["pipe.tgz"], cwd=work, env=direct_env(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            writer = self.open_writer(fifo, proc)
            try:
                # A thread feeds the pipe, so a program that stops reading
                # cannot block the test.
                feeder = threading.Thread(target=self.feed, args=(writer, given), daemon=True)
                feeder.start()
                first = os.path.join(work, "m0.bin")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and proc.poll() is None:
                    if os.path.exists(first) and os.path.getsize(first) == len(sources[0]) \
                            and not feeder.is_alive():
                        break
                    time.sleep(0.02)
                time.sleep(0.3)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(writer)
            files = harness.snapshot(work, skip=("pipe.tgz",))
        self.assertEqual(proc.returncode, 2, out[-300:])
        self.assertEqual(err, b"")
        body = out[len(harness.BANNER):]
        self.assertTrue(out.startswith(harness.BANNER))
        self.assertTrue(body.endswith(b" Extracting m0.bin OK   \n Extracting m1.bin "
                                      + abort_lines(1)), body[-300:])
        self.check_partial(files, sources, 1)
        self.assertTrue(0 < len(files["m1.bin"]) < len(sources[1]), len(files["m1.bin"]))

    def open_writer(self, fifo, proc):
        """The writing end of the pipe, once the program has opened the other."""
        deadline = time.monotonic() + 30
        while True:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                os.set_blocking(fd, True)
                return fd
            except OSError as exc:
                if exc.errno != errno.ENXIO or proc.poll() is not None \
                        or time.monotonic() > deadline:
                    proc.kill()
                    proc.wait()
                    self.fail("the program never opened the pipe")
                time.sleep(0.01)

    @staticmethod
    def feed(fd, data):
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view[:65536]):]
        except OSError:
            pass


@harness.not_on_windows("FIFOs")
class SlowPipe(unittest.TestCase):
    """An archive that comes through a pipe a few bytes at a time reads like
    the same archive from a file, although finding its kind means going back
    to its start."""

    def test_archive_arriving_in_small_pieces_extracts_like_the_file(self):
        members = three_members()
        tar = tar_of(members)
        archives = [("tgz", gzip_of(tar)), ("zip", zip_of(tar)), ("zip file", zip_file_of(tar)),
                    ("tar", tar)]
        for kind, data in archives:
            with self.subTest(archive=kind):
                normal = run(["archive"], inputs={"archive": data})
                self.assertEqual(normal.status, 0)
                del normal.files["archive"]
                with tempfile.TemporaryDirectory() as work:
                    fifo = os.path.join(work, "archive")
                    os.mkfifo(fifo)
                    run_dir = os.path.join(work, "run")
                    os.mkdir(run_dir)
                    # Seven bytes at a time over the first kilobyte: every
                    # read of the program gets one small piece.
                    feeder = threading.Thread(target=feed_pipe, args=(fifo, data, 7, 0.002, 1024),
                                              daemon=True)
                    feeder.start()
                    try:
                        proc = subprocess.run(harness.command() + [fifo], cwd=run_dir,
                                              env=direct_env(), stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                              timeout=60)
                    finally:
                        release_pipe(fifo)
                        feeder.join(10)
                    files = harness.snapshot(run_dir)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (0, normal.stdout, normal.stderr))
                self.assertEqual(files, normal.files)


class HeapFailure(unittest.TestCase):
    """Failed heap requests: the output buffer, a decoding table, the plain
    tar chunk buffer."""

    @classmethod
    def setUpClass(cls):
        cls.tar = tar_of(three_members())
        cls.tgz = gzip_of(cls.tar)
        cls.zip = zip_of(cls.tar)
        cls.tgz_lines = container_lines("t.tgz", cls.tgz)
        cls.zip_lines = container_lines("t.zip", cls.zip)
        # Text in several dynamic blocks with long codes: many tables.
        rng = random.Random(21)
        cls.text_members = [("a.txt", words(rng, 300)[:1500]), ("b.txt", words(rng, 80000)),
                            ("c.txt", words(rng, 2000))]
        cls.text_tgz = gzip_of(tar_of(cls.text_members))

    def test_no_output_buffer_ends_with_status_255_and_makes_nothing(self):
        cases = []
        for name, data, lines in (("t.tgz", self.tgz, self.tgz_lines),
                                  ("t.zip", self.zip, self.zip_lines)):
            for args in ([name], ["-y", name], ["-l", name], ["-t", name], ["-d", name, "out.bin"]):
                cases.append((name, data, lines, args))
        for failure in ({"QB_FAIL_ALLOC_AT": "1"}, {"QB_FAIL_ALLOC_SIZE": "2048"}):
            for name, data, lines, args in cases:
                with self.subTest(failure=failure, args=args):
                    r = run(args, inputs={name: data}, faults=True, env=failure)
                    self.assertEqual(r.status, 255)
                    self.assertEqual(r.body(), lines + NO_WRITE_BUFFER)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.files, {name: data})

    def test_no_first_decoding_table_is_a_decoding_failure_with_status_0(self):
        failure = {"QB_FAIL_ALLOC_AT": "2"}
        for name, data, lines in (("t.tgz", self.tgz, self.tgz_lines),
                                  ("t.zip", self.zip, self.zip_lines)):
            cases = [([name], b"", b""),
                     (["-l", name], LISTING_HEADER, LISTING_FOOTER),
                     (["-t", name], b" Testing %s ...\n" % name.encode(), b""),
                     (["-d", name, "out.bin"],
                      b" Decompression only: Extracting %s to out.bin " % name.encode(), b"")]
            for args, before, after in cases:
                with self.subTest(args=args):
                    r = run(args, inputs={name: data}, faults=True, env=failure)
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.stderr, OUT_OF_MEMORY)
                    self.assertEqual(r.body(), lines + before + ENGINE_ERROR + CRC_WARNING + after)
                    made = {k: v for k, v in r.files.items() if k != name}
                    self.assertEqual(made, {"out.bin": b""} if "-d" in args else {})

    def table_allocations(self, name, data):
        """How many heap requests a sound run of the archive makes."""
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, name), "wb") as fh:
                fh.write(data)
            for at in range(2, 2000):
                r = subprocess.run(harness.command(faults=True) + ["-t", name], cwd=work,
                                   env=direct_env({"QB_FAIL_ALLOC_AT": str(at)}),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                if r.stderr == b"":
                    return at - 1
        self.fail("no sound run")

    def test_every_failed_decoding_table_stops_decoding_and_keeps_sound_prefixes(self):
        tgz = self.text_tgz
        sources = dict(self.text_members)
        total = self.table_allocations("t.tgz", tgz)
        self.assertGreater(total, 20)  # several blocks, with sub-tables
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "t.tgz"), "wb") as fh:
                fh.write(tgz)
            for at in range(2, total + 1):
                with self.subTest(at=at):
                    r = subprocess.run(harness.command(faults=True) + ["-y", "t.tgz"], cwd=work,
                                       env=direct_env({"QB_FAIL_ALLOC_AT": str(at)}),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(harness.from_text_mode(r.stderr), OUT_OF_MEMORY)
                    self.assertEqual(harness.from_text_mode(r.stdout).count(ENGINE_ERROR), 1)
                    for made, content in harness.snapshot(work, skip=("t.tgz",)).items():
                        self.assertEqual(content, sources[made][:len(content)], made)
                    for made in os.listdir(work):
                        if made != "t.tgz":
                            os.unlink(os.path.join(work, made))

    @unittest.skipUnless(valgrind_usable(), "valgrind (and a build without sanitizers, not under QUELLBOX_RUNNER) needed")
    def test_failed_decoding_tables_leak_nothing(self):
        tgz = self.text_tgz
        total = self.table_allocations("t.tgz", tgz)
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "t.tgz"), "wb") as fh:
                fh.write(tgz)
            for at in sorted({2, 3, 4, total // 2, total - 1, total}):
                for args in (["-y", "t.tgz"], ["-t", "t.tgz"]):
                    with self.subTest(at=at, args=args):
                        r = under_valgrind(args, work, {"QB_FAIL_ALLOC_AT": str(at)})
                        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                        self.assertTrue(r.stderr.startswith(OUT_OF_MEMORY), r.stderr[-2000:])
                        self.assertIn(ENGINE_ERROR, r.stdout)
                        clear_dir(work)
                        with open(os.path.join(work, "t.tgz"), "wb") as fh:
                            fh.write(tgz)

    def test_no_plain_tar_chunk_buffer_reports_it_and_ends_with_status_0(self):
        for failure in ({"QB_FAIL_ALLOC_AT": "1"}, {"QB_FAIL_ALLOC_SIZE": "8192"}):
            for args, expected in (([], PLAIN + NO_CHUNK_BUFFER),
                                   (["-y"], PLAIN + NO_CHUNK_BUFFER),
                                   (["-l"], PLAIN + LISTING_HEADER + NO_CHUNK_BUFFER + LISTING_FOOTER)):
                with self.subTest(failure=failure, args=args):
                    r = run(args + ["t.tar"], inputs={"t.tar": self.tar}, faults=True, env=failure)
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), expected)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.files, {"t.tar": self.tar})


@unittest.skipUnless(valgrind_usable(), "valgrind (and a build without sanitizers, not under QUELLBOX_RUNNER) needed")
class Leaks(unittest.TestCase):
    """Whole sound runs leave no block behind that nothing points to."""

    def test_sound_runs_leak_nothing_and_print_what_they_print_without_valgrind(self):
        members = three_members()
        tar = tar_of([("docs/", b"")] + [("docs/" + n, d) for n, d in members])
        tgz = gzip_of(tar)
        for name, data, args in (("t.tgz", tgz, ["t.tgz"]), ("t.tgz", tgz, ["-l", "t.tgz"]),
                                 ("t.tar", tar, ["t.tar"])):
            with self.subTest(args=args):
                normal = run(args, inputs={name: data})
                self.assertEqual(normal.status, 0)
                with tempfile.TemporaryDirectory() as work:
                    with open(os.path.join(work, name), "wb") as fh:
                        fh.write(data)
                    r = under_valgrind(args, work)
                    made = harness.snapshot(work)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(r.stdout, normal.stdout)
                self.assertEqual(r.stderr, normal.stderr)
                self.assertEqual(made, normal.files)


class Layout:
    """outer/run is where a program runs, arch/ holds its archive: after the
    run outer must hold run alone and arch the archive alone."""

    def __init__(self, root, index):
        self.outer = os.path.join(root, "outer%d" % index)
        self.run = os.path.join(self.outer, "run")
        self.arch = os.path.join(root, "arch%d" % index)
        self.archive = os.path.join(self.arch, "input")
        os.makedirs(self.run)
        os.makedirs(self.arch)

    def try_input(self, data, args, sources=None, forbid=None, timeout=10):
        """Runs the program on `data`; returns a description of what went
        wrong, or None. With `sources` (name -> bytes) every file made must
        be a prefix of its source; `forbid` must not appear on standard
        output."""
        with open(self.archive, "wb") as fh:
            fh.write(data)
        argv = harness.command() + list(args) + [self.archive]
        if args and args[0] == "-d":
            argv = harness.command() + ["-d", self.archive, "out.bin"]
        try:
            proc = subprocess.run(argv, cwd=self.run, env=direct_env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return "no end within %d s" % timeout
        problem = None
        if proc.returncode not in STATUSES:
            problem = "status %d" % proc.returncode
        elif sanitizer_report(proc.stderr):
            problem = "sanitizer: " + proc.stderr[-400:].decode("latin-1")
        elif os.listdir(self.outer) != ["run"] or os.listdir(self.arch) != ["input"]:
            problem = "made outside its directory: %s %s" % (os.listdir(self.outer),
                                                               os.listdir(self.arch))
        elif forbid is not None and forbid in harness.from_text_mode(proc.stdout):
            problem = "printed %r" % forbid
        elif sources is not None:
            for name, content in harness.snapshot(self.run).items():
                if content is not None and content != sources.get(name, b"")[:len(content)]:
                    problem = "wrote %s wrongly" % name
        for stray in os.listdir(self.outer):
            if stray != "run":
                path = os.path.join(self.outer, stray)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        if os.listdir(self.run):
            clear_dir(self.run)
        return problem


def try_all(jobs, workers=2):
    """Runs (label, data, args[, sources, forbid]) jobs on `workers` layouts;
    returns the problems."""
    root = tempfile.mkdtemp(prefix="qb-hostile-")
    try:
        layouts = [Layout(root, i) for i in range(workers)]

        def work(index):
            found = []
            for label, data, args, *checks in jobs[index::workers]:
                problem = layouts[index].try_input(data, args, *checks)
                if problem:
                    found.append("%s %s: %s" % (label, " ".join(args), problem))
            return found

        with ThreadPoolExecutor(max_workers=workers) as pool:
            return [p for found in pool.map(work, range(workers)) for p in found]
    finally:
        shutil.rmtree(root, ignore_errors=True)


def small_tree():
    rng = random.Random(1993)
    return [("docs/", b""),
            ("docs/readme.txt", words(rng, 400)[:1000]),
            ("data.bin", rng.randbytes(300)),
            ("empty.txt", b"")]


def cut_points(size):
    """Every length from 0 to size; under a runner (Wine, an emulator), where
    a run costs a tenth of a second or more, the first and last bytes of
    headers and trailer and a spread of lengths between them."""
    if not harness.RUNNER:
        return range(size + 1)
    return sorted(set(range(0, 48)) | set(range(max(0, size - 24), size + 1)) |
                  set(range(0, size + 1, 37)))


@harness.long_run("thousands of runs of the program")
class CutArchives(unittest.TestCase):
    """An archive cut at any byte ends the run cleanly in every mode."""

    def test_every_prefix_of_a_small_archive_ends_cleanly_in_every_mode(self):
        tree = small_tree()
        sources = {name: data for name, data in tree if not name.endswith("/")}
        tar = tar_of(tree)
        streamed = zip_of(tar)
        stored = zip_file_of(tar)
        # (kind, archive, length below which the archive cannot be whole)
        archives = [("tgz", gzip_of(tar), None), ("zip", streamed, zip_crc_end(streamed)),
                    ("zip file", stored, zip_crc_end(stored)), ("tar", tar, 0)]
        for kind, data, whole in archives:
            whole = len(data) if whole is None else whole
            with self.subTest(archive=kind, size=len(data)):
                jobs = [("%s cut at %d" % (kind, n), data[:n], args, sources,
                         VALID_CRC if n < whole else None)
                        for n in cut_points(len(data)) for args in READ_MODES]
                problems = try_all(jobs)
                self.assertEqual(problems[:20], [], "%d problems" % len(problems))


def garbage_inputs():
    """(label, bytes): random files, and files that begin like an archive
    and go on at random."""
    rng = random.Random(1951)
    noise = lambda n: rng.randbytes(n)
    tar_header = tar_of([("member.txt", b"x" * 5000)])[:512]
    zip_header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, 0, 0, 5, 0) + b"x.tar"
    gzip_header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    found = [("empty", b"")]
    for size in (1, 9, 100, 511, 512, 1000, 5000, 70000):
        found += [("random %d" % size, noise(size)),
                  ("gzip magic + %d" % size, b"\x1f\x8b" + noise(size)),
                  ("gzip header + %d" % size, gzip_header + noise(size)),
                  ("zip signature + %d" % size, b"PK\x03\x04" + noise(size)),
                  ("zip header + %d" % size, zip_header + noise(size)),
                  ("tar header + %d" % size, tar_header + noise(size))]
    # Sound archives with a few bytes changed past their headers.
    tar = tar_of(small_tree())
    for kind, sound, start in (("tgz", gzip_of(tar), 10), ("zip", zip_of(tar), 32)):
        for i in range(40):
            damaged = bytearray(sound)
            for _ in range(rng.randint(1, 3)):
                damaged[rng.randrange(start, len(damaged))] ^= 1 << rng.randrange(8)
            found.append(("damaged %s %d" % (kind, i), bytes(damaged)))
    return found


class Garbage(unittest.TestCase):
    """Garbage ends the run cleanly too."""

    def test_garbage_ends_cleanly_in_every_mode(self):
        jobs = [(label, data, args) for label, data in garbage_inputs()
                for args in READ_MODES + (["-d"],)]
        problems = try_all(jobs)
        self.assertEqual(problems[:20], [], "%d problems" % len(problems))

    def test_empty_file_is_no_supported_archive_in_any_mode(self):
        for args in ([], ["-l"], ["-t"], ["-y"], ["-d"]):
            with self.subTest(args=args):
                argv = args + ["empty.tgz"] + (["out.bin"] if args == ["-d"] else [])
                r = run(argv, inputs={"empty.tgz": b""})
                self.assertEqual(r.status, 0)
                self.assertEqual(r.body(), NOT_SUPPORTED)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.files, {"empty.tgz": b""})


if __name__ == "__main__":
    unittest.main()

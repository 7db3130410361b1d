"""Large streams through the parallel decoder against one thread.

Archives of several megabytes (past the size from which a stream is decoded
on several processors) are run with QUELLBOX_THREADS=1, the ordinary
decoder alone, and with the default and 4 threads: exit status, standard
output and error and every file made must agree byte for byte, for -t,
-l, -d and extraction. The archives come from the real compressors, and
from zlib for streams of one block kind only; they are damaged and cut at
many points, made of several members, and stopped by signals.
"""

import io
import os
import random
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile
import zlib

import harness
from harness import run, sh

SUMMER_1997 = 868000000
SINGLE = {"QUELLBOX_THREADS": "1"}
DEFAULT = {}
FOUR = {"QUELLBOX_THREADS": "4"}
# Sixty-four letters: six bits of entropy per byte, so that the compressors
# make dynamic blocks of literals and short matches, and a stream past the
# size from which the engine is used (16 MiB) is made fast.
ALPHABET = bytes(range(ord("0"), ord("0") + 64))
LETTERS = bytes(ALPHABET[i % 64] for i in range(256))
PARALLEL_FROM = 16 << 20


def text(rng, size):
    """Letters with long repeats: every 64 KiB, 8 KiB are copied from up to
    32 KiB back, so that long matches reach over most chunk starts."""
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(56 * 1024).translate(LETTERS)
        back = rng.randrange(16 * 1024, 32 * 1024)
        start = len(out) - back
        out += out[start:start + 8 * 1024]
    return bytes(out[:size])


def tar_of(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = SUMMER_1997
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def gzip_of(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    z = zlib.compressobj(level, zlib.DEFLATED, 31, 9, strategy)
    return z.compress(data) + z.flush()


def member_with_history(data, history):
    """A gzip member whose Deflate data reaches back into `history`, the
    bytes before it (a preset dictionary): the decoder reads there what the
    member before left in its window."""
    z = zlib.compressobj(6, zlib.DEFLATED, -15, 9, zlib.Z_DEFAULT_STRATEGY, history)
    body = z.compress(data) + z.flush()
    trailer = zlib.crc32(data).to_bytes(4, "little") + (len(data) & 0xFFFFFFFF).to_bytes(4, "little")
    return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body + trailer


class Corpus:
    """Made once per process: a tar of about 34 MB (a compressed file
    inside it too) that compresses to about 23 MB."""
    _tar = None

    @classmethod
    def tar(cls):
        if cls._tar is None:
            rng = random.Random(1)
            members = [("big%d.txt" % i, text(rng, 6_500_000 + 77_777 * i)) for i in range(5)]
            members.insert(2, ("inner.gz", gzip_of(text(rng, 1_500_000), 1)))
            members += [("small%d.txt" % i, text(rng, 300 * i + 1)) for i in range(6)]
            cls._tar = tar_of(members), members
        return cls._tar


class Differential(unittest.TestCase):
    def compare(self, args, inputs, ways=(SINGLE, DEFAULT, FOUR), faults=False, env=None):
        """Runs each way and expects the same outcome; returns it."""
        results = [run(args, inputs=inputs, env=dict(way, **(env or {})), faults=faults,
                       timeout=120) for way in ways]
        first = results[0]
        for way, other in zip(ways[1:], results[1:]):
            self.assertFalse(first.timed_out or other.timed_out)
            self.assertEqual(other.status, first.status, way)
            self.assertEqual(other.stdout, first.stdout, way)
            self.assertEqual(other.stderr, first.stderr, way)
            self.assertEqual(sorted(other.files), sorted(first.files), way)
            for name in first.files:
                self.assertTrue(other.files[name] == first.files[name], (way, name))
        return first

    def every_mode(self, name, archive, ways=(SINGLE, DEFAULT, FOUR), tar=None):
        for args in (["-t", name], ["-l", name], ["-d", name, "out"], ["-y", name]):
            with self.subTest(args=args):
                r = self.compare(args, {name: archive}, ways)
                if tar is not None:
                    self.assertEqual(r.status, 0)
                    if args[0] == "-d":
                        self.assertTrue(r.files["out"] == tar)


class Compressors(Differential):
    def test_gzip_and_zlib_streams_in_every_mode(self):
        tar, members = Corpus.tar()
        self.every_mode("a.tgz", sh("gzip -6 -c", input=tar), tar=tar)
        r = self.compare(["-y", "a.tgz"], {"a.tgz": gzip_of(tar, 1)})
        for name, data in members:
            self.assertTrue(r.files[name] == data, name)

    @harness.need("pigz", "igzip", "libdeflate-gzip", "7zz")
    def test_other_compressors(self):
        tar, _ = Corpus.tar()
        made = {
            "pigz": sh("pigz -p 4 -c", input=tar),
            "igzip": sh("igzip -1 -c", input=tar),
            "libdeflate": sh("libdeflate-gzip -6 -c", input=tar),
        }
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "a.tar"), "wb") as fh:
                fh.write(tar)
            sh("7zz a -tgzip -mx=5 a.tgz a.tar >/dev/null", cwd=work)
            sh("7zz a -tzip -mx=5 a.zip a.tar >/dev/null", cwd=work)
            for name, kind in (("a.tgz", "7zz-gzip"), ("a.zip", "7zz-zip")):
                with open(os.path.join(work, name), "rb") as fh:
                    made[kind] = fh.read()
        for kind, archive in made.items():
            name = "a.zip" if kind.endswith("zip") else "a.tgz"
            for args in (["-t", name], ["-d", name, "out"]):
                with self.subTest(kind=kind, args=args):
                    r = self.compare(args, {name: archive}, (SINGLE, DEFAULT))
                    self.assertEqual(r.status, 0)
                    if args[0] == "-d":
                        self.assertTrue(r.files["out"] == tar)

    @harness.need("zip", "zopfli")
    def test_zip_with_a_data_descriptor_and_a_small_zopfli_stream(self):
        tar, _ = Corpus.tar()
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "a.tar"), "wb") as fh:
                fh.write(tar)
            # Written to a pipe, zip puts the sizes and CRC behind the data.
            streamed = sh("zip -q - a.tar", cwd=work)
            small = tar[:200_000]
            with open(os.path.join(work, "s.tar"), "wb") as fh:
                fh.write(small)
            sh("zopfli --i5 s.tar", cwd=work)
            with open(os.path.join(work, "s.tar.gz"), "rb") as fh:
                zopfli = fh.read()
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("a.tar", tar)
        for kind, name, archive in (("zip-pipe", "a.zip", streamed),
                                    ("zipfile", "a.zip", buf.getvalue()),
                                    ("zopfli", "a.tgz", zopfli)):
            with self.subTest(kind=kind):
                r = self.compare(["-d", name, "out"], {name: archive}, (SINGLE, DEFAULT))
                self.assertEqual(r.status, 0)


class BlockKinds(Differential):
    def test_stored_only_and_fixed_only_streams(self):
        rng = random.Random(2)
        stored = tar_of([("random.bin", rng.randbytes(18_000_000))])
        fixed = tar_of([("letters.txt", text(rng, 20_000_000))])
        for kind, tar, archive in (("stored", stored, gzip_of(stored, 0)),
                                   ("fixed", fixed, gzip_of(fixed, 6, zlib.Z_FIXED))):
            with self.subTest(kind=kind):
                self.assertGreater(len(archive), PARALLEL_FROM)
                self.every_mode("a.tgz", archive, (SINGLE, DEFAULT), tar=tar)


class Members(Differential):
    def test_members_across_chunk_edges(self):
        tar, _ = Corpus.tar()
        # A first member of about 5 MB, a large one ending inside a chunk,
        # a small one of whole windows, and a last one that reaches back
        # into the window the one before left (where the decoder reads the
        # last 32 KiB of it).
        cut = len(tar) // 5 // 512 * 512
        small = 32768 * 8
        first, second = tar[:cut], tar[cut:-20_000 - small]
        third, last = tar[-20_000 - small:-20_000], tar[-20_000:]
        whole = (gzip_of(first, 6) + gzip_of(second, 1) + gzip_of(third, 9)
                 + member_with_history(last, third[-32768:]))
        self.assertGreater(len(gzip_of(first, 6)), 4 << 20)
        self.assertGreater(len(whole) - len(gzip_of(first, 6)), PARALLEL_FROM)
        self.every_mode("a.tgz", whole, (SINGLE, DEFAULT), tar=tar)
        broken = bytearray(whole)
        broken[len(gzip_of(first, 6)) - 6] ^= 1  # the first member's stored CRC
        r = self.compare(["-l", "a.tgz"], {"a.tgz": bytes(broken)}, (SINGLE, DEFAULT))
        self.assertIn(b"crc32 error", r.stdout)


class Damage(Differential):
    def test_damaged_and_cut_streams_fail_at_the_same_point(self):
        tar, _ = Corpus.tar()
        good = gzip_of(tar, 6)
        rng = random.Random(3)
        cases = []
        for _ in range(10):
            bad = bytearray(good)
            at = rng.randrange(20, len(good) - 8)
            bad[at] ^= 1 << rng.randrange(8)
            cases.append(("flip %d" % at, bytes(bad)))
        for at in sorted(rng.randrange(PARALLEL_FROM + 100, len(good)) for _ in range(8)):
            cases.append(("cut %d" % at, good[:at]))
        cases.append(("cut in the trailer", good[:-3]))
        for what, archive in cases:
            for args in (["-d", "a.tgz", "out"], ["-l", "a.tgz"]):
                with self.subTest(case=what, args=args):
                    self.compare(args, {"a.tgz": archive}, (SINGLE, DEFAULT))


class Stops(Differential):
    def test_disk_full_at_many_points(self):
        tar, _ = Corpus.tar()
        tgz = gzip_of(tar, 6)
        for args, limit in ((["-y"], 0), (["-y"], len(tar) // 7), (["-y"], len(tar) // 2),
                            (["-y"], len(tar) * 9 // 10), (["-d", "a.tgz", "out"], len(tar) // 3)):
            args = args if len(args) > 1 else args + ["a.tgz"]
            with self.subTest(args=args, limit=limit):
                r = self.compare(args, {"a.tgz": tgz}, (SINGLE, DEFAULT), faults=True,
                                 env={"QB_FAIL_WRITE_AFTER": str(limit)})
                self.assertEqual(r.status, 2)


QEMU_I386 = bool(harness.RUNNER) and os.path.basename(harness.RUNNER[0]) == "qemu-i386"


@harness.not_on_windows("POSIX signals")
class Signals(unittest.TestCase):
    def test_signals_during_a_parallel_extraction(self):
        tar, members = Corpus.tar()
        data = dict(members)
        rng = random.Random(4)
        with tempfile.TemporaryDirectory(prefix="qb-par-") as work:
            with open(os.path.join(work, "a.tgz"), "wb") as fh:
                fh.write(gzip_of(tar, 1))
            for i in range(16):
                for name in os.listdir(work):
                    if name != "a.tgz":
                        os.unlink(os.path.join(work, name))
                # qemu-i386 keeps one descriptor table for all threads: back
                # from the break key's handler the main thread finds another
                # thread's thread-local data, so there every signal is
                # SIGTERM.
                sig = signal.SIGINT if i % 2 == 0 and not QEMU_I386 else signal.SIGTERM
                proc = subprocess.Popen(harness.command() + ["-y", "a.tgz"], cwd=work,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=harness.environment())
                time.sleep(rng.uniform(0.0, 0.15))
                proc.send_signal(sig)
                try:
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                with self.subTest(run=i, signal=sig):
                    if proc.returncode == 0:
                        self.assertTrue(out.endswith(b"OK   \n"), out[-200:])
                    elif sig == signal.SIGINT and proc.returncode == -sig:
                        # Only before the run has set its break handler (slow
                        # to come under an emulator), which any program's
                        # start has: then nothing at all was written.
                        self.assertEqual(out, b"")
                    elif sig == signal.SIGINT:
                        self.assertEqual(proc.returncode, 2)
                        self.assertRegex(out, rb"\nquellbox: error - aborted, file may be "
                                              rb"corrupt\.\nquellbox: found \d+ errors\n$")
                    else:
                        self.assertEqual(proc.returncode, -sig)
                    # No scratch names left; what was written is a prefix.
                    for name in os.listdir(work):
                        if name == "a.tgz":
                            continue
                        self.assertIn(name, data)
                        with open(os.path.join(work, name), "rb") as fh:
                            left = fh.read()
                        self.assertTrue(data[name].startswith(left), name)


if __name__ == "__main__":
    unittest.main()

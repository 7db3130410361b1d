"""Decompress-only runs and how output files and their directories are made."""

import io
import os
import random
import resource
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

import harness
from harness import abort_lines, need, run

ONLY = b" Decompression only:"


def sample(size, seed=7):
    """Text and noise mixed, so every producer makes all kinds of blocks."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\n", b"    ", b"quellbox"]
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.8:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(1, 40)))
        else:
            out += bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600)))
    return bytes(out[:size])


def gz(data):
    return subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def tail(result):
    """Standard output from the decompress-only line on."""
    at = result.stdout.find(ONLY)
    assert at >= 0, result.stdout
    return result.stdout[at:]


# Producers of single-member gzip files: name -> command making data.gz from data.
PRODUCERS = {
    "gzip": "gzip -9 -c data > data.gz",
    "gzip-1": "gzip -1 -c data > data.gz",
    "pigz": "pigz -c data > data.gz",
    "zopfli": "zopfli -c data > data.gz",
    "libdeflate-gzip": "libdeflate-gzip -12 -c data > data.gz",
    "igzip": "igzip -c data > data.gz",
    "7zz": "7zz a -tgzip -bso0 -bsp0 data.gz data",
}


class DecompressOnly(unittest.TestCase):
    def test_output_matches_gzip_for_every_producer(self):
        sizes = [0, 1, 2048, 70000, 300001]
        for producer, command in PRODUCERS.items():
            tool = command.split()[0]
            if not harness.have(tool):
                print("skipping producer %s: not installed" % producer)
                continue
            for size in sizes:
                with self.subTest(producer=producer, size=size):
                    work = tempfile.mkdtemp(prefix="qb-gz-")
                    try:
                        data = sample(size, seed=size)
                        with open(os.path.join(work, "data"), "wb") as fh:
                            fh.write(data)
                        harness.sh(command, cwd=work)
                        with open(os.path.join(work, "data.gz"), "rb") as fh:
                            packed = fh.read()
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
                    reference = gz_dc(packed)
                    self.assertEqual(reference, data)
                    r = run(["-d", "in.gz", "out"], inputs={"in.gz": packed})
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.files.get("out"), reference)
                    self.assertEqual(tail(r), ONLY + b" Extracting in.gz to out ")
                    self.assertEqual(r.stderr, b"")

    def test_upper_case_g_decompresses_too(self):
        data = sample(5000)
        r = run(["-G", "in.gz", "OUT.TXT"], inputs={"in.gz": gz(data)})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files.get("OUT.TXT"), data)

    def test_existing_output_file_is_overwritten_under_y(self):
        data = sample(40000)
        r = run(["-y", "-d", "in.gz", "out"], inputs={"in.gz": gz(data), "out": b"x" * 100000})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files["out"], data)
        self.assertEqual(tail(r), ONLY + b" Extracting in.gz to out "
                         b"\nquellbox: file out exists - overwrite\n Overwritig out ")

    @harness.not_on_windows("no /dev/full")
    def test_full_disk_stops_the_run(self):
        # The fault build's full disk, at a chosen byte, over a file that
        # exists (test_user_outputs.py writes into a real full device).
        data = sample(10000)
        r = run(["-y", "-d", "in.gz", "out"], inputs={"in.gz": gz(data), "out": b"old" * 5000},
                faults=True, env={"QB_FAIL_WRITE_AFTER": "3000"})
        self.assertEqual(r.status, 2)
        self.assertEqual(tail(r), ONLY + b" Extracting in.gz to out "
                         b"\nquellbox: file out exists - overwrite\n Overwritig out "
                         b"\nquellbox: error - can't write file, disk full?" + abort_lines(2))
        self.assertEqual(r.files["out"], data[:3000])


class CreatingFiles(unittest.TestCase):
    def test_missing_directories_are_made_one_prefix_at_a_time(self):
        data = sample(3000)
        r = run(["-d", "in.gz", "a/b/out"], inputs={"in.gz": gz(data), "a/keep": b"k"})
        self.assertEqual(r.status, 0)
        self.assertEqual(tail(r), ONLY + b" Extracting in.gz to a/b/out - missing directory!\n"
                         b" Auto-creating directories for a/b/out\n"
                         b" Creating directory: a \nquellbox: warning - duplicate directory name\nOK\n"
                         b" Creating directory: a/b OK\n"
                         b" Directories created, extracting a/b/out ")
        self.assertIsNone(r.files["a/b"])
        self.assertEqual(r.files["a/b/out"], data)

    def test_name_beginning_with_slash_fails_its_empty_first_prefix(self):
        data = sample(3000)
        base = tempfile.mkdtemp(prefix="qb-abs-")
        try:
            target = os.path.join(base, "new", "out")
            r = run(["-d", "in.gz", target], inputs={"in.gz": gz(data)})
            with open(target, "rb") as fh:
                made = fh.read()
        finally:
            shutil.rmtree(base, ignore_errors=True)
        t = target.encode()
        walk = b" Creating directory:  \nquellbox: error - unable to create directory\nOK\n"
        parts = base.encode().strip(b"/").split(b"/")
        for i in range(1, len(parts) + 1):
            walk += (b" Creating directory: /" + b"/".join(parts[:i]) +
                     b" \nquellbox: warning - duplicate directory name\nOK\n")
        walk += b" Creating directory: " + base.encode() + b"/new OK\n"
        self.assertEqual(tail(r), ONLY + b" Extracting in.gz to " + t + b" - missing directory!\n"
                         b" Auto-creating directories for " + t + b"\n" + walk +
                         b" Directories created, extracting " + t + b" ")
        # An error was counted, but a run that reaches its end reports no count.
        self.assertEqual(r.status, 0)
        self.assertEqual(made, data)

    def test_files_that_cannot_be_made_are_reported_and_decoding_goes_on(self):
        data = sample(5000)
        cases = [
            # A directory in the way counts as existing; overwriting it fails.
            ("dir", {"dir/inner": b"i"},
             b" Extracting in.gz to dir \nquellbox: file dir exists - overwrite\n Overwritig dir "
             b"\nquellbox: error - can't create file, skipping dir "),
            # A plain file where a directory should be.
            ("plain/x", {"plain": b"p"},
             b" Extracting in.gz to plain/x \nquellbox: error - can't create file, skipping plain/x "),
        ]
        for target, inputs, expected in cases:
            with self.subTest(target=target):
                r = run(["-y", "-d", "in.gz", target], inputs=dict(inputs, **{"in.gz": gz(data)}))
                self.assertEqual(r.status, 0)
                self.assertEqual(tail(r), ONLY + expected)
                for name, content in inputs.items():
                    self.assertEqual(r.files[name], content)

    def test_read_only_file_is_not_overwritten(self):
        data = sample(5000)
        work = tempfile.mkdtemp(prefix="qb-ro-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "in.gz"), "wb") as fh:
            fh.write(gz(data))
        with open(os.path.join(work, "ro"), "wb") as fh:
            fh.write(b"keep me")
        os.chmod(os.path.join(work, "ro"), 0o444)
        if os.geteuid() == 0 and not harness.WINDOWS:
            # The superuser writes any file: run the program as nobody.
            if not harness.have("setpriv"):
                self.skipTest("running as root without setpriv")
            os.chmod(work, 0o777)
            # The wrapper runs the runner too, so none goes before it.
            script = (b'#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups '
                      b'%s "$@"\n' % shlex.join(harness.command()).encode())
            with harness.wrapped_program(script):
                r = run(["-y", "-d", "in.gz", "ro"], workdir=work)
        else:
            r = run(["-y", "-d", "in.gz", "ro"], workdir=work)
        self.assertEqual(r.status, 0)
        self.assertEqual(tail(r), ONLY + b" Extracting in.gz to ro \nquellbox: file ro exists - overwrite"
                         b"\n Overwritig ro \nquellbox: error - can't create file, skipping ro ")
        self.assertEqual(r.files["ro"], b"keep me")

    @harness.not_on_windows("file modes and the umask")
    def test_new_file_gets_read_and_write_under_the_umask(self):
        r = run(["-d", "in.gz", "out"], inputs={"in.gz": gz(b"x")}, keep=True)
        try:
            mode = stat.S_IMODE(os.stat(os.path.join(r.workdir, "out")).st_mode)
        finally:
            shutil.rmtree(r.workdir, ignore_errors=True)
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(mode, 0o666 & ~umask)


PLAIN = b"Archive is in uncompressed TAR format\n"
DUPLICATE = b"\nquellbox: warning - duplicate directory name\n"


def plain_tar(names):
    """A tar file of one-byte files and no directory members, as most npm
    packages and many release tarballs are."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in names:
            info = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    return out.getvalue()


def walk_lines(path, prefixes):
    """The lines of making the missing directories of `path`: (prefix,
    exists already) for each prefix, in order."""
    out = [b"- missing directory!\n Auto-creating directories for %s\n" % path]
    for prefix, exists in prefixes:
        out.append(b" Creating directory: %s %sOK\n" % (prefix, DUPLICATE if exists else b""))
    out.append(b" Directories created, extracting %s " % path)
    return b"".join(out)


def extracted(name, prefixes=None):
    """A member's whole line: without `prefixes` its directory was there."""
    walk = walk_lines(name, prefixes) if prefixes is not None else b""
    return b" Extracting %s %sOK   \n" % (name, walk)


class MissingDirectoriesOfMembers(unittest.TestCase):
    """Every prefix of a member's path is reported, those that exist already
    with the duplicate warning, however the directories are found."""

    def test_every_prefix_prints_its_line(self):
        cases = [
            ("two subdirectories", [b"package/lib/a.js", b"package/dist/b.js"], {},
             extracted(b"package/lib/a.js", [(b"package", False), (b"package/lib", False)]) +
             extracted(b"package/dist/b.js", [(b"package", True), (b"package/dist", False)])),
            ("three subdirectories",
             [b"pkg/lib/a.js", b"pkg/dist/b.js", b"pkg/test/unit/c.js", b"pkg/test/unit/d.js",
              b"pkg/test/e.js"], {},
             extracted(b"pkg/lib/a.js", [(b"pkg", False), (b"pkg/lib", False)]) +
             extracted(b"pkg/dist/b.js", [(b"pkg", True), (b"pkg/dist", False)]) +
             extracted(b"pkg/test/unit/c.js",
                       [(b"pkg", True), (b"pkg/test", False), (b"pkg/test/unit", False)]) +
             extracted(b"pkg/test/unit/d.js") + extracted(b"pkg/test/e.js")),
            ("./ prefixes", [b"./dir/f.txt", b"./dir/sub/g.txt", b"./h.txt"], {},
             extracted(b"./dir/f.txt", [(b".", True), (b"./dir", False)]) +
             extracted(b"./dir/sub/g.txt", [(b".", True), (b"./dir", True), (b"./dir/sub", False)]) +
             extracted(b"./h.txt")),
            ("made before the run", [b"mine/new/deeper/f.txt"], {"mine/keep": b"k"},
             extracted(b"mine/new/deeper/f.txt",
                       [(b"mine", True), (b"mine/new", False), (b"mine/new/deeper", False)])),
            # A file where a directory should be stops the first attempt:
            # the member is not made, and no directory is.
            ("a prefix that is a file", [b"d/plain/x/f.txt"], {"d/plain": b"p"},
             b" Extracting d/plain/x/f.txt \nquellbox: error - can't create file, "
             b"skipping d/plain/x/f.txt OK   \n"),
        ]
        for what, names, inputs, lines in cases:
            with self.subTest(what):
                r = run(["a.tar"], inputs=dict(inputs, **{"a.tar": plain_tar(names)}))
                self.assertEqual(r.status, 0)
                self.assertEqual(r.stdout, harness.BANNER + PLAIN + lines)
                for name, content in inputs.items():
                    self.assertEqual(r.files[name], content)

    def test_deep_tree_prints_every_prefix_of_every_member(self):
        # 100 members one directory each below a path 1,400 levels deep:
        # each member's walk prints 1,400 lines for the directories that
        # exist. The system time is reported, not asserted: it grows with
        # the lines printed only when no prefix is looked up from the start
        # of the path again.
        depth, members = (1400, 100) if not harness.RUNNER else (60, 20)
        top = b"d/" * depth
        names = [top + b"m%d/f" % i for i in range(members)]
        # The harness walks the tree that the run made, and removes it, one
        # call deeper for each level.
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(max(limit, 4 * depth))
        try:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = run(["-y", "a.tar"], inputs={"a.tar": plain_tar(names)}, timeout=300)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        finally:
            sys.setrecursionlimit(limit)
        sys.stderr.write("\n%d members under %d levels: %.2f s system, %.2f s user, %d bytes "
                         "of output\n" % (members, depth, after.ru_stime - before.ru_stime,
                                          after.ru_utime - before.ru_utime, len(r.stdout)))
        self.assertEqual(r.status, 0)
        # The whole output, compared member by member: it is some 200 MB.
        output = memoryview(r.stdout)
        at = len(harness.BANNER + PLAIN)
        self.assertEqual(output[:at], harness.BANNER + PLAIN)
        existing = [(b"d/" * level + b"d", False) for level in range(depth)]
        for i, name in enumerate(names):
            lines = extracted(name, existing + [(top + b"m%d" % i, False)])
            self.assertTrue(output[at:at + len(lines)] == lines,
                            "member %d: %r" % (i, bytes(output[at:at + 300])))
            at += len(lines)
            existing = [(prefix, True) for prefix, _ in existing]
        self.assertEqual(at, len(output))
        for name in names:
            self.assertEqual(r.files[name.decode()], b"x")


def gz_dc(packed):
    return subprocess.run(["gzip", "-dc"], input=packed, stdout=subprocess.PIPE,
                          check=True).stdout


if __name__ == "__main__":
    unittest.main()

"""Headers that old, foreign or careless tar programs write, built byte by
byte at test time: links, devices, FIFOs and directories whose size field is
not zero, checksums summed as signed bytes, Solaris extended headers,
several pax headers before one member, sparse files of a huge real size, a
damaged header with a base-256 size, and C1 controls in names. What
quellbox makes of each is compared with what Python's tarfile, GNU tar or
bsdtar make of the same archive."""

import gzip
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
from fixtures import END, GNU_MAGIC, POSIX_MAGIC, WINTER, checksum, pad
from fixtures import pax_record as record
from fixtures import ustar_header as header
from harness import LISTING_FOOTER, LISTING_HEADER, need, run, sh

DATE = b"16-02 1997 16:00"


def member(name, data, **kw):
    return header(name, size=len(data), **kw) + pad(data)


def pax(records, typeflag=b"x", name=b"./PaxHeaders/x"):
    return header(name, typeflag, size=len(records)) + pad(records)


def made(result, *archives):
    """The files and directories a run made, without its inputs."""
    return {k: v for k, v in result.files.items() if k not in archives}


def both_ways(tar_bytes, name="a.tar"):
    """The archive plain and gzipped, with a name for each."""
    return ((name, tar_bytes), (name.replace(".tar", ".tgz"), gzip.compress(tar_bytes, mtime=0)))


def tarfile_names(tar_bytes):
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tf:
        return [m.name for m in tf.getmembers()]


def tool_extract(tool, archive_path, into):
    os.makedirs(into)
    subprocess.run([tool, "-xf", archive_path], cwd=into, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


AFTER = bytes(range(256)) * 6  # three blocks: a member swallowed whole shows


class HeaderOnlyKinds(unittest.TestCase):
    """Links, devices, FIFOs and directories have no data in the archive,
    whatever their size field says; every peer reads it so."""

    KINDS = [
        (b"1", b"hard", b"", "a hard link to a file not in the archive stays empty"),
        (b"2", b"soft", b"", "a symbolic link is an empty file"),
        (b"3", b"chardev", b"", "a device is an empty file"),
        (b"4", b"blockdev", b"", "a device is an empty file"),
        (b"5", b"dir", None, "a directory"),
        (b"6", b"fifo", b"", "a FIFO is an empty file"),
    ]

    def test_sizes_of_header_only_kinds_are_no_data(self):
        for typeflag, name, contents, what in self.KINDS:
            tar_bytes = (header(name, typeflag, size=600, linkname=b"nowhere" if typeflag in b"12" else b"",
                                fields=((329, b"0000001\0"), (337, b"0000002\0")))
                         + member(b"after.txt", AFTER) + END)
            self.assertEqual(tarfile_names(tar_bytes), [name.decode(), "after.txt"])
            for archive, packed in both_ways(tar_bytes):
                with self.subTest(typeflag=typeflag, archive=archive, what=what):
                    r = run([archive], inputs={archive: packed})
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertNotIn(b"quellbox:", r.stdout)
                    self.assertEqual(made(r, archive), {name.decode(): contents, "after.txt": AFTER})
                    r = run(["-l", archive], inputs={archive: packed})
                    self.assertEqual(r.status, 0)
                    line = (b" <DIR>  16-02-1997 16:00 %s\n" % name if contents is None
                            else b"0\t%s %s \n" % (DATE, name))
                    self.assertTrue(r.body().endswith(LISTING_HEADER + line + b"%d\t%s after.txt \n"
                                                      % (len(AFTER), DATE) + LISTING_FOOTER), r.body())

    def test_what_carries_data_keeps_it(self):
        # A hard link in a pax archive, and a GNU dump directory ('D').
        self.check_hard_link_copies_its_target_and_in_a_pax_archive_keeps_its_own_data()
        self.check_gnu_incremental_directories_keep_their_data()

    def check_hard_link_copies_its_target_and_in_a_pax_archive_keeps_its_own_data(self):
        target = member(b"target", b"TARGET\n")
        link = header(b"lnk", b"1", size=5, linkname=b"target")
        cases = [
            # No data for a hard link outside pax archives (GNU tar, bsdtar,
            # tarfile): the link is a copy of its target.
            ("ustar", target + link + member(b"after.txt", AFTER) + END, b"TARGET\n"),
            # A pax archive's hard link may carry data, and bsdtar takes it.
            ("pax", target + pax(record(b"mtime", b"%d" % WINTER)) + link + pad(b"DATA!")
             + member(b"after.txt", AFTER) + END, b"DATA!"),
            ("pax size record", target + pax(record(b"size", b"5"))
             + header(b"lnk", b"1", linkname=b"target") + pad(b"DATA!") + member(b"after.txt", AFTER) + END,
             b"DATA!"),
        ]
        for what, tar_bytes, link_contents in cases:
            if harness.have("bsdtar") and what != "ustar":
                workdir = tempfile.mkdtemp(prefix="qb-bsdtar-")
                try:
                    path = os.path.join(workdir, "a.tar")
                    with open(path, "wb") as fh:
                        fh.write(tar_bytes)
                    tool_extract("bsdtar", path, os.path.join(workdir, "out"))
                    with open(os.path.join(workdir, "out", "lnk"), "rb") as fh:
                        self.assertEqual(fh.read(), link_contents)
                finally:
                    shutil.rmtree(workdir, ignore_errors=True)
            for archive, packed in both_ways(tar_bytes):
                with self.subTest(what=what, archive=archive):
                    r = run([archive], inputs={archive: packed})
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertEqual(made(r, archive), {"target": b"TARGET\n", "lnk": link_contents,
                                                        "after.txt": AFTER})

    def check_gnu_incremental_directories_keep_their_data(self):
        # The 'D' members of an incremental dump list their directory's
        # entries in their data.
        if not harness.have("tar"):
            return
        root = tempfile.mkdtemp(prefix="qb-incr-")
        try:
            tree = {"top/a.txt": b"a" * 700, "top/sub/b.txt": b"b" * 10, "top/sub/deeper/c": AFTER}
            for path, data in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "wb") as fh:
                    fh.write(data)
            tar_bytes = sh("tar --format=gnu -g snapshot -cf - top", cwd=root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        dumps = [tar_bytes[at + 156:at + 157] for at in range(0, len(tar_bytes), 512)].count(b"D")
        self.assertEqual(dumps, 3)
        for archive, packed in both_ways(tar_bytes):
            with self.subTest(archive=archive):
                r = run([archive], inputs={archive: packed})
                self.assertEqual(r.status, 0, r.stdout)
                self.assertNotIn(b"quellbox:", r.stdout)
                self.assertEqual(made(r, archive), dict(tree, **{"top": None, "top/sub": None,
                                                                 "top/sub/deeper": None}))


class SignedChecksums(unittest.TestCase):
    """Old tar programs summed the header as signed bytes; every peer takes
    such a header."""

    MEMBERS = [(b"caf\xe9.txt", b"first\n"), (b"na\xefve.txt", b"second\n")]
    FORMS = {"six digits with leading blanks": b"%6o\0 ", "six digits with leading zeros": b"%06o\0 "}

    def test_headers_summed_over_signed_bytes_are_sound(self):
        for form_name, form in self.FORMS.items():
            tar_bytes = b"".join(header(name, size=len(data), magic=b"\0" * 8, form=form, signed=True)
                                 + pad(data) for name, data in self.MEMBERS) + END
            self.assertEqual(len(tarfile_names(tar_bytes)), 2)
            for archive, packed in both_ways(tar_bytes):
                for options in ([], ["-y"]):
                    with self.subTest(form=form_name, archive=archive, options=options):
                        r = run(options + [archive], inputs={archive: packed})
                        self.assertEqual(r.status, 0, r.stdout)
                        self.assertNotIn(b"quellbox:", r.stdout)
                        self.assertEqual(made(r, archive), {harness.disk_name(name): data
                                                            for name, data in self.MEMBERS})


class PaxHeaderForms(unittest.TestCase):
    def test_solaris_extended_header_names_the_member(self):
        tar_bytes = (pax(record(b"path", b"solaris/named.txt") + record(b"mtime", b"%d" % WINTER),
                         typeflag=b"X", name=b"tmp/PaxHeaders.378/misc/regtype-sol")
                     + member(b"by-header.txt", b"solaris data\n") + END)
        self.assertEqual(tarfile_names(tar_bytes), ["solaris/named.txt"])
        for archive, packed in both_ways(tar_bytes):
            with self.subTest(archive=archive):
                r = run([archive], inputs={archive: packed})
                self.assertEqual(r.status, 0, r.stdout)
                self.assertEqual(made(r, archive), {"solaris": None, "solaris/named.txt": b"solaris data\n"})
                r = run(["-l", archive], inputs={archive: packed})
                self.assertTrue(r.body().endswith(LISTING_HEADER + b"13\t%s solaris/named.txt \n" % DATE
                                                  + LISTING_FOOTER), r.body())

    @need("tar", "bsdtar")
    def test_the_last_of_several_pax_headers_holds_for_the_member(self):
        cases = [
            # The last header gives no path: the header's own name holds.
            ("no path in the last", pax(record(b"path", b"PAX1/PAX1/long-path-name"))
             + pax(record(b"path", b"PAX2/PAX2/long-path-name") + record(b"linkpath", b"PAX2/link"))
             + pax(record(b"mtime", b"%d" % WINTER)) + member(b"bar", b"bar data\n"), "bar"),
            # An earlier header's size is not kept: the data is the header's 9 bytes.
            ("size only in the first", pax(record(b"size", b"3")) + pax(record(b"mtime", b"%d" % WINTER))
             + member(b"bar", b"bar data\n"), "bar"),
            ("path in the last", pax(record(b"path", b"PAX1/name")) + pax(record(b"path", b"last.txt"))
             + member(b"bar", b"bar data\n"), "last.txt"),
        ]
        for what, body, name in cases:
            tar_bytes = body + member(b"after.txt", AFTER) + END
            path = os.path.join(tempfile.mkdtemp(prefix="qb-multi-"), "a.tar")
            try:
                with open(path, "wb") as fh:
                    fh.write(tar_bytes)
                for tool in ("tar", "bsdtar"):
                    listed = subprocess.run([tool, "-tf", path], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
                    self.assertEqual(listed.stdout, b"%s\nafter.txt\n" % name.encode(), (tool, listed.stderr))
            finally:
                shutil.rmtree(os.path.dirname(path), ignore_errors=True)
            for archive, packed in both_ways(tar_bytes):
                with self.subTest(what=what, archive=archive):
                    r = run([archive], inputs={archive: packed})
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertEqual(made(r, archive), {name: b"bar data\n", "after.txt": AFTER})


class DamagedHeaders(unittest.TestCase):
    def test_passed_over_block_sets_no_base256_size(self):
        damaged = bytearray(header(b"damaged", size=0))
        damaged[124:136] = b"\x80" + b"\0" * 9 + b"\x03\x00"  # 768 in base 256
        damaged[148] ^= 1  # and a checksum that no longer matches
        # A sound header whose size field holds no digits keeps the size of
        # the last one that had them.
        digitless = header(b"b.txt", fields=((124, b"\0" * 12),))
        tar_bytes = member(b"a.txt", b"abc") + bytes(damaged) + digitless + pad(b"xyz") + END
        for archive, packed in both_ways(tar_bytes):
            with self.subTest(archive=archive):
                r = run(["-y", archive], inputs={archive: packed})
                self.assertEqual(r.status, 0, r.stdout)
                self.assertEqual(made(r, archive), {"a.txt": b"abc", "b.txt": b"xyz"})


class ControlCharactersInCreatedNames(unittest.TestCase):
    def test_c1_controls_in_utf8_become_one_underscore(self):
        cases = [
            (b"csi\xc2\x9b2J.txt", b"csi_2J.txt"),
            # One character, one place: the name keeps its eighth.
            (b"abcdefg\xc2\x9bhij.txt", b"abcdefg_.txt"),
            (b"nel\xc2\x85/x\xc2\x80\xc2\x9f", b"nel_/x__"),
            # A single byte 0x80 to 0x9F is a letter in the DOS code pages.
            (b"cp\x9b\x80.txt", b"cp\x9b\x80.txt"),
        ]
        tar_bytes = b"".join(member(name, b"%d" % i) for i, (name, _) in enumerate(cases)) + END
        r = run(["a.tar"], inputs={"a.tar": tar_bytes})
        self.assertEqual(r.status, 0, r.stdout)
        files = {k: v for k, v in made(r, "a.tar").items() if v is not None}
        self.assertEqual(files, {harness.disk_name(dos): b"%d" % i for i, (_, dos) in enumerate(cases)})
        r = run(["-l", "a.tar"], inputs={"a.tar": tar_bytes})
        self.assertIn(b"[abcdefg_.txt]\n", r.body())
        self.assertIn(b"[csi_2J.txt]\n", r.body())


def data_extents(path):
    """(start, end) of each data region of the file, as the system keeps it."""
    extents = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            end = os.lseek(fd, start, os.SEEK_HOLE)
            extents.append((start, end))
            pos = end
    finally:
        os.close(fd)
    return extents


def assert_same_sparse_file(test, got, want):
    """The two files hold the same bytes: their sizes agree, and so do the
    bytes of every region that either keeps as data (the rest reads as zero
    bytes in both)."""
    test.assertEqual(os.path.getsize(got), os.path.getsize(want))
    with open(got, "rb") as a, open(want, "rb") as b:
        for start, end in sorted(set(data_extents(got) + data_extents(want))):
            for at in range(start, end, 1 << 20):
                n = min(1 << 20, end - at)
                a.seek(at)
                b.seek(at)
                test.assertTrue(a.read(n) == b.read(n), "%s differs from %s near %d" % (got, want, at))


def disk_use(path):
    return os.stat(path).st_blocks * 512


def run_without_snapshot(args, workdir):
    """Runs quellbox in `workdir` and gives its status and standard output;
    the files it makes are not read in (harness.run reads every one)."""
    timeout = 180 if harness.RUNNER else 60
    proc = subprocess.run(harness.command() + args, cwd=workdir, env=harness.environment(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, harness.from_text_mode(proc.stdout)


@need("tar")
class HugeSparseFiles(unittest.TestCase):
    """Sparse files of a huge real size take on disk what their data takes,
    as they do under GNU tar, and read back as GNU tar extracts them."""

    SIZE = (2 << 30) + 12345  # past 2 GiB, ending in a hole

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qb-huge-")
        with open(os.path.join(cls.root, "huge.img"), "wb") as fh:
            fh.truncate(cls.SIZE)
            for i in range(5):
                fh.seek(i * (500 << 20) + 4096 * i + 7)
                fh.write(b"piece %d " % i * 300)
        os.utime(os.path.join(cls.root, "huge.img"), (WINTER, WINTER))
        with open(os.path.join(cls.root, "after.txt"), "wb") as fh:
            fh.write(AFTER)
        os.utime(os.path.join(cls.root, "after.txt"), (WINTER, WINTER))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def extract_and_compare(self, tar_bytes, names):
        work = tempfile.mkdtemp(prefix="qb-huge-run-")
        try:
            path = os.path.join(work, "a.tar")
            with open(path, "wb") as fh:
                fh.write(tar_bytes)
            tool_extract("tar", path, os.path.join(work, "gnu"))
            for archive, packed in both_ways(tar_bytes):
                with self.subTest(archive=archive):
                    mine = os.path.join(work, "mine-" + archive)
                    os.makedirs(mine)
                    with open(os.path.join(mine, archive), "wb") as fh:
                        fh.write(packed)
                    status, stdout = run_without_snapshot([archive], mine)
                    self.assertEqual(status, 0, stdout)
                    self.assertNotIn(b"quellbox:", stdout)
                    for name, data_bytes in names.items():
                        got = os.path.join(mine, name)
                        want = os.path.join(work, "gnu", name)
                        self.assertLess(disk_use(got), data_bytes + (1 << 20), name)
                        assert_same_sparse_file(self, got, want)
                    shutil.rmtree(mine)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_gnu_tar_sparse_archives_of_a_file_past_two_gib(self):
        for options in ("--format=gnu", "--format=posix --sparse-version=0.0",
                        "--format=posix --sparse-version=0.1", "--format=posix --sparse-version=1.0"):
            with self.subTest(options=options):
                tar_bytes = sh("tar %s -S -cf - huge.img after.txt" % options, cwd=self.root)
                self.assertLess(len(tar_bytes), 1 << 20)
                self.extract_and_compare(tar_bytes, {"huge.img": 5 * 2400, "after.txt": len(AFTER)})
                r = run(["-l", "h.tar"], inputs={"h.tar": tar_bytes})
                self.assertTrue(r.body().endswith(LISTING_HEADER + b"%d\t%s huge.img \n" % (self.SIZE, DATE)
                                                  + b"%d\t%s after.txt \n" % (len(AFTER), DATE)
                                                  + LISTING_FOOTER), r.body())

    def test_tiny_archive_of_a_sixty_gigabyte_file(self):
        # An old GNU sparse header: one segment of 5 bytes near the end, and
        # the empty last one that marks the real size, as GNU tar writes it.
        real = 60000000000
        block = bytearray(header(b"big.img", b"S", size=5, magic=GNU_MAGIC))
        for i, (offset, length) in enumerate([(real - 10, 5), (real, 0)]):
            block[386 + 24 * i:398 + 24 * i] = b"%011o\0" % offset
            block[398 + 24 * i:410 + 24 * i] = b"%011o\0" % length
        block[483:495] = b"%011o\0" % real
        tar_bytes = checksum(block) + pad(b"tail!") + END
        self.assertLess(len(gzip.compress(tar_bytes)), 200)
        self.extract_and_compare(tar_bytes, {"big.img": 5})
        r = run(["-l", "b.tgz"], inputs={"b.tgz": gzip.compress(tar_bytes, mtime=0)})
        self.assertIn(b"\n%d\t%s big.img \n" % (real, DATE), r.body())


if __name__ == "__main__":
    unittest.main()

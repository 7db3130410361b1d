"""Tar archives end to end: extraction and listing of archives written by the
real tar programs, DOS names, member times, the filespec, damaged headers and
the odd members (links, long names, pax headers, traversal names)."""

import gzip
import io
import os
import random
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from fixtures import tar_of
from harness import LISTING_FOOTER, LISTING_HEADER, abort_lines, need, run, sh

WINTER = 856137600  # 1997-02-17 00:00:00 UTC
SUMMER = 868000000  # 1997-07-04 07:06:40 UTC

# The local time each stored time shows as, TZ unset and TZ=CET-1.
LOCAL = {
    None: {WINTER: (1997, 2, 16, 16, 0, 0), SUMMER: (1997, 7, 4, 0, 6, 40)},
    "CET-1": {WINTER: (1997, 2, 16, 17, 0, 0), SUMMER: (1997, 7, 4, 0, 6, 40)},
}

DIR = None
# Member (without a directory's trailing "/"), its DOS name, size or DIR, mtime.
TREE = [
    ("src", "src", DIR, WINTER),
    ("src/main.c", "src/main.c", 1234, WINTER),
    ("src/util.h", "src/util.h", 511, SUMMER),
    ("src/empty.c", "src/empty.c", 0, WINTER),
    ("docs", "docs", DIR, WINTER),
    ("docs/verylongname.html", "docs/verylong.htm", 5000, SUMMER),
    ("docs/read.me", "docs/read.me", 512, WINTER),
    ("linux-2.0.29", "linux-2.0", DIR, WINTER),
    ("linux-2.0.29/Makefile", "linux-2.0/Makefile", 2049, WINTER),
    ("c++", "c__", DIR, WINTER),
    ("c++/a=b,c.txt", "c__/a_b_c.txt", 3, WINTER),
    ("archive.tar.gz", "archive.tar", 513, WINTER),
    (".profile", "profile", 10, SUMMER),
    ("data.bin", "data.bin", 100000, WINTER),
    ("exact.blk", "exact.blk", 6144, SUMMER),
]
DOS = {name: dos for name, dos, _, _ in TREE}
TIMES = {name: mtime for name, _, _, mtime in TREE}


def content(name, size):
    rnd = random.Random(name)
    if name.endswith(".bin"):
        return bytes(rnd.getrandbits(8) for _ in range(size))
    text = ("%s line %d\n" % (name, rnd.randrange(1000))).encode() * (size // 10 + 1)
    return text[:size]


def make_tree(root):
    for name, _, size, mtime in TREE:
        path = os.path.join(root, name)
        if size is DIR:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as fh:
                fh.write(content(name, size))
    # Directories last, after their files changed them.
    for name, _, size, mtime in reversed(TREE):
        os.utime(os.path.join(root, name), (mtime, mtime))


def names_in_order():
    return [name for name, _, _, _ in TREE]


def gnu_tar(fmt):
    return lambda root: sh("tar --format=%s --no-recursion -cf - %s"
                           % (fmt, " ".join("'%s'" % n for n in names_in_order())), cwd=root)


def bsd_tar(fmt):
    return lambda root: sh("bsdtar --format %s -n -cf - %s"
                           % (fmt, " ".join("'%s'" % n for n in names_in_order())), cwd=root)


def busybox_tar(root):
    return sh("busybox tar --no-recursion -cf - %s"
              % " ".join("'%s'" % n for n in names_in_order()), cwd=root)


def python_tar(fmt):
    def make(root):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=fmt) as tf:
            for name in names_in_order():
                tf.add(os.path.join(root, name), arcname=name, recursive=False)
        return out.getvalue()
    return make


PRODUCERS = {
    "gnu tar ustar": (("tar",), gnu_tar("ustar")),
    "gnu tar gnu": (("tar",), gnu_tar("gnu")),
    "gnu tar v7": (("tar",), gnu_tar("v7")),
    "bsdtar ustar": (("bsdtar",), bsd_tar("ustar")),
    "bsdtar gnutar": (("bsdtar",), bsd_tar("gnutar")),
    "busybox tar": (("busybox",), busybox_tar),
    "python ustar": ((), python_tar(tarfile.USTAR_FORMAT)),
    "python gnu": ((), python_tar(tarfile.GNU_FORMAT)),
}


def pipe(command):
    return lambda data: subprocess.run(command, shell=True, input=data, check=True,
                                       stdout=subprocess.PIPE).stdout


def through_file(command, data):
    with tempfile.NamedTemporaryFile(suffix=".tar") as fh:
        fh.write(data)
        fh.flush()
        return sh("%s %s" % (command, fh.name))


COMPRESSORS = {
    "gzip -6": (("gzip",), pipe("gzip -n -6 -c")),
    "gzip -1": (("gzip",), pipe("gzip -n -1 -c")),
    "gzip -9": (("gzip",), pipe("gzip -n -9 -c")),
    "pigz": (("pigz",), pipe("pigz -c")),
    "pigz -11": (("pigz",), pipe("pigz -11 -c")),
    "libdeflate-gzip -12": (("libdeflate-gzip",), pipe("libdeflate-gzip -12 -c")),
    "igzip": (("igzip",), pipe("igzip -c")),
    "zopfli": (("zopfli",), lambda data: through_file("zopfli -c --i5", data)),
    "7zz": (("7zz",), pipe("7zz a -tgzip -si -so dummy")),
    "python gzip": ((), lambda data: gzip.compress(data, mtime=0)),
}


def missing(tools):
    return [t for t in tools if not harness.have(t)]


def members_of(tar_bytes):
    """(raw member name, is directory, size) in archive order, as a peer reads it."""
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tf:
        return [(m.name, m.isdir(), m.size) for m in tf.getmembers()]


def stamp(fields, tz):
    """The moment the local date and time fields name under TZ (None: unset)."""
    saved = os.environ.get("TZ")
    try:
        if tz is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = tz
        time.tzset()
        return int(time.mktime(fields + (0, 0, -1)))
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


def expected_extraction(tar_bytes, archive, tz=None):
    """Output lines and files of extracting the whole tree."""
    lines = b""
    files = {}
    for name, is_dir, size in members_of(tar_bytes):
        if is_dir:
            lines += b" Creating directory: %s OK   \n" % DOS[name].encode()
            files[DOS[name]] = None
        else:
            lines += b" Extracting %s " % name.encode()
            if DOS[name] != name:
                lines += b"to %s " % DOS[name].encode()
            lines += b"OK   \n"
            files[DOS[name]] = content(name, size)
    return lines, files


def listing_line(name, is_dir, size, tz=None, dos=None):
    y, mo, d, h, mi, _ = LOCAL[tz][TIMES[name]]
    if is_dir:
        return b" <DIR>  %02d-%02d-%04d %02d:%02d %s\n" % (d, mo, y, h, mi, name.encode())
    line = b"%d\t%02d-%02d %04d %02d:%02d %s " % (size, d, mo, y, h, mi, name.encode())
    dos = DOS[name] if dos is None else dos
    if dos != name:
        line += b"[%s]" % dos.encode()
    return line + b"\n"


class Producers(unittest.TestCase):
    """Every producer's archive, plain and compressed: the same files."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qb-tree-")
        make_tree(cls.root)
        cls.archives = {}
        for label, (tools, make) in PRODUCERS.items():
            if not missing(tools):
                cls.archives[label] = make(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def check_extract(self, tar_bytes, packed, name, tz=None):
        r = run([name], inputs={name: packed}, tz=tz)
        lines, files = expected_extraction(tar_bytes, name)
        self.assertEqual(r.status, 0, r.stdout)
        self.assertTrue(r.body().endswith(lines), r.body())
        self.assertNotIn(b"quellbox:", r.body())
        files[name] = packed
        self.assertEqual(r.files, files)

    def check_list(self, tar_bytes, packed, name, tz=None):
        r = run(["-l", name], inputs={name: packed}, tz=tz)
        members = members_of(tar_bytes)
        lines = b"".join(listing_line(n, d, s, tz) for n, d, s in members)
        self.assertEqual(r.status, 0, r.stdout)
        self.assertTrue(r.body().endswith(LISTING_HEADER + lines + LISTING_FOOTER), r.body())
        self.assertEqual(r.stderr, b" Searching ...\r" * len(members))
        self.assertEqual(r.files, {name: packed})

    def test_every_producer_plain_and_gzipped(self):
        for label, tar_bytes in self.archives.items():
            for cname in ("plain", "gzip -6"):
                packed = tar_bytes if cname == "plain" else COMPRESSORS[cname][1](tar_bytes)
                name = "a.tar" if cname == "plain" else "a.tgz"
                with self.subTest(producer=label, compressor=cname):
                    self.check_extract(tar_bytes, packed, name)
                    self.check_list(tar_bytes, packed, name)

    def test_every_compressor(self):
        tar_bytes = python_tar(tarfile.USTAR_FORMAT)(self.root)
        for cname, (tools, compress) in COMPRESSORS.items():
            if missing(tools):
                continue
            with self.subTest(compressor=cname):
                packed = compress(tar_bytes)
                self.assertEqual(gzip.decompress(packed), tar_bytes)
                self.check_extract(tar_bytes, packed, "b.tgz")

    @need("zip")
    def test_tar_stored_in_a_zip_file(self):
        tar_bytes = python_tar(tarfile.GNU_FORMAT)(self.root)
        work = tempfile.mkdtemp(prefix="qb-zip-")
        try:
            with open(os.path.join(work, "a.tar"), "wb") as fh:
                fh.write(tar_bytes)
            for label, command in (("file", "zip -q -9 a.zip a.tar"),
                                   ("stream", "zip -q - a.tar < /dev/null > a.zip")):
                with self.subTest(zip=label):
                    sh("rm -f a.zip; " + command, cwd=work)
                    with open(os.path.join(work, "a.zip"), "rb") as fh:
                        packed = fh.read()
                    self.check_extract(tar_bytes, packed, "a.zip")
                    self.check_list(tar_bytes, packed, "a.zip")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_listing_and_stamps_follow_tz(self):
        tar_bytes = self.archives.get("gnu tar ustar") or python_tar(tarfile.USTAR_FORMAT)(self.root)
        packed = gzip.compress(tar_bytes, mtime=0)
        for tz in (None, "CET-1"):
            with self.subTest(tz=tz):
                self.check_list(tar_bytes, packed, "t.tgz", tz=tz)
                r = run(["t.tgz"], inputs={"t.tgz": packed}, tz=tz, keep=True)
                try:
                    for name, dos, size, mtime in TREE:
                        if size is DIR:
                            continue
                        st = os.stat(os.path.join(r.workdir, dos))
                        self.assertEqual(int(st.st_mtime), stamp(LOCAL[tz][mtime], tz), name)
                finally:
                    shutil.rmtree(r.workdir, ignore_errors=True)


def reg(name, data, mtime=WINTER, type=tarfile.REGTYPE, linkname=""):
    """A member for tar_of: data only where the type is a regular file."""
    info = tarfile.TarInfo(name)
    info.mtime = mtime
    info.type = type
    info.linkname = linkname
    info.size = len(data) if type == tarfile.REGTYPE else 0
    return info, data if info.size else None


class Times(unittest.TestCase):
    SWITCH_DAYS = [  # mtime (UTC), local fields with TZ unset
        (891763200, (1998, 4, 5, 0, 0, 0)),
        (891766800, (1998, 4, 5, 1, 0, 0)),
        (891770400, (1998, 4, 5, 3, 0, 0)),
        (909302400, (1998, 10, 25, 1, 0, 0)),
        (909306000, (1998, 10, 25, 2, 0, 0)),
        (909309600, (1998, 10, 25, 2, 0, 0)),
        (315561600, (1980, 1, 1, 0, 0, 0)),
        (0, (1980, 1, 1, 0, 0, 0)),          # before 1980
        (100000000, (1980, 1, 1, 0, 0, 0)),  # 1973
        (868000001, (1997, 7, 4, 0, 6, 40)),  # an odd second packs halved
    ]

    def test_switch_days_and_times_before_1980(self):
        entries = [reg("t%d" % i, b"x", mtime=m) for i, (m, _) in enumerate(self.SWITCH_DAYS)]
        packed = gzip.compress(tar_of(entries), mtime=0)
        r = run(["-l", "t.tgz"], inputs={"t.tgz": packed})
        lines = b"".join(b"1\t%02d-%02d %04d %02d:%02d t%d \n" % (f[2], f[1], f[0], f[3], f[4], i)
                         for i, (_, f) in enumerate(self.SWITCH_DAYS))
        self.assertTrue(r.body().endswith(LISTING_HEADER + lines + LISTING_FOOTER), r.body())
        r = run(["t.tgz"], inputs={"t.tgz": packed}, keep=True)
        try:
            for i, (_, fields) in enumerate(self.SWITCH_DAYS):
                st = os.stat(os.path.join(r.workdir, "t%d" % i))
                self.assertEqual(int(st.st_mtime), stamp(fields, None), i)
        finally:
            shutil.rmtree(r.workdir, ignore_errors=True)

    def test_summer_hour_with_a_daylight_zone(self):
        packed = gzip.compress(tar_of([reg("s", b"x", mtime=SUMMER)]), mtime=0)
        r = run(["-l", "s.tgz"], inputs={"s.tgz": packed}, tz="CET-1CES")
        self.assertIn(b"\n1\t04-07 1997 01:06 s \n", r.body())


class Filespec(unittest.TestCase):
    def setUp(self):
        self.tar = tar_of([
            reg("src/", b"", type=tarfile.DIRTYPE),
            reg("src/main.c", b"int main;\n"),
            reg("src/notes.txt", b"notes\n"),
            reg("README.C", b"readme\n"),
            reg("lib.h", b"h\n"),
        ])
        self.packed = gzip.compress(self.tar, mtime=0)

    def test_members_outside_the_filespec_are_omitted(self):
        r = run(["a.tgz", "*.c"], inputs={"a.tgz": self.packed})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().endswith(
            b" Creating directory: src OK   \n"
            b" Extracting src/main.c OK   \n"
            b" Omitting src/notes.txt OK   \n"
            b" Extracting README.C OK   \n"
            b" Omitting lib.h OK   \n"), r.body())
        self.assertEqual(r.files, {"a.tgz": self.packed, "src": None,
                                   "src/main.c": b"int main;\n", "README.C": b"readme\n"})

    def test_listing_shows_only_matching_files_and_every_directory(self):
        r = run(["-l", "a.tgz", "src/*"], inputs={"a.tgz": self.packed})
        self.assertTrue(r.body().endswith(
            LISTING_HEADER +
            b" <DIR>  16-02-1997 16:00 src\n"
            b"10\t16-02 1997 16:00 src/main.c \n"
            b"6\t16-02 1997 16:00 src/notes.txt \n" + LISTING_FOOTER), r.body())
        self.assertEqual(r.stderr, b" Searching ...\r" * 5)

    def test_plain_tar_with_sets_and_escapes(self):
        r = run(["a.tar", "[rl]*.[!t]"], inputs={"a.tar": self.tar})
        self.assertEqual(sorted(k for k, v in r.files.items() if v is not None and k != "a.tar"),
                         ["README.C", "lib.h"])


PROMPT = b"\nquellbox: warning - possibly invalid tar archive, skip to next block (Y/N/A/Q) A\b"
SEARCHING = b"\nquellbox: searching for valid tar header ..."


def damaged_archive():
    """a.txt, two members whose headers fail the checksum, c.txt."""
    raw = bytearray(tar_of([reg("a.txt", b"first\n"), reg("bad1", b""), reg("bad2", b""),
                            reg("c.txt", b"third\n")]))
    for at in (1024, 1536):  # the two empty members' headers
        assert raw[at:at + 3] == b"bad"
        raw[at:at + 3] = b"BAD"  # the stored checksum no longer matches
    return bytes(raw)


class DamagedHeaders(unittest.TestCase):
    def setUp(self):
        self.tar = damaged_archive()
        self.packed = gzip.compress(self.tar, mtime=0)

    def made(self, r):
        return sorted(k for k in r.files if k != "a.tgz")

    def test_answers_on_the_terminal(self):
        cases = [
            # keys for the two prompts, files made, prompts shown, searching shown
            ([b"y", b"y"], ["a.txt", "c.txt"], 2, 0),
            ([b"n", b"y"], ["BAD1", "a.txt", "c.txt"], 2, 0),
            ([b"n", b"N"], ["BAD1", "BAD2", "a.txt", "c.txt"], 2, 0),
            ([b"a"], ["a.txt", "c.txt"], 1, 1),
            ([b"\r"], ["a.txt", "c.txt"], 1, 1),
            ([b"x", b"y", b"Y"], ["a.txt", "c.txt"], 2, 0),
        ]
        for keys, files, prompts, searching in cases:
            with self.subTest(keys=keys):
                script = [(b"(Y/N/A/Q) A\b", k) for k in keys]
                r = run(["a.tgz"], inputs={"a.tgz": self.packed}, tty=True, script=script,
                        timeout=30)
                self.assertEqual(r.status, 0, r.screen)
                self.assertEqual(self.made(r), files)
                self.assertEqual(r.stdout.count(PROMPT), prompts, r.stdout)
                self.assertEqual(r.stdout.count(SEARCHING), searching)
                if keys[0] == b"x":
                    self.assertIn(b"\nYes, No, Always or Quit\a (Y/N/A/Q) A\b", r.stdout)
                self.assertEqual(r.files.get("c.txt"), b"third\n")

    def test_quit_ends_the_run(self):
        r = run(["a.tgz"], inputs={"a.tgz": self.packed}, tty=True,
                script=[(b"(Y/N/A/Q) A\b", b"q")], timeout=30)
        self.assertEqual(r.status, 2)
        self.assertEqual(self.made(r), ["a.txt"])
        self.assertTrue(r.stdout.endswith(PROMPT + b"q" + abort_lines(1)), r.stdout)

    def test_yes_option_passes_over_silently(self):
        for args, name, data in ((["-y", "a.tgz"], "a.tgz", self.packed),
                                 (["-y", "a.tar"], "a.tar", self.tar)):
            r = run(args, inputs={name: data})
            self.assertEqual(r.status, 0)
            self.assertNotIn(b"possibly invalid", r.stdout)
            self.assertEqual(sorted(k for k in r.files if k != name), ["a.txt", "c.txt"])

    def test_listing_asks_too(self):
        r = run(["-l", "a.tgz"], inputs={"a.tgz": self.packed}, tty=True,
                script=[(b"(Y/N/A/Q) A\b", b"n"), (b"(Y/N/A/Q) A\b", b"y")], timeout=30)
        self.assertEqual(r.status, 0)
        self.assertIn(b"0\t16-02 1997 16:00 BAD1 \n", r.stdout)
        self.assertNotIn(b"BAD2 \n", r.stdout)
        self.assertIn(b"6\t16-02 1997 16:00 c.txt \n", r.stdout)


class OddMembers(unittest.TestCase):
    def test_names_that_collide_after_mapping(self):
        packed = gzip.compress(tar_of([reg("longfilename1.txt", b"one\n"),
                                       reg("longfilename2.txt", b"two\n")]), mtime=0)
        question = (b" Extracting longfilename2.txt to longfile.txt "
                    b"\nquellbox: file longfile.txt exists - overwrite")
        cases = [
            ([], b"y\n", question + b" [YNASRQ] Y\b\n Overwritig longfile.txt OK   \n", b"two\n"),
            ([], b"n\n", question + b" [YNASRQ] Y\b\n Skipping longfile.txt OK   \n", b"one\n"),
            (["-y"], b"", question + b"\n Overwritig longfile.txt OK   \n", b"two\n"),
        ]
        for options, answer, tail, kept in cases:
            with self.subTest(options=options, answer=answer):
                r = run(options + ["a.tgz"], inputs={"a.tgz": packed}, stdin=answer)
                self.assertEqual(r.status, 0)
                self.assertTrue(r.body().endswith(
                    b" Extracting longfilename1.txt to longfile.txt OK   \n" + tail), r.body())
                self.assertEqual(r.files["longfile.txt"], kept)

    def test_utf8_names_are_never_cut_inside_a_character(self):
        # (member name, DOS name): a character that the 8 or 3 places would
        # part is left out whole; a name that is no UTF-8 (Latin-1) is cut
        # where the places end.
        names = [
            ("abcdefg\u00c4.txt", b"abcdefg.txt"),
            ("\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt", "\u65e5\u672c.txt".encode()),
            ("r\u00e9sum\u00e9s.d\u00e9j\u00e0", "r\u00e9sum\u00e9.d\u00e9".encode()),
            ("verzeichnis/gr\u00fc\u00dfe-\u00fc.txt", "verzeich/gr\u00fc\u00dfe-.txt".encode()),
            ("abcdefg\udce4\udcf6.txt", b"abcdefg\xe4.txt"),
        ]
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT, encoding="utf-8",
                          errors="surrogateescape") as tf:
            for name, _ in names:
                info = tarfile.TarInfo(name)
                info.mtime = WINTER
                info.size = 2
                tf.addfile(info, io.BytesIO(b"x\n"))
        packed = gzip.compress(out.getvalue(), mtime=0)
        r = run(["a.tgz"], inputs={"a.tgz": packed})
        self.assertEqual(r.status, 0)
        expected = b""
        for name, dos in names:
            raw = name.encode("utf-8", "surrogateescape")
            expected += b" Extracting " + raw + b" to " + dos + b" "
            if b"/" in dos:
                parent = dos.rsplit(b"/", 1)[0]
                expected += (b"- missing directory!\n Auto-creating directories for " + dos +
                             b"\n Creating directory: " + parent + b" OK\n"
                             b" Directories created, extracting " + dos + b" ")
            expected += b"OK   \n"
        self.assertTrue(r.body().endswith(expected), r.body())
        for _, dos in names:
            self.assertEqual(r.files[harness.disk_name(dos)], b"x\n", dos)

    @need("tar")
    def test_hard_links_copy_their_file_and_symbolic_links_stay_empty(self):
        root = tempfile.mkdtemp(prefix="qb-links-")
        try:
            with open(os.path.join(root, "target.txt"), "wb") as fh:
                fh.write(b"target\n")
            os.link(os.path.join(root, "target.txt"), os.path.join(root, "hard.txt"))
            os.symlink("target.txt", os.path.join(root, "soft.txt"))
            for fmt in ("ustar", "gnu"):
                with self.subTest(format=fmt):
                    tar_bytes = sh("tar --format=%s -cf - target.txt hard.txt soft.txt" % fmt, cwd=root)
                    packed = gzip.compress(tar_bytes, mtime=0)
                    r = run(["l.tgz"], inputs={"l.tgz": packed})
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertEqual(r.files, {"l.tgz": packed,
                                               "target.txt": b"target\n", "hard.txt": b"target\n",
                                               "soft.txt": b""})
                    # The link's own member is listed as the archive holds it.
                    r = run(["-l", "l.tar"], inputs={"l.tar": tar_bytes})
                    self.assertIn(b"\n0\t", r.body())
                    self.assertIn(b" hard.txt \n", r.body())
                    self.assertIn(b" soft.txt \n", r.body())
        finally:
            shutil.rmtree(root, ignore_errors=True)

    @need("tar")
    def test_gnu_long_names_name_the_member_that_follows(self):
        root = tempfile.mkdtemp(prefix="qb-long-")
        try:
            long_dir = "/".join(["abcdefgh"] * 12)  # 107 characters
            os.makedirs(os.path.join(root, long_dir))
            with open(os.path.join(root, long_dir, "file.txt"), "wb") as fh:
                fh.write(b"deep\n")
            member = long_dir + "/file.txt"
            tar_bytes = sh("tar --format=gnu --no-recursion -cf - '%s'" % member, cwd=root)
            r = run(["g.tar"], inputs={"g.tar": tar_bytes})
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(r.files["g.tar"], tar_bytes)
            self.assertEqual(r.files[member], b"deep\n")
            self.assertNotIn(b"LongLink", r.stdout)
            self.assertEqual(len([v for v in r.files.values() if v is not None]), 2)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_pax_headers_name_the_member_and_are_not_files(self):
        long_name = "/".join(["pqrstuvw"] * 12) + "/x.txt"
        tar_bytes = tar_of([reg(long_name, b"payload\n")], fmt=tarfile.PAX_FORMAT)
        packed = gzip.compress(tar_bytes)
        r = run(["p.tgz"], inputs={"p.tgz": packed})
        self.assertEqual(r.status, 0, r.stdout)
        self.assertIn(b" Extracting %s - missing directory!" % long_name.encode(), r.body())
        self.assertTrue(r.body().endswith(b"extracting %s OK   \n" % long_name.encode()), r.body())
        self.assertEqual({k: v for k, v in r.files.items() if v is not None},
                         {"p.tgz": packed, long_name: b"payload\n"})

    @need("bsdtar")
    def test_bsdtar_pax_archive(self):
        root = tempfile.mkdtemp(prefix="qb-pax-")
        try:
            with open(os.path.join(root, "caf\xe9.txt"), "wb") as fh:
                fh.write(b"accent\n")
            os.utime(os.path.join(root, "caf\xe9.txt"), (WINTER, WINTER))
            tar_bytes = sh("bsdtar --format pax -cf - caf\xe9.txt", cwd=root)
            packed = gzip.compress(tar_bytes)
            r = run(["x.tgz"], inputs={"x.tgz": packed})
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(r.files, {"x.tgz": packed, "caf\xe9.txt": b"accent\n"})
        finally:
            shutil.rmtree(root, ignore_errors=True)

    @need("tar")
    def test_ustar_prefix_is_joined_to_the_name(self):
        root = tempfile.mkdtemp(prefix="qb-prefix-")
        try:
            outer, inner = "p" * 60, "q" * 60
            os.makedirs(os.path.join(root, outer, inner))
            with open(os.path.join(root, outer, inner, "file.txt"), "wb") as fh:
                fh.write(b"split\n")
            tar_bytes = sh("tar --format=ustar -cf - %s" % outer, cwd=root)
            self.assertEqual(tar_bytes[1024 + 345:1024 + 345 + 60], outer.encode())
            packed = gzip.compress(tar_bytes, mtime=0)
            r = run(["u.tgz"], inputs={"u.tgz": packed})
            self.assertEqual(r.status, 0, r.stdout)
            # GNU tar puts the whole directory path into the prefix.
            self.assertEqual(r.files, {"u.tgz": packed, "pppppppp": None,
                                       "pppppppp/qqqqqqqq": None,
                                       "pppppppp/qqqqqqqq/file.txt": b"split\n"})
            self.assertTrue(r.body().endswith(
                b" Creating directory: pppppppp OK   \n"
                b" Creating directory: pppppppp/qqqqqqqq OK   \n"
                b" Extracting %s/%s/file.txt to pppppppp/qqqqqqqq/file.txt OK   \n"
                % (outer.encode(), inner.encode())), r.body())
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_traversal_names_stay_in_the_run_directory(self):
        names = ["../evil1", ".../evil2", "/etc/evil3", "a/.../.../.../evil4", "/../evil5",
                 "/.../evil6", "a/../../evil7", "..\\evil8"]
        tar_bytes = tar_of([reg(n, n.encode()) for n in names])
        for name, data in (("t.tgz", gzip.compress(tar_bytes)), ("t.tar", tar_bytes)):
            outer = tempfile.mkdtemp(prefix="qb-trav-")
            try:
                inner = os.path.join(outer, "x", "y")
                os.makedirs(inner)
                r = run([name], inputs={name: data}, workdir=inner)
                self.assertEqual(r.status, 0, r.stdout)
                outside = [p for p in harness.snapshot(outer)
                           if p != "x" and p != "x/y" and not p.startswith("x/y/")]
                self.assertEqual(outside, [])
                made = {k: v for k, v in r.files.items() if v is not None and k != name}
                self.assertEqual(made, {
                    "evil1": b"../evil1", "evil2": b".../evil2", "etc/evil3": b"/etc/evil3",
                    "a/evil4": b"a/.../.../.../evil4", "evil5": b"/../evil5",
                    "evil6": b"/.../evil6", "a/evil7": b"a/../../evil7", "_evil8": b"..\\evil8"})
            finally:
                shutil.rmtree(outer, ignore_errors=True)


def huge_header(name, size_field):
    """A header whose size field holds `size_field` (12 bytes), checksum fixed."""
    block = bytearray(tar_of([reg(name, b"")])[:512])
    block[124:136] = size_field
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


class Streams(unittest.TestCase):
    def test_sizes_beyond_32_bits_list_unsigned(self):
        five_gib = 5 << 30
        octal = huge_header("huge", b"%011o\0" % five_gib)
        base256 = huge_header("b256", b"\x80" + (8 << 30).to_bytes(11, "big"))
        inside = tar_of([reg("inside", b"")])[:512]  # data that looks like a header
        for block, size, name in ((octal, five_gib, "huge"), (base256, 8 << 30, "b256")):
            with self.subTest(name=name):
                packed = gzip.compress(block + inside * 8, mtime=0)
                r = run(["-l", "h.tgz"], inputs={"h.tgz": packed})
                self.assertTrue(r.body().endswith(
                    LISTING_HEADER + b"%d\t16-02 1997 16:00 %s \n" % (size, name.encode())
                    + LISTING_FOOTER), r.body())

    def test_truncated_archive_is_an_error(self):
        tar_bytes = tar_of([reg("a.txt", b"a\n"), reg("big", content("big.bin", 50000))])
        cut = tar_bytes[:1024 + 512 + 20000]
        for name, data in (("t.tar", cut), ("t.tgz", gzip.compress(cut, mtime=0))):
            with self.subTest(name=name):
                r = run([name], inputs={name: data})
                self.assertEqual(r.status, 2)
                self.assertTrue(r.stdout.endswith(
                    b" Extracting big \nquellbox: error - unexpected end of file." + abort_lines(2)),
                    r.stdout)
                self.assertEqual(r.files["a.txt"], b"a\n")
                self.assertEqual(r.files["big"], content("big.bin", 50000)[:20000])
                listing = run(["-l", name], inputs={name: data})
                self.assertEqual(listing.status, 0)
                self.assertIn(b"50000\t16-02 1997 16:00 big \n", listing.stdout)

    def test_member_ending_in_a_short_last_chunk(self):
        # A plain tar cut at 700 bytes whose first member ends at 612.
        tar_bytes = tar_of([reg("first", b"f" * 100), reg("second", b"s" * 100)])[:700]
        r = run(["c.tar"], inputs={"c.tar": tar_bytes})
        self.assertEqual(r.status, 0, r.stdout)
        self.assertTrue(r.body().endswith(b" Extracting first OK   \n"), r.body())
        self.assertEqual(r.files, {"c.tar": tar_bytes, "first": b"f" * 100})

    def test_end_block_mid_chunk_ends_only_that_chunk(self):
        # An end block at 4096 and a header right after it, in the same chunk
        # of 2048 and of 8192 bytes; the next chunk of both sizes starts at
        # 8192 with a header that is read.
        first = tar_of([reg("a", b"a" * 3000)])[:4096]
        first += b"\0" * 512
        first += tar_of([reg("hidden", b"h")])[:1024]
        first += b"\0" * (8192 - len(first))
        data = first + tar_of([reg("shown", b"s")])
        for name, packed in (("e.tar", data), ("e.tgz", gzip.compress(data, mtime=0))):
            with self.subTest(name=name):
                r = run([name], inputs={name: packed})
                self.assertEqual(r.status, 0)
                self.assertNotIn("hidden", r.files)
                self.assertEqual(r.files["shown"], b"s")
                self.assertEqual(r.files["a"], b"a" * 3000)


if __name__ == "__main__":
    unittest.main()

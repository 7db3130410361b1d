"""Tar archives as today's tools write them: long paths (ustar prefix, GNU
long names, pax path records), non-ASCII names, sub-second times, pax global
headers, GNU sparse files in every format, a member past 8 GiB and hard
links, from GNU tar, bsdtar, Python's tarfile and git archive. Each archive is
made at test time, plain and gzipped; what quellbox extracts is compared with
the files the archive was made from, and its listing with Python's reading
of the same archive."""

import gzip
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from fixtures import pax_record as record
from harness import LISTING_FOOTER, LISTING_HEADER, need, run, sh

WINTER = 856137600  # 1997-02-17 00:00:00 UTC: 16-02-1997 16:00 with TZ unset
LOCAL_WINTER = (1997, 2, 16, 16, 0, 0)

LONG_DIR = "top/" + "/".join(["abcdefgh"] * 13)  # 120 bytes
SPLIT_DIR = "top/" + "q" * 60 + "/" + "r" * 50   # fits the ustar prefix, not the name field
SPARSE_SIZE = 3 * 1024 * 1024 + 1234              # ends in a hole
SPARSE_SEGMENTS = [i * 300 * 1024 + (4096 if i % 2 else 0) for i in range(9)]


def sparse_bytes():
    data = bytearray(SPARSE_SIZE)
    for i, at in enumerate(SPARSE_SEGMENTS):
        piece = (b"segment %d " % i) * 400
        data[at:at + len(piece)] = piece
    return bytes(data)


# Regular files: path -> contents.
FILES = {
    "top/plain.txt": b"plain\n",
    LONG_DIR + "/deep.txt": b"deep down\n",
    SPLIT_DIR + "/split.c": b"int split;\n",
    "top/caf\u00e9/na\u00efve.txt": b"non-ascii\n",
    "top/target.txt": b"linked data\n" * 1000,
    "top/empty": b"",
    "top/time.txt": b"sub-second\n",
    "top/sparse.img": sparse_bytes(),
}
# Hard links: link -> target; the second pair's names are past 100 bytes,
# so the link name goes into a GNU long link name or a pax linkpath.
HARD_LINKS = {"top/hard.txt": "top/target.txt",
              LONG_DIR + "/hard-too.txt": LONG_DIR + "/deep.txt"}
HARD_LINK = "top/hard.txt"
SYMLINK = "top/soft.txt"        # a symbolic link to target.txt
SUB_SECOND = {"top/time.txt": WINTER + 0.75}


def make_tree(root, links=True):
    for path, data in FILES.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as fh:
            if path == "top/sparse.img":
                # Written with holes, so that tar -S finds the segments.
                fh.truncate(SPARSE_SIZE)
                for at in SPARSE_SEGMENTS:
                    fh.seek(at)
                    fh.write(data[at:at + 4096])
            else:
                fh.write(data)
    if links:
        for link, target in HARD_LINKS.items():
            os.link(os.path.join(root, target), os.path.join(root, link))
        os.symlink("target.txt", os.path.join(root, SYMLINK))
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            stamp = SUB_SECOND.get(rel, WINTER)
            os.utime(full, ns=(int(stamp * 1e9), int(stamp * 1e9)), follow_symlinks=False)


def dos_name(name):
    """The DOS name of the plain names used here (no dots inside components
    but the one before an extension)."""
    parts = []
    for part in name.split("/"):
        part = part.lstrip(".")
        base, dot, ext = part.partition(".")
        parts.append(base[:8].encode() + (b"." + ext.split(".")[0][:3].encode() if dot else b""))
    return b"/".join(parts)


def contents(name):
    if name in HARD_LINKS:
        return FILES[HARD_LINKS[name]]
    if name == SYMLINK:
        return b""
    return FILES[name]


def members(tar_bytes):
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tf:
        return tf.getmembers()


def raw(name):
    return name.encode("utf-8", "surrogateescape")


def expected_files(tar_bytes):
    files = {}
    for m in members(tar_bytes):
        key = dos_name(m.name).decode("utf-8", "surrogateescape")
        files[key] = None if m.isdir() else contents(m.name)
    return files


def expected_listing(tar_bytes):
    lines = b""
    for m in members(tar_bytes):
        if m.isdir():
            lines += b" <DIR>  16-02-1997 16:00 %s\n" % raw(m.name)
            continue
        # A link is listed as the archive holds it (no data); a sparse file
        # at its real size.
        size = 0 if m.islnk() or m.issym() else len(contents(m.name))
        if m.isfile():
            assert m.size == size, (m.name, m.size)
        line = b"%d\t16-02 1997 16:00 %s " % (size, raw(m.name))
        if dos_name(m.name) != raw(m.name):
            line += b"[%s]" % dos_name(m.name)
        lines += line + b"\n"
    return LISTING_HEADER + lines + LISTING_FOOTER


def local_stamp(fields):
    saved = os.environ.pop("TZ", None)
    try:
        time.tzset()
        return int(time.mktime(fields + (0, 0, -1)))
    finally:
        if saved is not None:
            os.environ["TZ"] = saved
        time.tzset()


def gnu_tar(options):
    return ("tar",), lambda root: sh("tar %s -cf - top" % options, cwd=root)


def bsd_tar(fmt):
    return ("bsdtar",), lambda root: sh("bsdtar --format %s -cf - top" % fmt, cwd=root)


def python_pax(root):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tf:
        tf.add(os.path.join(root, "top"), arcname="top")
    return out.getvalue()


def git_archive(root):
    repo = tempfile.mkdtemp(prefix="qb-git-")
    try:
        shutil.copytree(os.path.join(root, "top"), repo, symlinks=True, dirs_exist_ok=True)
        env = dict(os.environ, GIT_AUTHOR_NAME="qb", GIT_AUTHOR_EMAIL="qb@example.org",
                   GIT_COMMITTER_NAME="qb", GIT_COMMITTER_EMAIL="qb@example.org",
                   GIT_AUTHOR_DATE="@%d +0000" % WINTER, GIT_COMMITTER_DATE="@%d +0000" % WINTER,
                   HOME=repo, GIT_CONFIG_NOSYSTEM="1")
        for command in (["git", "init", "-q"], ["git", "add", "-A"],
                        ["git", "commit", "-q", "-m", "tree"]):
            subprocess.run(command, cwd=repo, env=env, check=True, stdout=subprocess.DEVNULL)
        return subprocess.run(["git", "archive", "--format=tar", "--prefix=top/", "HEAD"], cwd=repo,
                              env=env, check=True, stdout=subprocess.PIPE).stdout
    finally:
        shutil.rmtree(repo, ignore_errors=True)


PRODUCERS = {
    "gnu tar posix": gnu_tar("--format=posix -S"),
    "gnu tar posix sparse 0.0": gnu_tar("--format=posix -S --sparse-version=0.0"),
    "gnu tar posix sparse 0.1": gnu_tar("--format=posix -S --sparse-version=0.1"),
    # ustar has no room for a link name past 100 bytes.
    "gnu tar ustar": gnu_tar("--format=ustar --exclude='*/hard-too.txt'"),
    "gnu tar gnu": gnu_tar("--format=gnu -S"),
    "bsdtar pax": bsd_tar("pax"),
    "bsdtar gnutar": bsd_tar("gnutar"),
    "python pax": ((), python_pax),
    "git archive": (("git",), git_archive),
}


class Producers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qb-formats-")
        make_tree(cls.root)
        cls.archives = {}
        for label, (tools, make) in PRODUCERS.items():
            if all(harness.have(t) for t in tools):
                cls.archives[label] = make(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_archives_show_the_features_they_are_chosen_for(self):
        # Without these the other tests would prove less than they claim.
        if "gnu tar gnu" in self.archives:
            gnu = self.archives["gnu tar gnu"]
            self.assertIn(b"././@LongLink", gnu)
            sparse = [m for m in members(gnu) if m.type == tarfile.GNUTYPE_SPARSE]
            self.assertEqual(len(sparse), 1)
            # More than the header's four map entries: extension blocks.
            self.assertGreater(len(sparse[0].sparse), 4)
            self.assertTrue(any(m.islnk() for m in members(gnu)))
            self.assertIn(b"././@LongLink", gnu)
            long_links = [m for m in members(gnu) if m.islnk() and len(m.linkname) > 100]
            self.assertEqual(len(long_links), 1)
            self.assertIn(b"K", [gnu[at + 156:at + 157] for at in range(0, len(gnu), 512)])
        if "gnu tar posix" in self.archives:
            self.assertIn(b"GNU.sparse.major=1", self.archives["gnu tar posix"])
            self.assertIn(b"mtime=%d.75" % WINTER, self.archives["gnu tar posix"])
            self.assertIn(b" linkpath=top/abcdefgh/", self.archives["gnu tar posix"])
        if "gnu tar ustar" in self.archives:
            self.assertIn(SPLIT_DIR.encode()[:60], self.archives["gnu tar ustar"])
        if "git archive" in self.archives:
            self.assertEqual(self.archives["git archive"][156:157], b"g")

    def check(self, label, tar_bytes, packed, name):
        r = run([name], inputs={name: packed})
        self.assertEqual(r.status, 0, r.stdout)
        body = r.body()
        self.assertNotIn(b"quellbox:", body)
        files = expected_files(tar_bytes)
        files[name] = packed
        self.assertEqual(sorted(r.files), sorted(files))
        for key, data in files.items():
            self.assertTrue(r.files[key] == data, "%s: %s differs" % (label, key))
        r = run(["-l", name], inputs={name: packed})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().endswith(expected_listing(tar_bytes)), r.body())
        self.assertEqual(r.stderr, b" Searching ...\r" * len(members(tar_bytes)))

    def test_every_producer_plain_and_gzipped(self):
        for label, tar_bytes in self.archives.items():
            for name, packed in (("a.tar", tar_bytes), ("a.tgz", gzip.compress(tar_bytes, mtime=0))):
                with self.subTest(producer=label, archive=name):
                    self.check(label, tar_bytes, packed, name)

    @need("tar")
    def test_sub_second_times_stamp_the_whole_second(self):
        tar_bytes = self.archives["gnu tar posix"]
        r = run(["t.tar", "*time.txt"], inputs={"t.tar": tar_bytes}, keep=True)
        try:
            st = os.stat(os.path.join(r.workdir, "top/time.txt"))
            self.assertEqual(int(st.st_mtime), local_stamp(LOCAL_WINTER))
        finally:
            shutil.rmtree(r.workdir, ignore_errors=True)

    @need("tar")
    def test_hard_link_to_a_member_left_out_is_an_empty_file(self):
        tar_bytes = self.archives["gnu tar gnu"]
        links = [m.name for m in members(tar_bytes) if m.islnk() and len(m.name) < 100]
        self.assertEqual(len(links), 1)
        r = run(["l.tar", links[0]], inputs={"l.tar": tar_bytes})
        self.assertEqual(r.status, 0, r.stdout)
        made = {k: v for k, v in r.files.items() if v is not None and k != "l.tar"}
        self.assertEqual(made, {links[0]: b""})


@need("tar")
class BeyondEightGiB(unittest.TestCase):
    """A sparse member of 8 GiB and more: its size in the listing, and the
    member after it read in step. Writing the 8 GiB file itself (zeros, as
    holes are written) would take seconds and the disk space, so the
    extraction leaves it out by the filespec."""

    SIZE = (8 << 30) + 12345

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qb-8g-")
        with open(os.path.join(cls.root, "huge.img"), "wb") as fh:
            fh.truncate(cls.SIZE)
            for i in range(6):
                fh.seek(i * (1 << 30) + 4096 * i)
                fh.write(b"piece %d" % i)
        with open(os.path.join(cls.root, "after.txt"), "wb") as fh:
            fh.write(b"after the huge member\n")
        for name in ("huge.img", "after.txt"):
            os.utime(os.path.join(cls.root, name), (WINTER, WINTER))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_listed_at_its_size_and_walked_past(self):
        for fmt in ("gnu", "posix"):
            tar_bytes = sh("tar --format=%s -S -cf - huge.img after.txt" % fmt, cwd=self.root)
            self.assertLess(len(tar_bytes), 1 << 20)
            for name, packed in (("h.tar", tar_bytes), ("h.tgz", gzip.compress(tar_bytes, mtime=0))):
                with self.subTest(format=fmt, archive=name):
                    r = run(["-l", name], inputs={name: packed})
                    self.assertEqual(r.status, 0)
                    self.assertTrue(r.body().endswith(
                        LISTING_HEADER + b"%d\t16-02 1997 16:00 huge.img \n" % self.SIZE
                        + b"22\t16-02 1997 16:00 after.txt \n" + LISTING_FOOTER), r.body())
                    r = run([name, "after*"], inputs={name: packed})
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertTrue(r.body().endswith(
                        b" Omitting huge.img OK   \n Extracting after.txt OK   \n"), r.body())
                    self.assertEqual(r.files, {name: packed, "after.txt": b"after the huge member\n"})


class HandMadeMembers(unittest.TestCase):
    """Members no tool writes on purpose: what a damaged or hostile archive
    may hold."""

    def pax(self, records, member, data=b""):
        out = io.BytesIO()
        info = tarfile.TarInfo(member)
        info.size = len(data)
        info.mtime = WINTER
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            tf.addfile(info, io.BytesIO(data))
        member_bytes = out.getvalue()[:512 + (len(data) + 511) // 512 * 512]
        head = tarfile.TarInfo("./PaxHeaders/x")
        head.type = tarfile.XHDTYPE
        head.size = len(records)
        head.mtime = WINTER
        block = head.tobuf(tarfile.USTAR_FORMAT)
        return block + records + b"\0" * (-len(records) % 512) + member_bytes

    def test_malformed_pax_records_change_nothing_but_what_they_hold(self):
        after = tarfile.TarInfo("after.txt")
        after.size, after.mtime = 3, WINTER
        tail = after.tobuf(tarfile.USTAR_FORMAT) + b"end" + b"\0" * 509 + b"\0" * 1024
        cases = [
            # A length past the data: the records before it still count.
            (record(b"path", b"named/by/pax.txt") + b"9999 path=evil\n", "named/by/pax.txt"),
            (b"x" * 100, "header.txt"),
            # A record without "=" is passed over by its length.
            (b"6 abc\n" + record(b"path", b"good.c"), "good.c"),
            (record(b"size", b"notanumber"), "header.txt"),
            (record(b"path", b"cut") + b"12 path=", "cut"),
            (b"", "header.txt"),
        ]
        for records, made in cases:
            with self.subTest(records=records[:30]):
                data = self.pax(records, "header.txt", b"data") + tail
                r = run(["m.tar"], inputs={"m.tar": data})
                self.assertEqual(r.status, 0, r.stdout)
                made_files = {k: v for k, v in r.files.items() if v is not None}
                self.assertEqual(made_files, {"m.tar": data, made: b"data", "after.txt": b"end"})

    def test_hard_links_copy_only_files_made_in_this_run(self):
        def entry(name, data=b"", link=None):
            info = tarfile.TarInfo(name)
            info.mtime = WINTER
            if link is not None:
                info.type, info.linkname = tarfile.LNKTYPE, link
            else:
                info.size = len(data)
            return info, io.BytesIO(data)
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tf:
            for info, data in (entry("planted.lnk", link="planted"),
                               entry("passwd.lnk", link="/etc/passwd"),
                               entry("up.lnk", link="../outside"),
                               entry("made", b"made here\n"),
                               entry("made.lnk", link="made"),
                               entry("dotted.lnk", link="./made")):
                tf.addfile(info, data)
        data = out.getvalue()
        outer = tempfile.mkdtemp(prefix="qb-links-")
        try:
            inner = os.path.join(outer, "run")
            os.makedirs(inner)
            with open(os.path.join(outer, "outside"), "wb") as fh:
                fh.write(b"outside the run\n")
            with open(os.path.join(inner, "planted"), "wb") as fh:
                fh.write(b"here before the run\n")
            r = run(["l.tar"], inputs={"l.tar": data}, workdir=inner)
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(r.files, {"l.tar": data, "planted": b"here before the run\n",
                                       "planted.lnk": b"", "passwd.lnk": b"", "up.lnk": b"",
                                       "made": b"made here\n", "made.lnk": b"made here\n",
                                       "dotted.lnk": b""})
        finally:
            shutil.rmtree(outer, ignore_errors=True)

    def test_pax_size_beyond_the_data_is_an_early_end(self):
        data = self.pax(record(b"size", b"99999999999999"), "big.bin", b"x" * 10)
        r = run(["s.tar"], inputs={"s.tar": data})
        self.assertEqual(r.status, 2)
        self.assertIn(b"unexpected end of file.", r.stdout)
        listing = run(["-l", "s.tar"], inputs={"s.tar": data})
        self.assertIn(b"\n99999999999999\t16-02 1997 16:00 big.bin \n", listing.stdout)


if __name__ == "__main__":
    unittest.main()

"""Load: an archive of 100,000 small members and one of a single 5 GB
member extract correctly. The archives are streamed into gzip as they are
made, never held whole, and every big file goes away after the test."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

import harness
from fixtures import SUMMER_1997, ustar_header

MIB = 1 << 20


def tar_header(name, size, typeflag=b"0"):
    """A ustar header block for a regular file or directory member."""
    return ustar_header(name, typeflag, size, mtime=SUMMER_1997,
                        mode=0o755 if typeflag == b"5" else 0o644)


def padded(data):
    return data + b"\0" * (-len(data) % 512)


class Gzip:
    """A gzip -1 process writing `path`, fed through write()."""

    def __init__(self, path):
        self.out = open(path, "wb")
        tool = ["pigz", "-p", "2"] if harness.have("pigz") else ["gzip"]
        self.proc = subprocess.Popen(tool + ["-1", "-n", "-c"], stdin=subprocess.PIPE,
                                     stdout=self.out)
        self.bytes_in = 0

    def write(self, data):
        self.proc.stdin.write(data)
        self.bytes_in += len(data)

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait()
        self.out.close()
        if status != 0:
            raise RuntimeError("compressor failed with status %d" % status)


def many_members_content(d, f):
    return b"member d%03d/f%04d.txt of the load test\n" % (d, f) * (1 + (d + f) % 5)


def write_many_members(path, dirs, files_per_dir):
    """A tgz of `dirs` directories d000.. each holding f0000.txt..: every
    name stays within 8.3 per component, so the DOS names are the names.
    Returns the size of the tar stream."""
    gz = Gzip(path)
    batch = []
    for d in range(dirs):
        batch.append(tar_header(b"d%03d/" % d, 0, b"5"))
        for f in range(files_per_dir):
            data = many_members_content(d, f)
            batch.append(tar_header(b"d%03d/f%04d.txt" % (d, f), len(data)))
            batch.append(padded(data))
        gz.write(b"".join(batch))
        batch = []
    gz.write(b"\0" * 1024)
    gz.close()
    return gz.bytes_in


def segment(index, size=MIB):
    """Segment `index` of the big member: a marker naming it, then one byte
    value repeated."""
    marker = b"segment %010d\n" % index
    return marker + bytes([index * 7 % 251]) * (size - len(marker))


def expected_at(offset):
    index, within = divmod(offset, MIB)
    marker = b"segment %010d\n" % index
    return marker[within] if within < len(marker) else index * 7 % 251


def write_big_member(path, size):
    """A tgz of one member `size` bytes long (a multiple of 1 MiB) made of
    segments; returns the CRC-32 of the member's data."""
    gz = Gzip(path)
    gz.write(tar_header(b"big.dat", size))
    crc = 0
    for index in range(size // MIB):
        data = segment(index)
        crc = zlib.crc32(data, crc)
        gz.write(data)
    gz.write(b"\0" * 1024)
    gz.close()
    return crc


def run_to_files(args, cwd, timeout):
    """Runs the program with its output going to files in `cwd`'s parent."""
    parent = os.path.dirname(cwd)
    with open(os.path.join(parent, "stdout"), "wb") as out, \
            open(os.path.join(parent, "stderr"), "wb") as err:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        env.update(harness.runner_env())
        proc = subprocess.run(harness.command() + args, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, timeout=timeout, env=env)
    with open(os.path.join(parent, "stdout"), "rb") as fh:
        stdout = harness.from_text_mode(fh.read(), "stdout")
    with open(os.path.join(parent, "stderr"), "rb") as fh:
        stderr = harness.from_text_mode(fh.read(), "stderr")
    return proc.returncode, stdout, stderr


@harness.long_run("100,000 members and a 5 GB member")
class Load(unittest.TestCase):
    def work_dir(self, needed_bytes):
        work = tempfile.mkdtemp(prefix="qb-load-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        if shutil.disk_usage(work).free < needed_bytes:
            self.skipTest("not enough free disk space")
        os.mkdir(os.path.join(work, "run"))
        return work

    def test_hundred_thousand_small_members_all_extract(self):
        dirs, per_dir = 100, 1000
        work = self.work_dir(2 << 30)
        archive = os.path.join(work, "many.tgz")
        write_many_members(archive, dirs, per_dir)
        status, stdout, stderr = run_to_files([archive], os.path.join(work, "run"), 600)
        self.assertEqual(status, 0, stdout[-500:])
        self.assertEqual(stderr, b"")
        body = stdout[len(harness.BANNER):]
        lines = []
        for d in range(dirs):
            lines.append(b" Creating directory: d%03d OK   \n" % d)
            lines += [b" Extracting d%03d/f%04d.txt OK   \n" % (d, f) for f in range(per_dir)]
        expected = b"".join(lines)
        self.assertTrue(body.endswith(expected), body[:300])
        self.assertEqual(body[:-len(expected)].count(b"\n"), 1)  # the gzip header line
        run_dir = os.path.join(work, "run")
        self.assertEqual(sorted(os.listdir(run_dir)), ["d%03d" % d for d in range(dirs)])
        for d in range(dirs):
            names = os.listdir(os.path.join(run_dir, "d%03d" % d))
            self.assertEqual(sorted(names), ["f%04d.txt" % f for f in range(per_dir)])
            for f in range(per_dir):
                with open(os.path.join(run_dir, "d%03d" % d, "f%04d.txt" % f), "rb") as fh:
                    if fh.read() != many_members_content(d, f):
                        self.fail("d%03d/f%04d.txt differs" % (d, f))

    def test_one_member_of_five_gigabytes_extracts_whole(self):
        size = 5 << 30
        work = self.work_dir(size + (1 << 30))
        archive = os.path.join(work, "big.tgz")
        crc = write_big_member(archive, size)
        run_dir = os.path.join(work, "run")
        status, stdout, stderr = run_to_files(["-y", archive], run_dir, 1200)
        self.assertEqual(status, 0, stdout[-500:])
        self.assertEqual(stderr, b"")
        self.assertTrue(stdout.endswith(b" Extracting big.dat OK   \n"), stdout[-300:])
        big = os.path.join(run_dir, "big.dat")
        self.assertEqual(os.listdir(run_dir), ["big.dat"])
        self.assertEqual(os.path.getsize(big), size)
        # Every segment's marker and its last byte, then a CRC over the whole
        # file against the one taken while it was made.
        with open(big, "rb") as fh:
            for index in range(size // MIB):
                fh.seek(index * MIB)
                head = fh.read(19)
                fh.seek(index * MIB + MIB - 1)
                last = fh.read(1)
                if head != b"segment %010d\n" % index or last[0] != expected_at((index + 1) * MIB - 1):
                    self.fail("segment %d differs" % index)
            fh.seek(0)
            whole = 0
            for piece in iter(lambda: fh.read(8 * MIB), b""):
                whole = zlib.crc32(piece, whole)
        self.assertEqual(whole, crc)
        os.unlink(big)


if __name__ == "__main__":
    unittest.main()

"""Hostile archives and planted files: names that try to reach the terminal
or hide themselves, and files, links and special files planted where the
archive's members are to be written."""

import gzip
import io
import os
import struct
import unittest
import zipfile
import zlib

import harness
from harness import BANNER, LISTING_FOOTER, LISTING_HEADER, run

# 1997-02-17 00:00:00 UTC, shown as 16-02 1997 16:00 with TZ unset.
WHEN = 856137600
FILE_DATE = b"16-02 1997 16:00"
DIR_DATE = b"16-02-1997 16:00"


def ustar_block(name, size=0, typeflag=b"0", linkname=b""):
    """One ustar header block with the given raw name bytes."""
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"%011o\0" % WHEN
    block[148:156] = b" " * 8
    block[156:157] = typeflag
    block[157:157 + len(linkname)] = linkname
    block[257:263] = b"ustar\0"
    block[263:265] = b"00"
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def tar_of(members):
    """members: (raw name, data) or (raw name, None) for a directory."""
    out = bytearray()
    for name, data in members:
        if data is None:
            out += ustar_block(name, typeflag=b"5")
            continue
        out += ustar_block(name, len(data))
        out += data + b"\0" * (-len(data) % 512)
    return bytes(out + b"\0" * 1024)


def tgz(tar):
    return gzip.compress(tar, mtime=0)


def extracted(workfiles, archive="a.tgz"):
    return {k: v for k, v in workfiles.items() if k != archive}


def no_controls(data, allowed=b"\n\t\r\b\a"):
    return all(b >= 0x20 and b != 0x7F or bytes([b]) in allowed for b in data)


class NamesNeverReachTheTerminalRaw(unittest.TestCase):
    """Control bytes of names and header texts are shown, not obeyed."""

    MEMBERS = [
        (b"title\x1b]0;owned\x07.txt", b"a"),        # sets the window title
        (b"clip\x1b]52;c;ZWNobyBoaQ==\x07", b"b"),   # writes the clipboard
        (b"forged\n0\t01-01 1980 00:00 fake", b"c"),  # a forged listing line
        (b"csi\x9b2J", b"d"),                         # C1 control, clears the screen
        (b"utf8\xc2\x9b2J", b"e"),                    # the same in UTF-8
        (b"caf\xc3\xa9.txt", b"f"),                   # plain UTF-8 text stays
    ]
    SHOWN = [b"title^[]0;owned^G.txt", b"clip^[]52;c;ZWNobyBoaQ==^G", b"forged^J0^I01-01 1980 00:00 fake",
             b"csi\\2332J", b"utf8\\302\\2332J", b"caf\xc3\xa9.txt"]
    # DOS names, where they differ from the member names; bytes from 0x80 up
    # stay in them, and are shown as the member names are.
    DOS = [b"title_]0.txt", b"clip_]52", b"forged_0", None, None, None]

    def test_listing_shows_every_control_byte_in_caret_or_octal_form(self):
        r = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(self.MEMBERS))})
        self.assertEqual(r.status, 0)
        lines = b""
        for (_, data), shown, dos in zip(self.MEMBERS, self.SHOWN, self.DOS):
            lines += b"%d\t%s %s " % (len(data), FILE_DATE, shown)
            lines += (b"[%s]" % dos if dos else b"") + b"\n"
        self.assertEqual(r.body(), b"Archive  created 01-01-1980 00:00 on UNIX platform\n" +
                         LISTING_HEADER + lines + LISTING_FOOTER)

    def test_extraction_shows_them_the_same_way_on_a_terminal_too(self):
        for tty in (False, True):
            with self.subTest(tty=tty):
                r = run(["a.tgz"], inputs={"a.tgz": tgz(tar_of(self.MEMBERS))}, tty=tty, timeout=20)
                self.assertEqual(r.status, 0)
                body = r.body()
                self.assertTrue(no_controls(body), body)
                for shown, dos in zip(self.SHOWN, self.DOS):
                    self.assertIn(b" Extracting " + shown + b" " + (b"to " + dos + b" " if dos else b"")
                                  + b"OK   \n", body)
                made = extracted(r.files)
                for dos, (name, data) in zip(self.DOS, self.MEMBERS):
                    self.assertEqual(made[harness.disk_name(dos or name)], data)

    def test_gzip_name_and_comment_and_zip_entry_name(self):
        payload = tar_of([(b"x", b"x")])
        header = struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0x18, 0, 0, 3)
        packed = zlib.compressobj(6, zlib.DEFLATED, -15)
        member = (header + b"n\x1b[2J\0c\x1b]52;c;eA==\x07\n\0" + packed.compress(payload) +
                  packed.flush() + struct.pack("<II", zlib.crc32(payload), len(payload)))
        r = run(["-t", "a.gz"], inputs={"a.gz": member})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(b"Archive n^[[2J created "), r.body())
        self.assertEqual(r.stderr, b"comments:\nc^[]52;c;eA==^G^J")

        zipped = io.BytesIO()
        with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("t\x1b[8m.tar", payload)
        r = run(["-t", "a.zip"], inputs={"a.zip": zipped.getvalue()})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(b"ZIP Archive containing t^[[8m.tar created on "), r.body())

    def test_names_without_control_bytes_print_as_before(self):
        members = [(b"dir", None), (b"dir/verylongname.html", b"x"), (b"caf\xc3\xa9", b"y"),
                   (b"latin\xe9", b"z"), (b"a^b\\c", b"w")]
        r = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.body(), b"Archive  created 01-01-1980 00:00 on UNIX platform\n" +
                         LISTING_HEADER + b" <DIR>  " + DIR_DATE + b" dir\n" +
                         b"1\t" + FILE_DATE + b" dir/verylongname.html [dir/verylong.htm]\n" +
                         b"1\t" + FILE_DATE + b" caf\xc3\xa9 \n" +
                         b"1\t" + FILE_DATE + b" latin\xe9 \n" +
                         b"1\t" + FILE_DATE + b" a^b\\c [a^b_c]\n" + LISTING_FOOTER)


class NoHiddenOrControlNames(unittest.TestCase):
    """Created names never begin with a dot and hold no control bytes."""

    def test_leading_dots_are_dropped_from_every_component(self):
        members = [(b"..profile", b"p"), (b"..git/config", b"[core]\n\tfsmonitor = evil\n"),
                   (b"/.git/HEAD", b"ref"), (b"a/..b/.../c", b"c"), (b"..../d", b"d")]
        r = run(["-y", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.status, 0)
        self.assertEqual(extracted(r.files), {
            "profile": b"p", "git": None, "git/config": members[1][1], "git/HEAD": b"ref",
            "a": None, "a/b": None, "a/b/c": b"c", "d": b"d"})
        listing = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))}).body()
        for dos in (b"[profile]", b"[git/config]", b"[git/HEAD]", b"[a/b/./c]", b"[./d]"):
            self.assertIn(dos, listing)

    def test_control_bytes_and_delete_become_underscores(self):
        members = [(b"e\x1bs\rc\x7f.\x08\x07x", b"1"), (b"d\x01/f\nn", b"2")]
        r = run(["-y", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.status, 0)
        self.assertEqual(extracted(r.files), {"e_s_c_.__x": b"1", "d_": None, "d_/f_n": b"2"})
        self.assertIn(b"to e_s_c_.__x OK", r.body())


if __name__ == "__main__":
    unittest.main()

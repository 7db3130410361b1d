"""Hard-link members end to end: a link becomes another name of the file that
this run made for its target (a copy only where the file system makes no hard
links), never of a file the user had or swapped in, and a link whose name
stands for its target itself is asked about as any existing file and leaves
the target whole."""

import functools
import io
import os
import random
import shutil
import tarfile
import tempfile
import unittest

import harness
from fixtures import tar_of
from harness import run

PROMPT = b" [YNASRQ] Y\b"


def member(name, data=None, link=None):
    info = tarfile.TarInfo(name)
    info.mtime = 856137600
    if link is not None:
        info.type = tarfile.LNKTYPE
        info.linkname = link
        return info, None
    info.size = len(data)
    return info, data


# GNU tar's own format, as the links of real archives come.
plain_tar = functools.partial(tar_of, fmt=tarfile.GNU_FORMAT)


def data_of(size, seed):
    return random.Random(seed).randbytes(size)


class WorkDir:
    """A directory for a run whose files are looked at on the disk."""

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="qb-links-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def stat(self, name):
        return os.lstat(self.path(name))

    def read(self, name):
        with open(self.path(name), "rb") as fh:
            return fh.read()

    def names(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.root)
                      for d, _, files in os.walk(self.root) for f in files)


class LinkNamesThatStandForTheirTarget(unittest.TestCase):
    """A link whose name is its target spelled otherwise, or whose DOS name is
    its target's, meets its target as an existing file: asked about like any
    other, it never empties it."""

    DATA = data_of(2300, "target")
    # Target member, link member, the link's DOS name.
    ALIASES = [
        ("f", "./f", "./f"),
        ("d/g", "d//g", "d//g"),
        ("d/g", "d/./g", "d/./g"),
        ("longfilename1.txt", "longfilename2.txt", "longfile.txt"),
        ("f", "f", "f"),  # a link to itself
    ]

    def archive(self, target, link):
        return plain_tar([member(target, self.DATA), member(link, link=target),
                          member("later.txt", b"archive\n")])

    def test_the_target_keeps_its_bytes_and_the_answers_stay_in_step(self):
        for target, link, dos in self.ALIASES:
            for options, stdin, later in ((["-y"], b"", b"archive\n"),
                                          ([], b"y\nn\n", b"mine\n")):
                with self.subTest(link=link, options=options), WorkDir() as w:
                    r = run(options + ["a.tar"], workdir=w.root, stdin=stdin,
                            inputs={"a.tar": self.archive(target, link), "later.txt": b"mine\n"})
                    self.assertEqual(r.status, 0, r.stdout)
                    target_dos = "longfile.txt" if target.startswith("long") else target
                    self.assertEqual(w.read(target_dos), self.DATA, r.stdout)
                    # The answer after the link's went to the next existing file.
                    self.assertEqual(w.read("later.txt"), later, r.stdout)
                    shown = b" Extracting %s " % link.encode()
                    if dos != link:
                        shown += b"to %s " % dos.encode()
                    shown += b"\nquellbox: file %s exists - overwrite" % dos.encode()
                    if not options:
                        shown += PROMPT
                    shown += b"\n Overwritig %s OK   \n" % dos.encode()
                    self.assertIn(shown, r.stdout)
                    self.assertEqual(w.stat(target_dos).st_nlink, 1)
                    self.assertEqual(w.names(), sorted(["a.tar", "later.txt", os.path.normpath(target_dos)]))

    def test_each_answer_at_a_link_onto_its_own_target(self):
        # Keys at the question about longfile.txt, and what the run leaves.
        question = (b" Extracting longfilename2.txt to longfile.txt "
                    b"\nquellbox: file longfile.txt exists - overwrite" + PROMPT)
        cases = [
            (b"y", [], b"\n Overwritig longfile.txt OK   \n", 0, []),
            (b"n", [], b"\n Skipping longfile.txt OK   \n", 0, []),
            (b"s", [], b"\n Skipping longfile.txt OK   \n", 0, []),
            (b"r", [(b"Enter new name:", b"copy.txt\r")],
             b"\nEnter new name:copy.txt\n Extracting longfilename2.txt to copy.txt OK   \n", 0, ["copy.txt"]),
            (b"q", [], harness.abort_lines(1), 2, []),
        ]
        archive = plain_tar([member("longfilename1.txt", self.DATA),
                             member("longfilename2.txt", link="longfilename1.txt")])
        for key, more, tail, status, made in cases:
            with self.subTest(key=key), WorkDir() as w:
                r = run(["a.tar"], workdir=w.root, inputs={"a.tar": archive}, tty=True,
                        script=[(question, key)] + more)
                self.assertEqual(r.status, status, r.stdout)
                self.assertIn(question + key + tail, r.stdout)
                self.assertEqual(w.read("longfile.txt"), self.DATA)
                self.assertEqual(w.names(), sorted(["a.tar", "longfile.txt"] + made))
                for name in made:
                    self.assertEqual(w.read(name), self.DATA)
                    self.assertEqual(w.stat(name).st_ino, w.stat("longfile.txt").st_ino)


class LinksAreLinks(unittest.TestCase):
    """Where the file system has hard links, a link member is another name of
    its target's file, so a small archive cannot write its big member over
    and over."""

    def test_many_links_to_a_big_member_take_its_room_once(self):
        big = data_of(4 << 20, "big")
        links = ["l%02d" % i for i in range(30)] + ["sub/deep/l%02d" % i for i in range(10)]
        members = [member("big.bin", big)] + [member(name, link="big.bin") for name in links]
        members.append(member("chain", link="sub/deep/l09"))  # a link to a link
        with WorkDir() as w:
            r = run(["a.tar"], workdir=w.root, inputs={"a.tar": plain_tar(members)})
            self.assertEqual(r.status, 0, r.stdout)
            for name in links + ["chain"]:
                self.assertIn(b"xtracting %s OK   \n" % name.encode(), r.stdout)
            names = ["big.bin", "chain"] + links
            self.assertEqual(w.names(), sorted(names + ["a.tar"]))  # nothing left over
            first = w.stat("big.bin")
            for name in names:
                info = w.stat(name)
                self.assertEqual((info.st_dev, info.st_ino), (first.st_dev, first.st_ino), name)
            self.assertEqual(first.st_nlink, len(names))
            self.assertEqual(w.read("chain"), big)
            # About the member's size on the disk, not 42 times it.
            self.assertLess(first.st_blocks * 512, len(big) * 1.25)

    def test_a_link_to_a_target_that_replaced_a_users_file_gets_its_bytes(self):
        data = data_of(3000, "t")
        archive = plain_tar([member("t.dat", data), member("mine", link="t.dat")])
        with WorkDir() as w:
            with open(w.path("t.dat"), "wb") as fh:
                fh.write(b"old contents\n")
            r = run(["-y", "a.tar"], workdir=w.root, inputs={"a.tar": archive})
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(w.read("mine"), data)
            self.assertEqual(w.stat("mine").st_ino, w.stat("t.dat").st_ino)

    def test_a_file_at_the_link_name_is_asked_about_then_replaced_by_the_link(self):
        data = data_of(3000, "t")
        archive = plain_tar([member("t.dat", data), member("mine", link="t.dat"),
                             member("second", link="t.dat"), member("kept", link="t.dat")])
        with WorkDir() as w:
            for name, text in (("mine", b"my own\n"), ("kept", b"keep me\n"), ("other", b"theirs\n")):
                with open(w.path(name), "wb") as fh:
                    fh.write(text)
            os.link(w.path("other"), w.path("second"))  # a second name of a user's file
            r = run(["a.tar"], workdir=w.root, inputs={"a.tar": archive}, stdin=b"y\ny\nn\n")
            self.assertEqual(r.status, 0, r.stdout)
            for name in ("mine", "second"):
                self.assertIn(b"file %s exists - overwrite%s\n Overwritig %s OK   \n"
                              % (name.encode(), PROMPT, name.encode()), r.stdout)
                self.assertEqual(w.stat(name).st_ino, w.stat("t.dat").st_ino)
            self.assertEqual(w.read("kept"), b"keep me\n")
            self.assertEqual(w.read("other"), b"theirs\n")
            self.assertEqual(w.stat("other").st_nlink, 1)
            self.assertEqual(w.stat("t.dat").st_nlink, 3)


class LinksNeverReachAUsersFile(unittest.TestCase):
    """A link is made only from the very file this run made for its target."""

    def test_a_name_whose_hash_meets_a_made_file_gets_no_copy_of_a_users_file(self):
        # Found by a search: "rzpc8taa" and "secret.txt" agree in the 32 bits
        # of the name hash that once told made files apart, and the link's
        # target "secret.txt1ep104ba" (whose DOS name is secret.txt) and
        # "rzpc8taa" agree in the 32 bits that told their members apart.
        archive = plain_tar([member("rzpc8taa", b"made\n"),
                             member("stolen.txt", link="secret.txt1ep104ba")])
        with WorkDir() as w:
            r = run(["-y", "a.tar"], workdir=w.root,
                    inputs={"a.tar": archive, "secret.txt": b"the user's own\n"})
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(w.read("stolen.txt"), b"")
            self.assertEqual(w.read("secret.txt"), b"the user's own\n")
            self.assertEqual(w.stat("secret.txt").st_nlink, 1)

    def test_a_target_swapped_at_a_prompt_is_never_what_the_link_gets(self):
        data = data_of(5000, "made")
        archive = plain_tar([member("t.dat", data), member("other.txt", b"archive\n"),
                             member("link.dat", link="t.dat")])

        def renamed_over(w):
            os.replace(w.path("user"), w.path("t.dat"))

        def made_anew(w):  # the made file's number may go to the new one
            os.unlink(w.path("t.dat"))
            os.replace(w.path("user"), w.path("t.dat.new"))
            with open(w.path("t.dat.new"), "rb") as fh, open(w.path("t.dat"), "wb") as out:
                out.write(fh.read())
            os.unlink(w.path("t.dat.new"))

        def symlinked(w):
            os.unlink(w.path("t.dat"))
            os.symlink("user", w.path("t.dat"))

        def steps(at, swap):
            # No at other.txt's question, Yes at the link's; the swap just before one of them.
            script = []
            for name, key in (("other.txt", b"n"), ("link.dat", b"y")):
                question = b"%s exists - overwrite" % name.encode() + PROMPT
                script += [(question, swap), (b"", key)] if name == at else [(question, key)]
            return script

        # At the link's own question its source is open already: the link
        # gets the data this run made. Before it, the made file is gone.
        cases = [(swap, at, data if at == "link.dat" else b"")
                 for swap in (renamed_over, made_anew, symlinked) for at in ("other.txt", "link.dat")]
        for swap, at, expected in cases:
            with self.subTest(swap=swap.__name__, at=at), WorkDir() as w:
                with open(w.path("user"), "wb") as fh:
                    fh.write(b"the user's own\n")
                r = run(["a.tar"], workdir=w.root,
                        inputs={"a.tar": archive, "link.dat": b"old\n", "other.txt": b"mine\n"},
                        tty=True, script=steps(at, lambda tty: swap(w)))
                self.assertEqual(r.status, 0, r.stdout)
                self.assertEqual(w.read("link.dat"), expected)
                target = os.stat(w.path("t.dat"))
                self.assertNotEqual(w.stat("link.dat").st_ino, target.st_ino)
                self.assertEqual(target.st_nlink, 1)
                self.assertEqual(w.read("t.dat"), b"the user's own\n")

if __name__ == "__main__":
    unittest.main()

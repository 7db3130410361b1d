"""Tar archives that the end-to-end tests build at test time: from members
through Python's tarfile, and from header blocks built byte by byte for what
tarfile would not write (raw name bytes, odd checksums, foreign magics)."""

import io
import tarfile

WINTER = 856137600  # 1997-02-17 00:00:00 UTC: 16-02-1997 16:00 with TZ unset
SUMMER_1997 = 868000000  # 1997-07-04 07:06:40 UTC
POSIX_MAGIC = b"ustar\x0000"
GNU_MAGIC = b"ustar  \0"
END = b"\0" * 1024  # the two zero blocks that end an archive


def tar_of(members, mtime=SUMMER_1997, fmt=tarfile.USTAR_FORMAT, cut_after_end=False):
    """A tar archive of `members` in order, each one of:
    (name, data): a regular file, or with a name ending in "/" a directory
        (mode 755, data ignored); a name given as bytes is stored byte for
        byte;
    (TarInfo, data): added as it stands (data bytes, or None for no data).
    The archive ends at the end of tarfile's 10 KiB record, or with
    `cut_after_end` right after its two zero blocks."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for name, data in members:
            if isinstance(name, tarfile.TarInfo):
                tf.addfile(name, None if data is None else io.BytesIO(data))
                continue
            if isinstance(name, bytes):
                name = name.decode("utf-8", "surrogateescape")
            info = tarfile.TarInfo(name)
            info.mtime = mtime
            if name.endswith("/"):
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tf.addfile(info)
            else:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
        end = tf.offset
    if cut_after_end:
        return buf.getvalue()[:end + len(END)]
    return buf.getvalue()


def checksum(block, form=b"%06o\0 ", signed=False):
    """The block with its checksum field set, written in `form`; the sum over
    signed bytes when `signed`, as old tar programs made it."""
    block = bytearray(block)
    block[148:156] = b" " * 8
    total = sum(b - 256 if signed and b >= 0x80 else b for b in block)
    block[148:156] = (form % total)[:8].ljust(8, b"\0")
    return bytes(block)


def ustar_header(name, typeflag=b"0", size=0, linkname=b"", mtime=WINTER, mode=0o644,
                 magic=POSIX_MAGIC, fields=(), **sum_form):
    """One header block with the raw name bytes `name`; `fields` are
    (offset, bytes) pairs written over it before the checksum is set."""
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"%07o\0" % mode
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"%011o\0" % mtime
    block[156:157] = typeflag
    block[157:157 + len(linkname)] = linkname
    block[257:265] = magic
    for at, value in fields:
        block[at:at + len(value)] = value
    return checksum(block, **sum_form)


def pad(data):
    """The data padded with zeros to whole blocks."""
    return data + b"\0" * (-len(data) % 512)


def pax_record(key, value):
    """One pax record, its length counting itself."""
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d" % length + body


def raw_tar(members, mtime=WINTER):
    """A tar archive of (raw name bytes, data) members built block by block;
    data None is a directory."""
    out = bytearray()
    for name, data in members:
        if data is None:
            out += ustar_header(name, typeflag=b"5", mtime=mtime)
        else:
            out += ustar_header(name, size=len(data), mtime=mtime) + pad(data)
    return bytes(out + END)

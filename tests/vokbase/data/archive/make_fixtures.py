#!/usr/bin/env python3
"""Writes the byte fixtures of the archive tests.

Every byte is laid out here from the ".vka" format tables (see the comment at
the top of Vok/Src/Vok/vokbase/FileSubArchive.h), independently of the C++
code; the tests read these files and compare what the mount writes with them.
Run it from this folder; the outputs are checked in.
"""
import struct


def crc32_bzip2(data: bytes) -> int:
    """Polynomial 0x04C11DB7, most-significant bit first, initial 0xFFFFFFFF,
    final inversion; one bit at a time."""
    reg = 0xFFFFFFFF
    for byte in data:
        reg ^= byte << 24
        for _ in range(8):
            if reg & 0x80000000:
                reg = ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF
            else:
                reg = (reg << 1) & 0xFFFFFFFF
    return reg ^ 0xFFFFFFFF


assert crc32_bzip2(b"123456789") == 0xFC891918
assert crc32_bzip2(b"hello") == 0x1931653D

MAGIC = 0x41524330


def u32(v):
    return struct.pack("<I", v)


def u16(v):
    return struct.pack("<H", v)


def info(count, index_offset, version=258, magic=MAGIC):
    body = u32(magic) + u32(version) + u32(count) + u32(index_offset) + bytes(16)
    assert len(body) == 32
    return b"INFO" + u32(32) + body


def record(name, plain, stored, crc, time=0, flags=0):
    raw = name if isinstance(name, bytes) else name.encode()
    field = raw[:260] + bytes(max(0, 260 - len(raw)))
    rec = field + u32(plain) + u32(stored) + u32(crc) + u32(0) + u32(0) + u32(time) + u16(flags) + u16(0)
    assert len(rec) == 288
    return rec


class Archive:
    """Builds an archive chunk by chunk; members remember their index records."""

    def __init__(self, version=258, magic=MAGIC):
        self.version = version
        self.magic = magic
        self.chunks = b""
        self.index = []  # (data offset, stored size, record)

    def offset(self):
        return 44 + len(self.chunks)

    def member(self, name, plain_bytes, stored_bytes=None, flags=0, time=0, tag=b"FIL ", indexed=True):
        stored_bytes = plain_bytes if stored_bytes is None else stored_bytes
        rec = record(name, len(plain_bytes), len(stored_bytes), crc32_bzip2(plain_bytes), time, flags)
        data_offset = self.offset() + 8 + 288
        self.chunks += tag + u32(288 + len(stored_bytes)) + rec + stored_bytes
        entry = (data_offset, len(stored_bytes), rec)
        if indexed:
            self.index.append(entry)
        return entry

    def raw_chunk(self, tag, body, length=None):
        self.chunks += tag + u32(len(body) if length is None else length) + body

    def add_index(self, records=None):
        records = self.index if records is None else records
        at = self.offset()
        body = b"".join(u32(o) + u32(s) + r for o, s, r in records)
        self.chunks += b"IDX " + u32(len(body)) + body
        return at, len(records)

    def build(self, count=0, index_offset=0):
        return b"ARCH" + info(count, index_offset, self.version, self.magic) + self.chunks


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def cfil12(plain, block):
    return b"CFIL" + u32(257) + u32(len(plain)) + block


def raw_block(plain):
    return u16(0x8000 | len(plain)) + plain


# A new archive before and after its first close.
write("empty_new.vka", Archive().build())
a = Archive()
at, n = a.add_index()
write("empty_closed.vka", a.build(n, at))

# One plain member "a.txt" = "hello": 44 + 8 + 288 + 5 + 8 + 296 = 649 bytes.
a = Archive()
a.member("a.txt", b"hello")
at, n = a.add_index()
data = a.build(n, at)
assert len(data) == 649 and at == 345
write("one_member.vka", data)

# A compressed member whose only block is stored raw: "abc" does not shrink.
a = Archive()
a.member("r.bin", b"abc", cfil12(b"abc", raw_block(b"abc")), flags=0x80)
at, n = a.add_index()
write("raw_block.vka", a.build(n, at))

# A version-257 archive: compressed data hold only the 4-byte "CFIL".
a = Archive(version=257)
a.member("c.txt", b"hello", b"CFIL" + raw_block(b"hello"), flags=0x80)
a.member("p.txt", b"plain")
at, n = a.add_index()
write("v257.vka", a.build(n, at))
# ... and after "d.txt" = "abc" was written compressed into it: the member goes
# where the old index stood, in the 4-byte form, and the index follows it.
a = Archive(version=257)
a.member("c.txt", b"hello", b"CFIL" + raw_block(b"hello"), flags=0x80)
a.member("p.txt", b"plain")
a.member("d.txt", b"abc", b"CFIL" + raw_block(b"abc"), flags=0x80)
at, n = a.add_index()
write("v257_after_write.vka", a.build(n, at))

# A deleted member, an unknown chunk and a live member, without an index.
a = Archive()
a.member("gone.txt", b"bye", tag=b"FIL!")
a.raw_chunk(b"JUNK", b"xxxxx")
a.member("keep.txt", b"data")
write("deleted_unknown.vka", a.build())

# Chunks that must be rejected: a "FIL " chunk whose body is shorter than a
# record (skipped by its length), a good member, and a last chunk whose
# length reaches past the end of the file.
a = Archive()
a.raw_chunk(b"FIL ", b"shortbody!")
a.member("good.txt", b"fine")
a.raw_chunk(b"FIL ", record("past.txt", 4, 1000, 0) + b"abcd", length=288 + 1000)
write("bad_chunks.vka", a.build())

# Members after the index, as an earlier session that wrote members at the
# end of the file and did not rewrite the index leaves them.
a = Archive()
a.member("a.txt", b"hello")
at, n = a.add_index()
tail_entry = a.member("b/c.txt", b"tail", time=0x5F5E1000, indexed=False)
write("tail.vka", a.build(n, at))
# ... and after "n.txt" = "x" was written plain into it: the new member goes
# to the end of the file, the old index stays in the middle, and the new
# index lists the indexed member, the one found after the index and the new one.
a.index.append(tail_entry)
a.member("n.txt", b"x")
at, n = a.add_index()
write("tail_after_write.vka", a.build(n, at))

# An index record whose data reach past the end of the file, beside a good one.
a = Archive()
a.member("a.txt", b"hello")
records = list(a.index) + [(600, 1000, record("z.txt", 1000, 1000, 0))]
at, n = a.add_index(records)
write("index_past_end.vka", a.build(n, at))

# A member whose 260-byte name field holds no NUL.
a = Archive()
a.member(b"n" * 260, b"long")
write("long_name.vka", a.build())

# A file that begins like an archive but whose INFO magic is wrong.
a = Archive(magic=0x41524331)
at, n = a.add_index()
write("bad_magic.vka", a.build(n, at))

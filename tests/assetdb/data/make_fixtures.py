#!/usr/bin/env python3
"""Writes the byte fixtures of the asset database file.

Every body below is spelled out field by field from the file layout; this
script only joins the pieces, fills in the length field and applies the
scrambling rule (for versions above 33):

    k   = low byte of the seed, rotated right (p / 3) mod 8 times
    r   = (p + seed) mod 8
    out = (p mod 256) XOR rotr8(b, r) XOR k

Run it from this folder: python3 make_fixtures.py
"""

def u8(v): return bytes([v & 0xFF])
def u16(v): return (v & 0xFFFF).to_bytes(2, 'little')
def u32(v): return (v & 0xFFFFFFFF).to_bytes(4, 'little')
def u64(v): return (v & 0xFFFFFFFFFFFFFFFF).to_bytes(8, 'little')
def text(s):  # u32 length counting the NUL, the bytes, the NUL; "" is u32 0
    return u32(0) if not s else u32(len(s) + 1) + s.encode() + b'\0'

NULL_KUID = bytes([0xFF] * 8)
def kuid(user, content, version=None):
    if version is None:
        version = 127 if user < 0 else 0
    return u32(content) + u32((version << 25) | (user & 0x1FFFFFF))

EMPTY_ACS = b'ACS$' + u32(1) + u32(0) + u32(0)

def record(version, name='', kuid_bytes=kuid(-2, 1001), installed='', library=''):
    b = kuid_bytes
    b += u32(0)              # categories
    b += text(name)          # name
    b += u32(0) * 4          # regions, eras, keywords, editing
    b += text(installed) + text(library)
    b += u32(0)              # local
    b += NULL_KUID           # map kuid
    b += bytes([0, 1, 0, 0, 0, 1, 0, 0])  # flags 0x22, bit by bit
    state = [0] * 8
    for i in range(8):
        if i == 4 and version <= 27: continue
        if i == 7 and version <= 22: continue
        b += u8(state[i])
    if version > 22: b += u8(0)          # stamp is not the current counter
    b += bytes([1, 1, 1])                # privileges 2, 3, 4
    if version > 28: b += bytes([0, 0])  # links 0, 1
    if version > 32: b += u8(0)          # has scripts
    b += u32(0xFFFFFFFF)                 # size -1
    b += u32(0)                          # build 0.0
    b += u8(255)                         # rating
    b += u64(0) + u64(0)                 # installed, modified
    b += u32(0) + u32(0)                 # description, name override
    if version > 20: b += u32(0)         # files checksum
    return b

def body(version, records=None, table_a=None, dep=None, names=None, log=None,
         archive=None, download=None, ident=None):
    if records is None: records = [record(version)]
    b = u32(len(records)) + b''.join(records)
    b += table_a if table_a is not None else u32(0) + NULL_KUID
    if version > 25: b += u32(0) + NULL_KUID           # table B
    b += dep if dep is not None else u16(1) + u32(0)    # dependency table
    b += names if names is not None else u32(0) + u32(0)  # user-name cache
    if version >= 35: b += log if log is not None else u16(0) + u32(0) + u32(0)
    if version > 23: b += u32(0)                        # setting text 1
    if version > 35: b += u32(0) + u8(0)                # setting text 2, flag
    if version > 24: b += u8(0)                         # texture flag
    if version > 29: b += u32(38807) + u32(38807)       # builds
    if version > 30: b += u64(0)                        # kept value A
    if version >= 27: b += EMPTY_ACS                    # settings
    b += EMPTY_ACS                                      # per-author
    b += archive if archive is not None else u32(0) + u32(0)
    if version <= 31: b += u32(0)                       # dropped u32
    if version > 31: b += u64(0)                        # kept value B
    b += download if download is not None else u32(1) + u32(0) + u64(0) + u32(0)
    b += u32(0) + u32(0) + u32(0)                       # u32 0, u32, f32
    b += ident if ident is not None else u32(0xDEADD00D) + bytes([1, 2, 3, 1, 0x69, 0x1F, 0, 0])
    b += u8(0)                                          # revalidation flag
    return b

def rotr8(b, r): return ((b >> r) | (b << (8 - r))) & 0xFF if r else b

def scramble(data, start, seed):
    out = bytearray()
    for i, b in enumerate(data):
        p = start + i
        k = seed & 0xFF
        for _ in range(((p & 0xFFFFFFFF) // 3) % 8):
            k = rotr8(k, 1)
        r = (p + seed) % 8
        out.append((p & 0xFF) ^ rotr8(b, r) ^ k)
    return bytes(out)

def file(version, plain, seed=0, magic=0xCEEBA2DB, length_delta=0, stored_version=None):
    v = stored_version if stored_version is not None else version
    if version > 33:
        total = 16 + len(plain)
        head = u32(magic) + u32(v) + u32(total + length_delta) + u32(seed)
        return head + scramble(plain, 16, seed)
    total = 12 + len(plain)
    return u32(magic) + u32(v) + u32(total + length_delta) + plain

A = kuid(1, 1)
B = kuid(1, 2)

ARCHIVE_OK = (u32(0) + u32(1) + u32(1) + u8(1) + u32(7) + text('lib/one.vka') + text('one') +
              u32(0x1234) + u32(1) + kuid(-2, 1001) + bytes([0x65, 0x4E, 0x49, 0x41]))
ARCHIVE_BAD_TAG = ARCHIVE_OK[:-4] + bytes([0x41, 0x49, 0x4E, 0x65])

fixtures = {
    'v36_one_record.tdx': file(36, body(36)),
    'v34_one_record.tdx': file(34, body(34), seed=0x12345678),
    'v33_one_record.tdx': file(33, body(33)),
    'v22_one_record.tdx': file(22, body(22, records=[record(22, 'Old')])),
    'v20_one_record.tdx': file(20, body(20, records=[record(20, 'Old')])),
    'v36_archive.tdx': file(36, body(36, archive=ARCHIVE_OK)),
    # Two records installed in one folder of "local" (both KUIDs hash to
    # hash-04), the second in a form the load normalises.
    'v36_shared_folder.tdx': file(36, body(36, records=[
        record(36, 'One', kuid(5, 1), 'hash-04/a', 'local'),
        record(36, 'Two', kuid(1, 5), 'HASH-04\\.\\A', 'local')]), seed=0x5700),
    'bad_length.tdx': file(36, body(36), length_delta=1),
    'bad_magic.tdx': file(36, body(36), magic=0xCFEBA2DB),
    'bad_version37.tdx': file(36, body(36), stored_version=37),
    'bad_archive_tag.tdx': file(36, body(36, archive=ARCHIVE_BAD_TAG)),
    'bad_remap_cycle.tdx': file(36, body(36, table_a=u32(0) + B + A + A + B + NULL_KUID)),
    'bad_dependency_version.tdx': file(36, body(36, dep=u16(2) + u32(0))),
    'bad_log_version.tdx': file(36, body(36, log=u16(1) + u32(0) + u32(0))),
    'bad_user_names.tdx': file(36, body(36, names=u32(1) + u32(0))),
    'bad_download_version.tdx': file(36, body(36, download=u32(2) + u32(0) + u64(0) + u32(0))),
}

if __name__ == '__main__':
    for name, data in fixtures.items():
        with open(name, 'wb') as f:
            f.write(data)
        print(name, len(data))

#!/usr/bin/env python3
"""Independent NBT reader for the interoperability tests.

Reads one gzip member (checking the plain header: deflate, no flags,
modification time 0, operating system 255), decodes the named root compound
from the NBT byte layout (big-endian numbers, one tag byte per value, names and
strings with an unsigned 16-bit byte length), and prints the document as JSON:
every value becomes {"t": tag number, "v": payload}, a list also carries its
element tag as "e". Strings are decoded as Java's modified UTF-8, of which
plain UTF-8 without NUL or supplementary characters is a subset.

Usage: nbt_decode.py FILE OUT.json
Exits non-zero with a message on anything malformed, including bytes after the
root compound's end.
"""
import gzip
import json
import struct
import sys


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Bad("data ends early at byte %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        size = struct.calcsize(fmt)
        return struct.unpack(fmt, self.take(size))[0]

    def string(self):
        n = self.unpack(">H")
        raw = self.take(n).replace(b"\xc0\x80", b"\x00")
        text = raw.decode("utf-8", errors="surrogatepass")
        # Pairs of 3-byte surrogates are one supplementary character.
        return text.encode("utf-16", errors="surrogatepass").decode("utf-16")

    def payload(self, tag, depth):
        if depth > 600:
            raise Bad("nesting too deep")
        if tag == 1:
            return self.unpack(">b")
        if tag == 2:
            return self.unpack(">h")
        if tag == 3:
            return self.unpack(">i")
        if tag == 4:
            return self.unpack(">q")
        if tag == 5:
            return self.unpack(">f")
        if tag == 6:
            return self.unpack(">d")
        if tag == 7:
            n = self.unpack(">i")
            return list(struct.unpack(">%db" % n, self.take(n)))
        if tag == 8:
            return self.string()
        if tag == 9:
            elem = self.unpack(">B")
            n = self.unpack(">i")
            if n < 0:
                raise Bad("negative list length")
            if n > 0 and not 1 <= elem <= 12:
                raise Bad("list of tag %d" % elem)
            return {"e": elem, "items": [self.value(elem, depth + 1) for _ in range(n)]}
        if tag == 10:
            out = {}
            while True:
                t = self.unpack(">B")
                if t == 0:
                    return out
                name = self.string()
                if name in out:
                    raise Bad("name %r twice in one compound" % name)
                out[name] = self.value(t, depth + 1)
        if tag == 11:
            n = self.unpack(">i")
            return list(struct.unpack(">%di" % n, self.take(4 * n)))
        if tag == 12:
            n = self.unpack(">i")
            return list(struct.unpack(">%dq" % n, self.take(8 * n)))
        raise Bad("unknown tag %d" % tag)

    def value(self, tag, depth):
        p = self.payload(tag, depth)
        if tag == 9:
            return {"t": 9, "e": p["e"], "v": p["items"]}
        return {"t": tag, "v": p}


def main():
    path, out_path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < 18 or raw[:4] != b"\x1f\x8b\x08\x00":
        raise Bad("not a plain gzip member")
    if raw[4:8] != b"\x00\x00\x00\x00" or raw[9] != 255:
        raise Bad("gzip header has a time or an operating system")
    doc = gzip.decompress(raw)
    r = Reader(doc)
    if r.unpack(">B") != 10:
        raise Bad("root is not a compound")
    root_name = r.string()
    root = r.payload(10, 0)
    if r.pos != len(doc):
        raise Bad("%d bytes after the root" % (len(doc) - r.pos))
    with open(out_path, "w") as f:
        json.dump({"name": root_name, "root": {"t": 10, "v": root}}, f)


if __name__ == "__main__":
    try:
        main()
    except (Bad, OSError, EOFError, struct.error, UnicodeDecodeError) as e:
        sys.stderr.write("nbt_decode: %s\n" % e)
        sys.exit(1)

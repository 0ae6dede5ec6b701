#!/usr/bin/python3
"""PNG files for the clipboard tests, independent of the daemon's codec.
  png_tool.py make W H OUT [N]      an 8-bit RGBA PNG; a noise row every N makes it big
  png_tool.py bomb W H OUT          a header claiming WxH over a tiny IDAT
  png_tool.py pixels IN             "W H <sha256 of the RGBA rows>"
  png_tool.py header IN             "W H <bytes of the inflated rows>"
"""
import hashlib, os, struct, sys, zlib

def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)

def write(path, w, h, rows, depth=8, ctype=6):
    ihdr = struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(rows, 6)) + chunk(b'IEND', b'')
    open(path, 'wb').write(data)

def pattern(w, h, noise):
    out = bytearray()
    base = bytes((x * 7) % 256 for x in range(w))
    for y in range(h):
        out += b'\x00'
        if noise and y % noise == 0:
            out += os.urandom(w * 4)
        else:
            row = bytearray(w * 4)
            row[0::4] = base
            row[1::4] = bytes([(y * 3) % 256]) * w
            row[2::4] = bytes([100]) * w
            row[3::4] = bytes([255]) * w
            out += row
    return bytes(out)

def unfilter(data, w, h, bpp):
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    pos = 0
    for _ in range(h):
        f = data[pos]; pos += 1
        line = bytearray(data[pos:pos + stride]); pos += stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out += line
        prev = line
    return bytes(out)

def header(path):
    """W H and the length of the decompressed image data (a whole transfer)."""
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    pos, idat, w, h = 8, [], 0, 0
    while pos < len(data):
        n, = struct.unpack('>I', data[pos:pos + 4]); t = data[pos + 4:pos + 8]
        if t == b'IHDR':
            w, h = struct.unpack('>II', data[pos + 8:pos + 16])
        elif t == b'IDAT':
            idat.append(data[pos + 8:pos + 8 + n])
        pos += 12 + n
    return '%d %d %d' % (w, h, len(zlib.decompress(b''.join(idat))))

def pixels(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    pos, idat, w = 8, b'', None
    while pos < len(data):
        n, = struct.unpack('>I', data[pos:pos + 4]); t = data[pos + 4:pos + 8]; d = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if t == b'IHDR':
            w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', d)
            assert depth == 8 and ctype == 6 and interlace == 0, 'only 8-bit RGBA'
        elif t == b'IDAT':
            idat += d
    rgba = unfilter(zlib.decompress(idat), w, h, 4)
    return '%d %d %s' % (w, h, hashlib.sha256(rgba).hexdigest())

if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'make':
        w, h = int(sys.argv[2]), int(sys.argv[3])
        write(sys.argv[4], w, h, pattern(w, h, int(sys.argv[5]) if len(sys.argv) > 5 else 0))
    elif cmd == 'bomb':
        w, h = int(sys.argv[2]), int(sys.argv[3])
        write(sys.argv[4], w, h, b'\x00' * 64)
    elif cmd == 'header':
        print(header(sys.argv[2]))
    elif cmd == 'pixels':
        print(pixels(sys.argv[2]))

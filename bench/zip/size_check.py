#!/usr/bin/env python3
"""Compares an archive's Deflate data with plain zlib level 5 on the same files.

Usage: size_check.py FOLDER ARCHIVE

For every entry of ARCHIVE (as the archive writer makes it: AE-2 entries, or
plain Deflate when unencrypted), takes the stored bytes without the AES salt,
verifier and MAC, and compares the sum with the raw Deflate output of zlib at
level 5 (32 KiB window, memory level 8) of every file below FOLDER. Prints
both sums and their ratio; exits 1 if the archive needs more than 0.1 % over
zlib.
"""
import os
import sys
import zipfile
import zlib

AES_OVERHEAD = 16 + 2 + 10  # salt, password verifier, MAC


def zlib5(path):
    c = zlib.compressobj(5, zlib.DEFLATED, -15, 8)
    n = 0
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            n += len(c.compress(b))
    return n + len(c.flush())


def main():
    folder, archive = sys.argv[1], sys.argv[2]
    ours = 0
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            ours += info.compress_size - (AES_OVERHEAD if info.compress_type == 99 else 0)
    theirs = 0
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in filenames:
            p = os.path.join(dirpath, name)
            if os.path.isfile(p) and not os.path.islink(p):
                theirs += zlib5(p)
        # A directory entry holds the end of an empty Deflate stream.
        theirs += 2 * len(dirnames)
    print("deflate bytes: archive %d, zlib level 5 %d, ratio %.5f" % (ours, theirs, ours / max(theirs, 1)))
    return 0 if ours <= theirs * 1.001 else 1


if __name__ == "__main__":
    sys.exit(main())

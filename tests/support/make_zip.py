# Writes a zip archive for the installer tests with Python's zipfile. Reads a JSON list of
# members from standard input: {"name", "text"} for a file, {"name", "link": target} for a
# symbolic-link member, {"name", "zeros": n} for n zero bytes (deflated), {"name", "random": n}
# for n random bytes (stored), {"dir": name} for a folder member. The archive goes to argv[1].
import json, os, sys, zipfile, zlib


class RepeatedBlocks:
    """Deflates a member written in blocks of equal bytes (the zeros). Each block ends with a
    full flush, which leaves the compressor as it started, so every block deflates to the same
    bytes: they are compressed once and repeated, and a member of gigabytes takes a second."""

    def __init__(self):
        self._z = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
        self._done = {}

    def compress(self, data):
        if data not in self._done:
            self._done[data] = self._z.compress(data) + self._z.flush(zlib.Z_FULL_FLUSH)
        return self._done[data]

    def flush(self):
        return self._z.flush()


spec = json.loads(sys.stdin.read())
path = sys.argv[1]
with zipfile.ZipFile(path, "w") as z:
    for m in spec:
        if "dir" in m:
            z.writestr(zipfile.ZipInfo(m["dir"]), b"")
        elif "link" in m:
            info = zipfile.ZipInfo(m["name"])
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, m["link"])
        elif "zeros" in m:
            info = zipfile.ZipInfo(m["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=True) as f:
                f._compressor = RepeatedBlocks()
                chunk = bytes(1 << 20)
                left = m["zeros"]
                while left > 0:
                    n = min(left, len(chunk))
                    f.write(chunk[:n])
                    left -= n
        elif "random" in m:
            z.writestr(zipfile.ZipInfo(m["name"]), os.urandom(m["random"]), zipfile.ZIP_STORED)
        else:
            z.writestr(m["name"], m["text"])

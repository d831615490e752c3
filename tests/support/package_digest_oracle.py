"""An independent reading of the package digest, written for the tests with the system
interpreter's json and hashlib: python3 package_digest_oracle.py digest|canon <folder>..."""
import hashlib
import json
import os
import sys

COVERED = (".py", ".json", ".png", ".txt")
TEXT = (".py", ".json", ".txt")


def manifest_of(pkg):
    path = os.path.join(pkg, "plugin.json")
    with open(path, "rb") as f:
        raw = f.read()
    try:
        m = json.loads(raw.decode("utf-8"))
    except Exception:
        return raw, None
    return raw, (m if isinstance(m, dict) else None)


def canon(manifest):
    m = dict(manifest)
    m["sig"] = ""
    return json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def digest(pkg):
    if not os.path.isfile(os.path.join(pkg, "plugin.json")):
        return None
    try:
        raw, manifest = manifest_of(pkg)
    except OSError:
        return None
    files = {}
    if manifest is not None:
        entry = manifest.get("entry")
        if (isinstance(entry, str) and entry and not any(s in entry for s in ("/", "\\", ".."))
                and os.path.isfile(os.path.join(pkg, entry))):
            files[entry] = os.path.join(pkg, entry)
    schema = os.path.join(pkg, "settings.schema.json")
    if os.path.isfile(schema):
        files["settings.schema.json"] = schema
    for top in ("widgets", "screen", "icons"):
        base = os.path.join(pkg, top)
        if not os.path.isdir(base):
            continue
        for root, dirs, names in os.walk(base):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d != "__pycache__"]
            for n in names:
                full = os.path.join(root, n)
                if n.startswith(".") or not n.lower().endswith(COVERED) or not os.path.isfile(full):
                    continue
                files[os.path.relpath(full, pkg).replace(os.sep, "/")] = full
    h = hashlib.sha256(b"plugin.json")
    h.update(canon(manifest).encode("ascii") if manifest is not None else raw)
    for rel in sorted(files):
        try:
            with open(files[rel], "rb") as f:
                data = f.read()
        except OSError:
            continue
        if rel.lower().endswith(TEXT):
            data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        h.update(rel.encode("utf-8", "surrogateescape"))
        h.update(data)
    return h.hexdigest()


if __name__ == "__main__":
    mode = sys.argv[1]
    for folder in sys.argv[2:]:
        if mode == "digest":
            print(digest(folder))
        else:
            print(canon(manifest_of(folder)[1]))

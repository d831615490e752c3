#!/usr/bin/python3
"""Fetches the brand fonts of the first-run pages and writes them as TrueType files.

Usage: fetch_brand_fonts.py [resources/fonts]

Both families are under the SIL Open Font License 1.1 and come from the npm registry's
Fontsource packages (pinned below), which ship WOFF2 files split by script. The Latin
subsets are unpacked losslessly to TrueType with fontTools (Debian: python3-fonttools
python3-brotli) and written under the names the program loads; each family's licence goes
beside them. The Bricolage Grotesque instance is named after its optical size ("... 96pt
ExtraBold"); its names are set to the plain family with the ExtraBold style, the family the
program asks for (that licence reserves no font name). Run once; the results are committed.
"""
import io
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from fontTools.ttLib import TTFont

# Name table entries (name id -> text) written over a converted font's own.
RENAME = {
    "BricolageGrotesque-ExtraBold.ttf": {
        1: "Bricolage Grotesque ExtraBold",
        2: "Regular",
        4: "Bricolage Grotesque ExtraBold",
        6: "BricolageGrotesque-ExtraBold",
        16: "Bricolage Grotesque",
        17: "ExtraBold",
    },
}

PACKAGES = {
    "@fontsource-variable/playfair-display@5.3.0": {
        "package/files/playfair-display-latin-wght-normal.woff2": "PlayfairDisplay-VF.ttf",
        "package/files/playfair-display-latin-wght-italic.woff2": "PlayfairDisplay-Italic-VF.ttf",
        "package/LICENSE": "OFL-PlayfairDisplay.txt",
    },
    "@fontsource/bricolage-grotesque@5.3.0": {
        "package/files/bricolage-grotesque-latin-800-normal.woff2": "BricolageGrotesque-ExtraBold.ttf",
        "package/LICENSE": "OFL-BricolageGrotesque.txt",
    },
}


def npm_pack(spec: str, into: Path) -> Path:
    out = subprocess.run(["npm", "pack", "--silent", spec], cwd=into, check=True, capture_output=True, text=True)
    return into / out.stdout.strip().splitlines()[-1]


def main() -> int:
    dest = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "fonts"
    dest.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for spec, files in PACKAGES.items():
            with tarfile.open(npm_pack(spec, Path(tmp))) as tar:
                for member, name in files.items():
                    data = tar.extractfile(member).read()
                    if name.endswith(".ttf"):
                        font = TTFont(io.BytesIO(data))
                        font.flavor = None  # plain sfnt: what every font loader reads
                        for name_id, text in RENAME.get(name, {}).items():
                            font["name"].removeNames(nameID=name_id)
                            font["name"].setName(text, name_id, 3, 1, 0x409)
                        font.save(str(dest / name))
                    else:
                        (dest / name).write_bytes(data)
                    print(f"{spec}: {member} -> {dest / name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Draws the service pictures of the first-run tiles and the settings' service cards.

Our own simple artwork: a square in the service's colour, lit from the top left, with the
service's Font Awesome glyph in white (the icon font vendored under resources/fonts). The
glyph sits inside the middle band, so a tile that crops the square to a wide header still
shows all of it. Run once; the PNGs are committed under resources/assets/services.
"""
import sys
from pathlib import Path

from PyQt5.QtCore import QPointF, QRectF, Qt
from PyQt5.QtGui import (QColor, QFont, QFontDatabase, QGuiApplication, QImage, QPainter, QRadialGradient,
                         QLinearGradient)

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "resources" / "assets" / "services"
FONTS = ROOT / "resources" / "fonts"
SIZE = 512

# file -> (top-left colour, bottom-right colour, glyph name)
SERVICES = {
    "spotify.png": ("#1ed760", "#0f7a3a", "fa5b.spotify"),
    "smarthome.png": ("#ffb347", "#e0611c", "fa5s.lightbulb"),
    "discord.png": ("#7983f5", "#3c45c2", "fa5b.discord"),
    "obs.png": ("#9a98f0", "#4a47a8", "fa5s.broadcast-tower"),
    "printer.png": ("#5cc8e8", "#1f6f9c", "fa5s.print"),
    "account.png": ("#ff7a45", "#c2360b", "fa5s.user-circle"),
}


def codepoints():
    table = {}
    for line in (FONTS / "fa5-codepoints.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        name, code = line.split()
        table[name] = int(code, 16)
    return table


def draw(top: str, bottom: str, glyph: int, family: str) -> QImage:
    img = QImage(SIZE, SIZE, QImage.Format_ARGB32)
    img.fill(Qt.transparent)
    p = QPainter(img)
    p.setRenderHint(QPainter.Antialiasing)
    p.setRenderHint(QPainter.TextAntialiasing)
    ground = QLinearGradient(QPointF(0, 0), QPointF(SIZE, SIZE))
    ground.setColorAt(0.0, QColor(top))
    ground.setColorAt(1.0, QColor(bottom))
    p.fillRect(0, 0, SIZE, SIZE, ground)
    light = QRadialGradient(QPointF(SIZE * 0.28, SIZE * 0.22), SIZE * 0.75)
    light.setColorAt(0.0, QColor(255, 255, 255, 70))
    light.setColorAt(1.0, QColor(255, 255, 255, 0))
    p.fillRect(0, 0, SIZE, SIZE, light)
    font = QFont(family)
    font.setPixelSize(int(SIZE * 0.34))
    p.setFont(font)
    p.setPen(QColor(0, 0, 0, 50))
    p.drawText(QRectF(0, 6, SIZE, SIZE), Qt.AlignCenter, chr(glyph))
    p.setPen(QColor("#ffffff"))
    p.drawText(QRectF(0, 0, SIZE, SIZE), Qt.AlignCenter, chr(glyph))
    p.end()
    return img


def main() -> int:
    app = QGuiApplication(sys.argv + ["-platform", "offscreen"])  # noqa: F841 (must stay alive)
    solid = QFontDatabase.applicationFontFamilies(QFontDatabase.addApplicationFont(str(FONTS / "fa-solid-900.ttf")))
    brands = QFontDatabase.applicationFontFamilies(QFontDatabase.addApplicationFont(str(FONTS / "fa-brands-400.ttf")))
    table = codepoints()
    OUT.mkdir(parents=True, exist_ok=True)
    for name, (top, bottom, glyph) in SERVICES.items():
        family = brands[0] if glyph.startswith("fa5b.") else solid[0]
        draw(top, bottom, table[glyph], family).save(str(OUT / name))
    return 0


if __name__ == "__main__":
    sys.exit(main())

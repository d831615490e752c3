#!/usr/bin/python3
"""Draws the program's logo and window icon in white (dark theme) and black (light theme).

Our own simple artwork: a deck outline with four slider tracks and knobs. Run once; the PNGs
are committed under resources/images.
"""
import sys
from pathlib import Path

from PyQt5.QtCore import QRectF, Qt
from PyQt5.QtGui import QColor, QFont, QGuiApplication, QImage, QPainter, QPen

OUT = Path(__file__).resolve().parent.parent / "resources" / "images"


def draw_mark(p: QPainter, rect: QRectF, color: QColor) -> None:
    pen = QPen(color, rect.width() * 0.06)
    pen.setCapStyle(Qt.RoundCap)
    p.setPen(pen)
    p.setBrush(Qt.NoBrush)
    inset = rect.width() * 0.06
    body = rect.adjusted(inset, inset, -inset, -inset)
    p.drawRoundedRect(body, body.width() * 0.18, body.width() * 0.18)
    knobs = [0.35, 0.65, 0.5, 0.25]
    for i, k in enumerate(knobs):
        x = body.left() + body.width() * (0.2 + 0.2 * i)
        top, bottom = body.top() + body.height() * 0.22, body.bottom() - body.height() * 0.22
        p.setPen(QPen(color, rect.width() * 0.035, Qt.SolidLine, Qt.RoundCap))
        p.drawLine(int(x), int(top), int(x), int(bottom))
        y = top + (bottom - top) * k
        p.setPen(Qt.NoPen)
        p.setBrush(color)
        r = rect.width() * 0.055
        p.drawEllipse(QRectF(x - r, y - r, 2 * r, 2 * r))


def icon(color: QColor, size: int) -> QImage:
    img = QImage(size, size, QImage.Format_ARGB32)
    img.fill(Qt.transparent)
    p = QPainter(img)
    p.setRenderHint(QPainter.Antialiasing)
    draw_mark(p, QRectF(0, 0, size, size), color)
    p.end()
    return img


def logo(color: QColor) -> QImage:
    w, h = 520, 128
    img = QImage(w, h, QImage.Format_ARGB32)
    img.fill(Qt.transparent)
    p = QPainter(img)
    p.setRenderHint(QPainter.Antialiasing)
    draw_mark(p, QRectF(0, 0, h, h), color)
    f = QFont("DejaVu Sans", 44)
    f.setBold(True)
    p.setFont(f)
    p.setPen(color)
    p.drawText(QRectF(h + 16, 0, w - h - 16, h), Qt.AlignVCenter | Qt.AlignLeft, "OSTREL")
    p.end()
    return img


def main() -> int:
    app = QGuiApplication(sys.argv + ["-platform", "offscreen"])  # noqa: F841 (must stay alive)
    OUT.mkdir(parents=True, exist_ok=True)
    white, black = QColor("#ffffff"), QColor("#000000")
    icon(white, 256).save(str(OUT / "FavWhite.png"))
    icon(black, 256).save(str(OUT / "FavBlack.png"))
    logo(white).save(str(OUT / "LogoWhite.png"))
    logo(black).save(str(OUT / "LogoBlack.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

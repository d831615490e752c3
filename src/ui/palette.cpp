#include "ui/legible.h"
#include "ui/palette.h"

namespace ostrel {
inline namespace Palette {

QString BG = QStringLiteral("#151517");
QString CARD = QStringLiteral("#2c2c2e");
QString CARD2 = QStringLiteral("#3a3a3c");
QString WHITE = QStringLiteral("#ffffff");
QString GRAY = QStringLiteral("#98989e");
QString SEP = QStringLiteral("#38383a");
QString ACCENT_TEXT = QStringLiteral("#ff4d14");  // rebound by apply_theme
QString GREEN_TEXT = QStringLiteral("#30d158");   // rebound by apply_theme

const QString ACCENT = QStringLiteral("#ff4d14");
const QString ON_ACCENT = QStringLiteral("#190a04");
const QString ACCENT_HOVER = QStringLiteral("#ff6a3a");
const QString ACCENT_PRESSED = QStringLiteral("#e84612");
const QString GREEN = QStringLiteral("#30d158");
const QString ON_GREEN = QStringLiteral("#06210f");
const QString ORANGE = QStringLiteral("#ff9f0a");
const QString RED = QStringLiteral("#ff453a");
const QString DANGER_FILL = QStringLiteral("#d12c22");
const QString DANGER_FILL_HOVER = QStringLiteral("#d93027");
const QString DANGER_FILL_PRESSED = QStringLiteral("#b8241b");
const QString PURPLE = QStringLiteral("#bf5af2");

const QString S5_BG = QStringLiteral("#0b0b0d");
const QString S5_CARD = QStringLiteral("#17171a");
const QString S5_CARD2 = QStringLiteral("#202024");
const QString S5_SEP = QStringLiteral("#2b2b30");
const QString S5_ORANGE = QStringLiteral("#FF4D14");
const QString S5_WHITE = QStringLiteral("#f2f2f3");
// The greys are held to the lightest ground the panels show: the dark glass over the
// background's lightest patch (#333235), under a raised fill of 8 % white for S5_GREY (rail
// items, segments) and 4 % for S5_DIM (captions, hints, placeholders), each moved just far
// enough, as _legible_on moves a colour (they were #9a9aa2 and #878790, under 4.5:1 there).
const QString S5_GREY = QStringLiteral("#b1b1b7");
const QString S5_DIM = QStringLiteral("#a7a7ae");
const QString S5_PANEL_LIGHTEST = QStringLiteral("#434245");
const QString S5_WIRE = QStringLiteral("#3a3a40");
const QString S5_RED = QStringLiteral("#ff5247");
const QString S5_GREEN = QStringLiteral("#34d35e");
const QString S5_KNOB = QStringLiteral("#bdbdc4");
const QString S5_TABTXT = ON_ACCENT;

QString S5_RED_TEXT() {
  static const QString ink = _legible_on(S5_RED, S5_PANEL_LIGHTEST);
  return ink;
}

QString FONT() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Segoe UI");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("-apple-system");
#else
  return QStringLiteral("sans-serif");
#endif
}

QString MONO() { return QStringLiteral("JetBrains Mono"); }

QString S5_DISP() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Bahnschrift");
#else
  return FONT();
#endif
}

QString S5_MONO() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Consolas");
#else
  return MONO();
#endif
}

}  // namespace Palette
}  // namespace ostrel

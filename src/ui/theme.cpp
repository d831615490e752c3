#include "ui/theme.h"

#include "core/capabilities.h"
#include "core/settings.h"
#include "ui/fa_icon.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/screen_fit.h"
#include "ui/standard_dialogs.h"
#include "ui/style_builders.h"

#include <QApplication>
#include <QColor>

// The spin boxes' arrows live in a static library's resources, which the linker would
// otherwise drop.
static void ostrel_init_theme_arrows_resource() { Q_INIT_RESOURCE(ui_arrows); }

namespace ostrel {

const ThemeTable ThemeManager::DARK = {
    {QStringLiteral("BG"), QStringLiteral("#151517")},    {QStringLiteral("CARD"), QStringLiteral("#2c2c2e")},
    {QStringLiteral("CARD2"), QStringLiteral("#3a3a3c")}, {QStringLiteral("WHITE"), QStringLiteral("#ffffff")},
    {QStringLiteral("GRAY"), QStringLiteral("#98989e")},  {QStringLiteral("SEP"), QStringLiteral("#38383a")},
};

const ThemeTable ThemeManager::LIGHT = {
    {QStringLiteral("BG"), QStringLiteral("#f2f2f7")},    {QStringLiteral("CARD"), QStringLiteral("#ffffff")},
    {QStringLiteral("CARD2"), QStringLiteral("#e5e5ea")}, {QStringLiteral("WHITE"), QStringLiteral("#000000")},
    {QStringLiteral("GRAY"), QStringLiteral("#000000")},  {QStringLiteral("SEP"), QStringLiteral("#d1d1d6")},
};

const ThemeTable& ThemeManager::palette(const QString& mode) {
  return mode == QLatin1String("dark") ? DARK : LIGHT;
}

QString STYLE;

QString _build_global_style() {
  QString s;
  s += QStringLiteral("QWidget { background: transparent; color: %1; font-family: \"%2\"; }\n").arg(WHITE, FONT());
  s += QStringLiteral("QMainWindow, QDialog { background: %1; }\n").arg(BG);
  s += QStringLiteral("QLabel { background: transparent; }\n");
  s += QStringLiteral(
           "QLineEdit { background: %1; color: %2; border: none; border-radius: 10px; "
           "padding: 10px 14px; font-size: 14px; selection-background-color: %3; selection-color: %4; }\n")
           .arg(CARD2, WHITE, ACCENT, ON_ACCENT);
  s += QStringLiteral("QLineEdit::placeholder { color: %1; }\n").arg(GRAY);
  s += QStringLiteral(
           "QListWidget { background: %1; border: none; border-radius: 12px; padding: 4px; outline: none; "
           "font-size: 13px; }\n")
           .arg(CARD);
  s += QStringLiteral("QListWidget::item { padding: 10px 14px; border-radius: 8px; color: %1; }\n").arg(WHITE);
  s += QStringLiteral("QListWidget::item:selected { background: %1; color: %2; }\n").arg(ACCENT, ON_ACCENT);
  s += QStringLiteral("QListWidget::item:hover:!selected { background: %1; }\n").arg(CARD2);
  s += QStringLiteral("QScrollBar:vertical { background: transparent; width: 4px; margin: 0px; }\n");
  s += QStringLiteral(
      "QScrollBar::handle:vertical { background: rgba(255,255,255,0.50); border-radius: 2px; min-height: 20px; }\n");
  s += QStringLiteral("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n");
  s += QStringLiteral(
           "QComboBox { background: %1; color: %2; border: none; border-radius: 8px; padding: 6px 10px; "
           "font-size: 13px; }\n")
           .arg(CARD2, WHITE);
  s += QStringLiteral("QComboBox::drop-down { border: none; width: 24px; }\n");
  s += QStringLiteral("QComboBox::down-arrow { image: none; }\n");
  s += QStringLiteral(
           "QComboBox QAbstractItemView { background: %1; color: %2; border: none; selection-background-color: %3; "
           "selection-color: %4; padding: 4px; }\n")
           .arg(CARD, WHITE, ACCENT, ON_ACCENT);
  s += QStringLiteral(
           "QSpinBox, QDoubleSpinBox { background: %1; color: %2; border: none; border-radius: 9px; "
           "padding: 6px 30px 6px 12px; font-size: 13px; selection-background-color: %3; selection-color: %4; }\n")
           .arg(CARD2, WHITE, ACCENT, ON_ACCENT);
  s += QStringLiteral(
      "QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { "
      "subcontrol-origin: border; width: 22px; border: none; background: transparent; border-radius: 6px; }\n");
  s += QStringLiteral(
      "QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-position: top right; "
      "margin: 3px 4px 0px 0px; }\n");
  s += QStringLiteral(
      "QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-position: bottom right; "
      "margin: 0px 4px 3px 0px; }\n");
  s += QStringLiteral(
      "QSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::up-button:hover, "
      "QDoubleSpinBox::down-button:hover { background: rgba(255,255,255,0.10); }\n");
  s += _spin_arrow_rules(QStringLiteral("QSpinBox"), GRAY, WHITE);
  s += _spin_arrow_rules(QStringLiteral("QDoubleSpinBox"), GRAY, WHITE);
  return s;
}

void apply_theme(const QString& mode) {
  const ThemeTable& t = ThemeManager::palette(mode);
  BG = t.value(QStringLiteral("BG"));
  CARD = t.value(QStringLiteral("CARD"));
  CARD2 = t.value(QStringLiteral("CARD2"));
  WHITE = t.value(QStringLiteral("WHITE"));
  // The secondary grey sits on the see-through panels as well as on the theme's greys: it is
  // held to the hardest ground a panel can show (the glass over the background's extreme).
  // A little past 4.5:1: small text is drawn blended and never reaches its full colour.
  GRAY = _legible_on(_legible_on(t.value(QStringLiteral("GRAY")), t.value(QStringLiteral("CARD2")), 4.8),
                     (mode == QLatin1String("dark") ? _dark_glass_ceiling() : _light_glass_floor()).name(), 4.8);
  SEP = t.value(QStringLiteral("SEP"));
  // CARD2 is the ground nearest the text's own lightness in both themes: what reads there
  // reads on BG and CARD too.
  ACCENT_TEXT = _legible_on(ACCENT, CARD2);
  GREEN_TEXT = _legible_on(GREEN, CARD2);
  STYLE = _build_global_style();
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // The icon font needs the application's font database; start-up lands here first.
    _load_icon_fonts();
    ostrel_init_theme_arrows_resource();
    qApp->setStyleSheet(STYLE);
    _theme_standard_dialogs();
    // The toolkit's dialogs, like the program's own windows, open within the screen.
    _keep_windows_on_screen();
  }
  open_settings()->setValue(QStringLiteral("theme_mode"), mode);
}

bool _is_light_mode() { return QColor(BG).lightnessF() > 0.5; }

namespace {
// The icon font is embedded, so before the application exists we can only tell whether its
// files and name table are there; loading them (which needs the application) confirms it.
struct IconFontProbe {
  IconFontProbe() {
    _register_capability_probe([] { HAS_ICON_FONT = _icon_font_resources_present(); });
  }
} icon_font_probe;
}  // namespace

}  // namespace ostrel

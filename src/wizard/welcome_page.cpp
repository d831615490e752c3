/*
 * Shows the greeting with its start and skip buttons and plays an entrance animation once per page
 * object. The constructor loads the bundled fonts, then lays out the items from top to bottom and
 * keeps pointers to the five that will move. The first show event queues the intro, which staggers
 * them by delay; later shows only restyle. The buttons just call the callbacks passed in, so the
 * owner decides what comes next.
 */
#include "wizard/welcome_page.h"

#include "core/log.h"
#include "core/paths.h"
#include "ui/palette.h"
#include "ui/pill_button.h"
#include "ui/style_builders.h"
#include "wizard/wizard_style.h"

#include <QAbstractAnimation>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

bool WelcomePage::_fonts_loaded = false;

const QStringList WelcomePage::_BRAND_FONT_FILES = {
    QStringLiteral("PlayfairDisplay-VF.ttf"),          QStringLiteral("PlayfairDisplay-Italic-VF.ttf"),
    QStringLiteral("BricolageGrotesque-ExtraBold.ttf"), QStringLiteral("JetBrainsMono-Regular.ttf"),
    QStringLiteral("JetBrainsMono-Bold.ttf")};

// Returns the families registered by this call, so every call after the first gives an empty list.
// The flag is shared by all pages and set before the work, so a failed load is not tried again.
QStringList WelcomePage::_load_brand_fonts() {
  QStringList families;
  if (_fonts_loaded) return families;
  _fonts_loaded = true;
  run_contained(
      [&] {
        const QDir fonts(QDir(_BASE_DIR()).filePath(QStringLiteral("fonts")));
        for (const QString& name : _BRAND_FONT_FILES) {
          const QString path = fonts.filePath(name);
          if (!QFile::exists(path)) continue;
          const int id = QFontDatabase::addApplicationFont(path);
          // addApplicationFont gives -1 for a file it cannot use, which is skipped like a missing
          // one.
          if (id >= 0) families += QFontDatabase::applicationFontFamilies(id);
        }
      },
      QStringLiteral("brand fonts"));
  return families;
}

WelcomePage::WelcomePage(std::function<void()> on_next, std::function<void()> on_skip, QWidget* parent)
    : QWidget(parent), _on_next(std::move(on_next)), _on_skip(std::move(on_skip)) {
  // Comes before any label is built, since a QFont naming an unregistered family falls back to
  // another one.
  _load_brand_fonts();
  setObjectName(QStringLiteral("welcome_page"));
  setAttribute(Qt::WA_TranslucentBackground);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(52, 40, 52, 56);
  lay->setSpacing(0);
  // The stretches 5, 4 and 1 share the spare height: of 200 pixels, 100 go above the eyebrow, 80
  // between text and button, and 20 to the bottom.
  lay->addStretch(5);

  _eyebrow = new QLabel(QStringLiteral("WELCOME"));
  QFont ef(FONT(), 9);
  ef.setBold(true);
  ef.setLetterSpacing(QFont::AbsoluteSpacing, 2.6);
  _eyebrow->setFont(ef);
  _eyebrow->setAlignment(Qt::AlignCenter);
  _wz_style(_eyebrow, QStringLiteral("QLabel { color: {ink:42}; background: transparent; }"));
  lay->addWidget(_eyebrow);
  lay->addSpacing(16);

  _headline = new QLabel(QStringLiteral("Make it yours."));
  QFont hf(QStringLiteral("Bricolage Grotesque"), 34);
  // 100 is normal spacing, so 97 sets the letters slightly tighter: a 20-pixel advance becomes
  // 19.4.
  hf.setLetterSpacing(QFont::PercentageSpacing, 97);
  _headline->setFont(hf);
  _headline->setAlignment(Qt::AlignCenter);
  // The family goes in the sheet as well: a family set by a parent's sheet would win over
  // the label's own font.
  _wz_style(_headline, QStringLiteral("QLabel { font-family: 'Bricolage Grotesque'; font-size: 34pt; color: {ink}; "
                                      "background: transparent; }"));
  lay->addWidget(_headline);
  lay->addSpacing(18);

  _text = _wz_subtitle(
      QStringLiteral("Welcome to your new R5K device.\nLet's get you set up in a few quick steps."), 13, 90);
  lay->addWidget(_text);
  lay->addStretch(4);

  // The row wraps the button so that the intro can animate it as one widget, while the stretches
  // on both sides keep the button centred.
  _button_row = new QWidget;
  _button_row->setAttribute(Qt::WA_TranslucentBackground);
  _button_row->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* row = new QHBoxLayout(_button_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  _start_btn = new _PillButton(QStringLiteral("Get Started"));
  connect(_start_btn, &QPushButton::clicked, this, [this] {
    if (_on_next) _on_next();
  });
  row->addWidget(_start_btn);
  row->addStretch(1);
  lay->addWidget(_button_row);
  lay->addSpacing(18);

  _skip_btn = _wz_ghost_btn(QStringLiteral("Skip setup"));
  connect(_skip_btn, &QPushButton::clicked, this, [this] {
    if (_on_skip) _on_skip();
  });
  lay->addWidget(_skip_btn, 0, Qt::AlignHCenter);
  lay->addStretch(1);
}

void WelcomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
  if (_played) return;
  _played = true;
  // With the page as context, the timer's call is dropped if the page is destroyed first.
  QTimer::singleShot(40, this, [this] { _play_intro(); });
}

void WelcomePage::_play_intro() {
  struct Item {
    QWidget* w;
    int delay;
  };
  // The delays grow from top to bottom, with the widest gap, 200, before the button row.
  const Item items[] = {{_eyebrow, 0}, {_headline, 110}, {_text, 240}, {_button_row, 440}, {_skip_btn, 560}};
  // Every item waits out of sight from the intro's start, however late its own turn comes.
  for (const Item& it : items) _intro_anims << _wz_rise_in(it.w, it.delay, 18, 460, 560);
}

}  // namespace ostrel

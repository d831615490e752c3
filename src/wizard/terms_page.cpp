/*
 * Builds the terms screen, whose main button works in two stages held by `_ready`. While the flag
 * is false a click glides the text to its end; once it is true a click calls the agree callback.
 * The flag is raised in _make_ready, reached by scrolling close to the end, by a click with no
 * distance left, or by a check queued at each show for text that fits the box. Nothing lowers it
 * again, so scrolling back up or returning to the page keeps the button on agree.
 */
#include "wizard/terms_page.h"

#include "core/maker_api.h"
#include "core/paths.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "wizard/wizard_style.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

QString TermsPage::_fallback_text() {
  const QUrl base(maker_base_url());
  QString where = base.host();
  // QUrl::port() is -1 when the address names no port, and then nothing is added. Host h, port
  // 8080 and path /v1 give "h:8080/v1/terms".
  if (base.port() > 0) where += QStringLiteral(":%1").arg(base.port());
  where += base.path() + QStringLiteral("/terms");
  return QStringLiteral("Terms of Service\n\nUnable to load the terms text. Please review them at %1 before continuing.")
      .arg(where);
}

QString TermsPage::_terms_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return _fallback_text();
  const QByteArray bytes = f.readAll();
  // readAll() returns whatever it got before an error, so the error is tested afterwards to avoid
  // showing half the terms. An empty file is no error and gives an empty box.
  if (f.error() != QFileDevice::NoError) return _fallback_text();
  return QString::fromUtf8(bytes);
}

// Takes 1.1 ms per unit within 600 to 1500 ms: 300 units give 330, raised to 600; 1000 give 1100;
// 2000 give 2200, cut to 1500.
int TermsPage::_scroll_ms(int distance) {
  return qBound(600, static_cast<int>(std::trunc(distance * 1.1)), 1500);
}

TermsPage::TermsPage(std::function<void()> on_agree, std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), _on_agree(std::move(on_agree)), _on_back(std::move(on_back)) {
  setObjectName(QStringLiteral("terms_page"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(48, 30, 48, 24);
  lay->setSpacing(0);
  lay->addWidget(_wz_title(QStringLiteral("Terms of Service")));
  lay->addSpacing(4);
  lay->addWidget(_wz_subtitle(QStringLiteral("Please review and accept to continue."), 12, 90));
  lay->addSpacing(16);

  _box = new QPlainTextEdit;
  _box->setObjectName(QStringLiteral("terms_box"));
  _box->setReadOnly(true);
  _box->setFont(QFont(FONT(), 11));
  _box->setFrameShape(QFrame::NoFrame);
  _box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _wz_style(_box, QStringLiteral(
      "QPlainTextEdit { background: {ink:5}; border: 1px solid {ink:12}; border-radius: 12px; color: {ink:80}; "
      "padding: 14px 16px 14px 16px; selection-background-color: rgba(255, 77, 20, 102); }\n"
      "QScrollBar:vertical { width: 8px; margin: 4px; background: transparent; }\n"
      "QScrollBar::groove:vertical { background: transparent; }\n"
      "QScrollBar::handle:vertical { background: {ink:22}; border-radius: 4px; min-height: 30px; }\n"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  // The text goes in before the scroll bar is connected, because a value change now would reach
  // _make_ready while `_primary` is still null.
  _box->setPlainText(_terms_text(QDir(_BASE_DIR()).filePath(QStringLiteral("assets/terms.txt"))));
  connect(_box->verticalScrollBar(), &QScrollBar::valueChanged, this, &TermsPage::_on_scrolled);
  // The box lays its lines out as they come into view, so the end moves while the button's
  // glide runs: the glide follows it.
  connect(_box->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (_scroll_anim && _scroll_anim->state() == QAbstractAnimation::Running) _scroll_anim->setEndValue(max);
  });
  lay->addWidget(_box, 1);
  lay->addSpacing(10);

  _primary = new PrimaryBtn(QStringLiteral("Scroll to bottom"));
  _primary->setDimmed(true);
  connect(_primary, &QPushButton::clicked, this, &TermsPage::_on_primary);
  lay->addWidget(_primary);
  lay->addSpacing(2);
  _back_btn = _wz_ghost_btn(QStringLiteral("Back"));
  connect(_back_btn, &QPushButton::clicked, this, [this] {
    if (_on_back) _on_back();
  });
  lay->addWidget(_back_btn);
}

void TermsPage::_on_primary() {
  if (_ready) {
    if (_on_agree) _on_agree();
    return;
  }
  QScrollBar* sb = _box->verticalScrollBar();
  const int distance = sb->maximum() - sb->value();
  if (distance <= 0) {
    _make_ready();
    return;
  }
  // A click during a glide starts a new one from the current position. Stopping midway does not
  // emit finished, so the handler below does not run for the old glide.
  if (_scroll_anim) _scroll_anim->stop();
  auto* anim = new QPropertyAnimation(sb, "value", this);
  anim->setDuration(_scroll_ms(distance));
  anim->setStartValue(sb->value());
  anim->setEndValue(sb->maximum());
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  _scroll_anim = anim;
  // If the end moved away during the glide, this starts another towards it. The `_ready` test is
  // essential: without it, a glide that reached the end would go on to agree without a click.
  connect(anim, &QAbstractAnimation::finished, this, [this] {
    if (!_ready) _on_primary();
  });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void TermsPage::_on_scrolled(int value) {
  // Four units short of the end is enough: with a maximum of 200, a value of 196 counts as read.
  if (value >= _box->verticalScrollBar()->maximum() - 4) _make_ready();
}

// Text that fits leaves the bar at 0 with no value change, so _on_scrolled would not run.
void TermsPage::_check_nothing_to_scroll() {
  if (_box->verticalScrollBar()->maximum() <= 0) _make_ready();
}

void TermsPage::_make_ready() {
  if (_ready) return;
  _ready = true;
  _primary->setText(QStringLiteral("I Agree & Continue"));
  _primary->setDimmed(false);
}

void TermsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
  // The text is laid out for the box's size only once the page is shown at it.
  QTimer::singleShot(0, this, [this] { _check_nothing_to_scroll(); });
}

}  // namespace ostrel

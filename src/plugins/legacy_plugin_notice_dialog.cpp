/*
 * Builds a dialog that tells the user how many old plugin files were skipped, lists their names in
 * sorted order and says how to convert them. The constructor does all the work: it stacks the
 * warning row, the name list, the note and the buttons in one column. Nothing here touches the
 * listed files. Opening the folder leaves the dialog up, while OK accepts it.
 */
#include "plugins/legacy_plugin_notice_dialog.h"

#include "core/paths.h"
#include "core/platform_utils.h"
#include "ui/elided_label.h"
#include "ui/palette.h"
#include "ui/open_for_user.h"

#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

LegacyPluginNoticeDialog::LegacyPluginNoticeDialog(const QStringList& legacy_names, QWidget* parent)
    : FramelessDialog(QStringLiteral("Plugin Format Changed"), parent) {
  setFixedWidth(520);
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(20, 14, 20, 20);
  lay->setSpacing(12);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  auto* glyph = new QLabel(QStringLiteral("⚠"), _content);
  glyph->setFixedWidth(36);
  glyph->setStyleSheet(QStringLiteral("color: %1; font-size: 22pt; background: transparent;").arg(ORANGE));
  row->addWidget(glyph, 0, Qt::AlignTop);
  auto* text = new QLabel(QStringLiteral("%1 old-format plugin file(s) were found and are no longer loaded. "
                                         "Plugins are now folder packages.")
                              .arg(legacy_names.size()),
                          _content);
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("color: %1; font-size: 12pt; background: transparent;").arg(WHITE));
  // The stretch gives the text what the glyph leaves: of 520 px, 40 go to margins, 36 to the glyph
  // and 8 to the gap, so it wraps within 436 at most.
  row->addWidget(text, 1);
  lay->addLayout(row);

  // Sorted in a copy, as the caller's list is const. QString's order goes by character code, so
  // "Zeta.py" comes before "alpha.py".
  QStringList sorted = legacy_names;
  std::sort(sorted.begin(), sorted.end());
  // One line a file, its name shortened with "…" where the dialog is narrower, whole under
  // the pointer.
  auto* list = new QFrame(_content);
  // The style sheet picks the frame by this name: QLabel is itself a QFrame, so a bare QFrame rule
  // would fill and round labels inside it too.
  list->setObjectName(QStringLiteral("legacyNames"));
  list->setStyleSheet(QStringLiteral("QFrame#legacyNames { background: %1; border-radius: 8px; }"
                                     "QLabel { color: %2; background: transparent; font-size: 11pt; }")
                          .arg(CARD2, WHITE));
  auto* names = new QVBoxLayout(list);
  names->setContentsMargins(10, 10, 10, 10);
  names->setSpacing(0);
  for (const QString& name : sorted) names->addWidget(new ElidedLabel(name, list));
  lay->addWidget(list);

  auto* note = new QLabel(QStringLiteral("To convert a plugin: create a folder in the plugins directory, move the .py "
                                         "inside it, and add a plugin.json manifest (id, name, version, entry). See "
                                         "PLUGINS.md for the format."),
                          _content);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: %1; font-size: 10pt; background: transparent;").arg(GRAY));
  lay->addWidget(note);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  _open_btn = new QPushButton(QStringLiteral("Open Plugins Folder"), _content);
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press one;
  // both buttons turn that off.
  _open_btn->setAutoDefault(false);
  _open_btn->setCursor(Qt::PointingHandCursor);
  _open_btn->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px; "
                                          "padding: 8px 18px; font-size: 11pt; }"
                                          "QPushButton:hover { background: %3; }")
                               .arg(WHITE, CARD2, SEP));
  connect(_open_btn, &QPushButton::clicked, this, [this] {
    // Creates the folder with its parents when it is missing, so there is something to open; an
    // existing one is left as it is.
    QDir().mkpath(PLUGINS_DIR());
    _open_folder_for_user(PLUGINS_DIR(), this);
  });
  _ok_btn = new QPushButton(QStringLiteral("OK"), _content);
  _ok_btn->setAutoDefault(false);
  _ok_btn->setCursor(Qt::PointingHandCursor);
  _ok_btn->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px; "
                                        "padding: 8px 18px; font-size: 11pt; font-weight: bold; }"
                                        "QPushButton:hover { background: %3; }")
                             .arg(ON_ACCENT, ACCENT, ACCENT_HOVER));
  connect(_ok_btn, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(_open_btn);
  buttons->addWidget(_ok_btn);
  lay->addLayout(buttons);
}

}  // namespace ostrel

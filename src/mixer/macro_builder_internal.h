#pragma once
// Pieces the macro builder's source files share; not for use outside the builder.
#include "core/off_gui.h"
#include "mixer/macro_builder_panel.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QLineEdit;
class QPushButton;
class QWidget;

namespace ostrel {

namespace builder_detail {

// Keeps a spin box or combo box from taking wheel turns meant for the scrolling editor.
class WheelGuard : public QObject {
 public:
  static void install(QWidget* w);
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The style of every editor's fields, from the palette of the moment.
QString editor_content_qss();
// "Consolas" where it exists, else the monospace family.
QString mono_family();
// The small card-coloured button beside a field (Browse, Lookup, Fetch ...).
QPushButton* side_button(const QString& text, int width, int height);
// A one-line field with its text and placeholder.
QLineEdit* line_field(const QString& text, const QString& placeholder);

}  // namespace builder_detail

// A thin vertical scroll bar in the theme's colours.
QString _builder_scrollbar_qss();

template <class T>
void MacroBuilderPanel::_fetch_for_editor(std::function<T()> fetch, std::function<void(T)> deliver) {
  // The editor that asked may be gone (another step selected, the builder closed): its
  // answer is dropped.
  QPointer<MacroBuilderPanel> self(this);
  const int generation = _editor_generation;
  run_off_gui<T>(this, std::move(fetch), std::move(deliver),
                 [self, generation] { return self && self->_editor_generation == generation; });
}

}  // namespace ostrel

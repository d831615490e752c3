// The page's two inline editors: the slot editor (with the macro builder stacked over it) in
// the macro card, the slider editor in the channels card.
#include "core/file_config.h"
#include "core/log.h"
#include "device/cdc_reader.h"
#include "mixer/detail_host.h"
#include "mixer/editor_common.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "ui/kit.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Removes every widget of the layout; they go once the event in progress (often one of their
// own clicks) has returned.
void empty_layout(QLayout* lay) {
  // takeAt hands over the layout item but not its widget, so each is disposed of separately: the
  // item at once, the widget through deleteLater. Hiding the widget first keeps the old one from
  // showing beside its replacement in the meantime.
  while (QLayoutItem* item = lay->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

QScrollArea* editor_scroll(QWidget* content) {
  QScrollArea* area = _make_scroll_area(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(content);
  return area;
}

}  // namespace

// Checks the 24 live slots first and asks the store about other profiles only when none matches.
// Stored actions are trimmed before the comparison but the argument is not, so it must come in
// trimmed. An empty action matches any other slot that has none.
bool MixerPage::_macro_used_elsewhere(int g, const QString& action) const {
  for (int other = 0; other < 24; ++other) {
    if (other != g && json_to_qstring(_mac_get("mac_action_" + std::to_string(other), Json(""))).trimmed() == action) {
      return true;
    }
  }
  return _profiles->other_profile_uses(action);
}

void MixerPage::_edit_macro(int g) {
  if (!_settings) return;
  QLayout* lay = _macro_editor_holder->layout();
  empty_layout(lay);
  QPushButton* back = _editor_back_button(QStringLiteral("\u2039  Macros"));
  back->setObjectName(QStringLiteral("macroEditorBack"));
  connect(back, &QPushButton::clicked, this, [this, g] {
    // The panel is looked up at the click because it does not exist yet when the button is
    // connected. With no panel there is nothing to ask about and the editor simply closes.
    auto* editor = qobject_cast<MacroEditPanel*>(_macro_editor_panel);
    if (editor && editor->has_unsaved_changes() && !_leave_unsaved(QStringLiteral("The button you are editing")))
      return;
    _finish_macro_edit(g, g, false);
  });
  lay->addWidget(back);
  auto* panel = new MacroEditPanel(
      g, _settings, _config_mgr, [this, g] { _finish_macro_edit(g, g, true); },
      [this, g] { _finish_macro_edit(g, g, false); },
      [this](std::optional<MacroRecord> data, MacroEditPanel::BuilderResult result) {
        _open_macro_builder(std::move(data), std::move(result));
      });
  panel->set_in_use_elsewhere([this](int slot, const QString& action) { return _macro_used_elsewhere(slot, action); });
  // From here until _finish_macro_edit clears it, this pointer is what tells the unsaved-work
  // check, the saving and the profile switch that a slot is being edited.
  _macro_editor_panel = panel;
  // The stretch of 1 gives the scroll area all the height the back button leaves. The cast is
  // unchecked, so the holder's layout has to be a QVBoxLayout.
  static_cast<QVBoxLayout*>(lay)->addWidget(editor_scroll(panel), 1);
  _detail->_slide_overlay(1, true, true);
}

bool MixerPage::_leave_unsaved(const QString& what) {
  // The same question as closing the window with the work open: Cancel (the default) stays.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved Changes"),
                  what + QStringLiteral(" has unsaved changes.\nLeave it and lose them?"),
                  QMessageBox::Discard | QMessageBox::Cancel, window());
  // Only the caption changes. The button is still Discard to the box, which is why the result
  // below is compared with Discard; Escape counts as Cancel and stays.
  box.button(QMessageBox::Discard)->setText(QStringLiteral("Leave"));
  box.setDefaultButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Discard;
}

QString MixerPage::_unsaved_work() const {
  QStringList what;
  // The builder stacks on the slot editor (and goes with it): its macro is the newer work,
  // named first.
  if (_macro_editor_holder && _macro_editor_panel) {
    // No member points to the builder, so it is searched for among the holder's children, at any
    // depth, since it sits inside a scroll area.
    for (const MacroBuilderPanel* b : _macro_editor_holder->findChildren<MacroBuilderPanel*>()) {
      if (b->has_unsaved_changes()) {
        what << QStringLiteral("the macro you are building");
        break;
      }
    }
  }
  if (auto* slot = qobject_cast<MacroEditPanel*>(_macro_editor_panel); slot && slot->has_unsaved_changes())
    what << QStringLiteral("the button you are editing");
  if (auto* channel = qobject_cast<SliderEditPanel*>(_slider_editor_panel); channel && channel->has_unsaved_changes())
    what << QStringLiteral("the channel you are editing");
  if (what.isEmpty()) return QString();
  // One entry stands alone; more are joined with commas and a final "and". With all three: "the
  // macro you are building, the button you are editing and the channel you are editing". The early
  // return above guarantees a first character to capitalise.
  QString list = what.size() == 1 ? what[0] : what.mid(0, what.size() - 1).join(QStringLiteral(", ")) +
                                                  QStringLiteral(" and ") + what.last();
  list[0] = list[0].toUpper();
  return list + (what.size() == 1 ? QStringLiteral(" has unsaved changes.") : QStringLiteral(" have unsaved changes."));
}

bool MixerPage::_save_open_editors() {
  if (_macro_editor_holder && _macro_editor_panel) {
    for (MacroBuilderPanel* b : _macro_editor_holder->findChildren<MacroBuilderPanel*>()) {
      if (b->isHidden() || !b->has_unsaved_changes()) continue;
      if (!b->_save()) return false;
      break;
    }
  }
  // Asked only after the builder has saved, so a macro it has just handed to the slot editor
  // counts as an edit and is written too.
  if (auto* slot = qobject_cast<MacroEditPanel*>(_macro_editor_panel); slot && slot->has_unsaved_changes()) {
    if (!slot->_save()) return false;
  }
  if (auto* channel = qobject_cast<SliderEditPanel*>(_slider_editor_panel); channel && channel->has_unsaved_changes()) {
    // A failure here does not undo a slot already saved above; only the channel's edits remain
    // open.
    if (!channel->_save()) return false;
  }
  return true;
}

bool MixerPage::_before_profile_switch(const QString& target) {
  if (!_macro_editor_panel && !_slider_editor_panel) return true;
  // An editor left open would write what it read of this profile into the next one.
  const QString unsaved = _unsaved_work();
  if (!unsaved.isEmpty()) {
    const QString from = active_profile_name();
    const QString question =
        from.isEmpty() ? QStringLiteral("Save them before the profile \u201c%1\u201d is applied?").arg(target)
                       : QStringLiteral("Save them to \u201c%1\u201d before the profile \u201c%2\u201d is applied?")
                             .arg(from, target);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved Changes"), unsaved + QLatin1Char('\n') + question,
                    QMessageBox::Save | QMessageBox::Discard, window());
    box.setDefaultButton(QMessageBox::Save);
    // Closing the box loses nothing.
    box.setEscapeButton(box.button(QMessageBox::Save));
    // Discard skips the saving. With Save, a failed write returns false, which refuses the switch
    // and leaves the failing editor open.
    if (box.exec() != QMessageBox::Discard && !_save_open_editors()) return false;
  }
  // A successful save may already have closed its editor and cleared the pointer, so the pointers
  // are read again. What is left was discarded or had no changes, hence saved is false and nothing
  // is refreshed or autosaved.
  if (auto* slot = qobject_cast<MacroEditPanel*>(_macro_editor_panel)) _finish_macro_edit(slot->_g, slot->_g, false);
  if (_slider_editor_panel) {
    auto* channel = qobject_cast<SliderEditPanel*>(_slider_editor_panel);
    // The -1 is harmless: _finish_slider_edit uses the index only when saved is true.
    _finish_slider_edit(channel ? channel->_index : -1, false);
  }
  return true;
}

void MixerPage::_finish_macro_edit(int slot, int g, bool saved) {
  (void)slot;
  _detail->_slide_overlay(1, false, true);
  _toolbar->show();
  if (saved) {
    _refresh_tile(g);
    _schedule_autosave();
    // The row names the slot's own page, whatever page the deck shows now.
    _write_macro_rows({g});
  }
  // This also takes away a builder still stacked in the same layout. The panel's own callbacks
  // lead here, so its deletion has to wait until they return; the pointer is cleared now so nobody
  // takes the outgoing panel for an open one.
  empty_layout(_macro_editor_holder->layout());
  _macro_editor_panel = nullptr;
}

// Stacks the builder over the slot editor by hiding that editor's widgets, not removing them, so
// its unsaved fields are still there when the builder closes. Save, Cancel and the back button all
// end in the one close function below.
void MixerPage::_open_macro_builder(std::optional<MacroRecord> data,
                                    std::function<void(const MacroRecord&)> result) {
  auto* lay = static_cast<QVBoxLayout*>(_macro_editor_holder->layout());
  // Shown within the host, whether or not the page itself is on screen.
  QList<QPointer<QWidget>> hidden;
  for (int k = 0; k < lay->count(); ++k) {
    QWidget* w = lay->itemAt(k)->widget();
    // Only widgets that were showing are noted, so closing does not reveal one that was hidden
    // before. They are held as QPointers because the slot editor can be torn down while the
    // builder is open.
    if (w && !w->isHidden()) hidden << w;
  }
  for (const auto& w : hidden) w->hide();

  QPushButton* back = _editor_back_button(QStringLiteral("\u2039  Macro"));
  back->setObjectName(QStringLiteral("macroBuilderBack"));
  auto* builder = new MacroBuilderPanel(std::move(data), _config_mgr);
  builder->setObjectName(QStringLiteral("slotMacroBuilder"));
  QScrollArea* area = editor_scroll(builder);
  lay->addWidget(back);
  lay->addWidget(area, 1);
  back->show();
  area->show();

  QPointer<QPushButton> back_ptr(back);
  QPointer<QScrollArea> area_ptr(area);
  QPointer<MacroBuilderPanel> builder_ptr(builder);
  // Everything is captured by copy, as this runs long after the function has returned. The guarded
  // pointers turn null if their widgets are destroyed first.
  auto close = [lay, hidden, back_ptr, area_ptr, builder_ptr, result](bool saved) {
    if (saved && result && builder_ptr) {
      const MacroRecord record = builder_ptr->get_macro_data();
      try {
        result(record);
      } catch (...) {
        qWarning("macro builder result failed");
      }
    }
    // The builder is not listed because the scroll area owns it and takes it along when deleted.
    for (QWidget* w : {static_cast<QWidget*>(back_ptr.data()), static_cast<QWidget*>(area_ptr.data())}) {
      if (!w) continue;
      lay->removeWidget(w);
      w->hide();
      w->deleteLater();  // the builder's own Save or Cancel is still on the stack
    }
    for (const auto& w : hidden) {
      if (w) w->show();
    }
  };
  builder->on_done = [close] { close(true); };
  builder->on_cancel = [close] { close(false); };
  connect(back, &QPushButton::clicked, this, [this, close, builder_ptr] {
    // Leaving by the back button equals Cancel, but asks first when there are edits; a refusal
    // leaves the builder as it was.
    if (builder_ptr && builder_ptr->has_unsaved_changes() &&
        !_leave_unsaved(QStringLiteral("The macro you are building")))
      return;
    close(false);
  });
}

void MixerPage::_edit_slider(int i) {
  if (i < 0 || i >= static_cast<int>(_sliders.size())) return;
  empty_layout(_slider_editor_lay);
  // Cleared together with the layout, since a panel left from an earlier edit is now waiting for
  // deletion.
  _slider_editor_panel = nullptr;
  QPushButton* back = _editor_back_button(QStringLiteral("\u2039  Channels"));
  back->setObjectName(QStringLiteral("sliderEditorBack"));
  connect(back, &QPushButton::clicked, this, [this, i] {
    auto* editor = qobject_cast<SliderEditPanel*>(_slider_editor_panel);
    if (editor && editor->has_unsaved_changes() && !_leave_unsaved(QStringLiteral("The channel you are editing")))
      return;
    _finish_slider_edit(i, false);
  });
  _slider_editor_lay->addWidget(back);
  auto* panel = new SliderEditPanel(
      i, _settings, [this, i] { _finish_slider_edit(i, true); }, [this, i] { _finish_slider_edit(i, false); });
  _slider_editor_panel = panel;
  _slider_editor_lay->addWidget(editor_scroll(panel), 1);
  _slider_stack->setCurrentWidget(_slider_editor_holder);
}

void MixerPage::_finish_slider_edit(int i, bool saved) {
  _slider_stack->setCurrentWidget(_slider_grid_view);
  // The range test also covers the -1 that _before_profile_switch may pass.
  if (saved && i >= 0 && i < static_cast<int>(_sliders.size())) {
    const QString mode = _slider_mode(i);
    // The fader is redrawn from the stored settings, not from the panel, so the panel must have
    // written them before it reports a save. A channel without a label shows "CH".
    _sliders[i]->setLabel(json_to_qstring(_sl_get(_slider_key("ch_label", i), Json("CH"))));
    _sliders[i]->setColor(_color_for_slider(i, mode));
    _sliders[i]->update();
    _schedule_autosave();
    // The host is null until the window sets it, and the channel is sent on only for device types
    // that _is_r5k_device accepts.
    if (_host && _is_r5k_device(_device_type())) {
      run_contained([&] { _host->_sync_slider(i); }, QStringLiteral("slider sync"));
    }
  }
  empty_layout(_slider_editor_lay);
  _slider_editor_panel = nullptr;
}

}  // namespace ostrel

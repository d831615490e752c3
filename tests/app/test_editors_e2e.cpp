// The program's window (as start-up assembles it) with the fake deck on a pseudo-terminal and
// a JACK dummy server: slot 2 edited in the slot editor (label, a colour typed as a name, a
// symbol, a new macro from the builder) reaches the deck as one cache row and runs on the
// deck's press; slider 1 edited to MIDI sends its control change to a JACK input and its
// label and colour reach the deck.
#include "ui/elided_label.h"
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "mixer/detail_host.h"
#include "mixer/editor_common.h"
#include "mixer/icon_picker.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_button.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/midi_output.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "session/device_session.h"
#include "support/fake_deck.h"
#include "support/jack_server.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "window_on_deck.h"
#include "ui/fa_icon.h"
#include "ui/inline_color_picker.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>


#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

// Works the real editor panels by filling their fields and clicking their buttons, then checks
// each edit at its far end: the lines the fake deck recorded, a file on disk, a MIDI message. Both
// tests share one window and one deck, started before the first and stopped after the last, so
// recorded lines pile up and the slot test counts from a figure taken beforehand. Each test opens
// an editor from the page, edits, saves, waits for the deck's lines, then sends input back from
// the deck to prove that the saved setting works.
class TestEditorsE2E : public QObject {
  Q_OBJECT

  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  // With the window's event loop running, until the deck has received the line.
  bool deck_has(const QString& line, int timeout_ms) const {
    // Looks through what the deck has recorded so far, so a line that came before the call
    // satisfies it too.
    return wait_until([&] { return _on.deck.count(line) > 0; }, timeout_ms);
  }
  bool settled() const { return panels_settled(page()); }

 private slots:
  void initTestCase() {
    QString why;
    // When this fails, QtTest runs none of the tests, and the reason is printed from why.
    QVERIFY2(_on.start({}, &why), qPrintable(why));
  }


  void cleanupTestCase() {
    _on.stop();
  }

  void slot_two_edited_reaches_the_deck_and_runs() {
    const QString marker = QDir(CONFIG_ROOT()).filePath(QStringLiteral("slot2_ran"));
    // Rows for this slot may have been sent already, so the check after SAVE is for one more than
    // this number.
    const int rows_before = _on.deck.line_texts().filter(QStringLiteral("MCSET 0 2 ")).size();
    emit page()->tile(2)->editRequested();
    QVERIFY(settled());
    auto* ed = qobject_cast<MacroEditPanel*>(page()->macro_editor_panel());
    QVERIFY(ed && ed->isVisible());

    ed->_label_edit->setText(QStringLiteral("Go"));
    ed->_color_btn->click();
    ed->_color_picker->_hex->setText(QStringLiteral("red"));
    // QLineEdit emits textEdited for typing but not for setText, so the signal is sent by hand.
    emit ed->_color_picker->_hex->textEdited(QStringLiteral("red"));
    ed->_icons_btn->click();
    QVERIFY(ed->_look->icon_picker && ed->_look->icon_picker->isVisible());
    for (const auto& cell : ed->_look->icon_picker->cells()) {
      if (cell.value == QLatin1String("SYM:HOME")) cell.button->click();
    }
    QCOMPARE(ed->_look->icon_ref(), QStringLiteral("SYM:HOME"));

    ed->_new_btn->click();
    auto* builder = page()->findChild<MacroBuilderPanel*>(QStringLiteral("slotMacroBuilder"));
    QVERIFY(builder && builder->isVisible());
    builder->_name_edit->setText(QStringLiteral("Touch it"));
    builder->_begin_add_step(QStringLiteral("run_command"));
    // The step is still pending and not in _steps, so it is addressed as -1; _add_pending_step
    // then makes it the list's one entry. The command creates the marker file, which is the proof
    // that the macro ran.
    builder->_upd(-1, QStringLiteral("command"), Json(("touch " + marker).toStdString()));
    builder->_add_pending_step();
    QCOMPARE(builder->_steps.size(), size_t(1));
    builder->_save_btn->click();
    QVERIFY(ed->isVisible());
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Touch it"));
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Go"));  // typed before: kept

    find_button(ed, QStringLiteral("SAVE"))->click();
    QVERIFY(settled());
    // Red arrives as FF0000 behind a leading 00, and SYM:HOME as LV_SYMBOL_HOME, with a semicolon
    // before the label.
    const QString row = QStringLiteral("MCSET 0 2 1 00FF0000 LV_SYMBOL_HOME;Go");
    QVERIFY2(wait_until([&] { return _on.deck.count(row) == 1; }, 5000),
             qPrintable(_on.deck.line_texts().filter(QStringLiteral("MCSET 0 2 ")).join(QLatin1Char('|'))));
    // The wait gives a second row time to arrive; without it the count below could pass too early.
    QTest::qWait(300);  // nothing else for the slot follows
    QCOMPARE(_on.deck.line_texts().filter(QStringLiteral("MCSET 0 2 ")).size(), rows_before + 1);
    QCOMPARE(page()->tile(2)->label(), QStringLiteral("Go"));

    // The deck numbers its macro keys from 1 here, while tiles and MCSET rows count from 0: key 3
    // is tile 2.
    _on.deck.send_line(QStringLiteral("MACRO:3:ON"));
    QVERIFY(wait_until([&] { return QFile::exists(marker); }, 10000));
    _on.deck.send_line(QStringLiteral("MACRO:3:OFF"));
  }

  void slider_one_to_midi_reaches_a_jack_input_and_the_deck() {
    JackServer jack;
    OSTREL_START_JACK_FOR_MIDI(jack);
    // Declared after the server, so it is destroyed first, while JACK still runs.
    JackMidiIn in("ostrel-e2e-in", "synth_in");

    emit page()->fader(0)->labelClicked();
    auto* ed = qobject_cast<SliderEditPanel*>(page()->slider_editor_panel());
    QVERIFY(ed && ed->isVisible());
    ed->_source_combo->setCurrentIndex(ed->_source_combo->findData(QStringLiteral("midi")));
    QVERIFY(ed->_midi_port);
    QString port;
    // The new JACK port may take a while to be listed, so every try refreshes the list first. The
    // name is matched by its ending, as other text may stand before it.
    QVERIFY(wait_until([&] {
      ed->_midi_refresh->click();
      for (int k = 0; k < ed->_midi_port->count(); ++k)
        if (ed->_midi_port->itemText(k).endsWith(QLatin1String("synth_in"))) port = ed->_midi_port->itemText(k);
      return !port.isEmpty();
    }, 5000));
    ed->_midi_port->setCurrentIndex(ed->_midi_port->findText(port));
    // setCurrentIndex does not emit activated, which a user's choice would, so it is emitted here.
    emit ed->_midi_port->activated(ed->_midi_port->currentIndex());
    ed->_midi_ch->setValue(3);
    ed->_midi_cc->setValue(21);
    ed->_label_edit->setText(QStringLiteral("Synth"));
    ed->_swatch->click();
    ed->_color_picker->_hex->setText(QStringLiteral("#0f0"));
    emit ed->_color_picker->_hex->textEdited(QStringLiteral("#0f0"));
    find_button(ed, QStringLiteral("SAVE"))->click();
    QVERIFY(!page()->slider_editor_panel());
    QCOMPARE(page()->fader(0)->label(), QStringLiteral("Synth"));

    QVERIFY(deck_has(QStringLiteral("LABEL,1,Synth"), 5000));
    // The short form #0f0 doubles each digit, giving 00FF00.
    QVERIFY(deck_has(QStringLiteral("SLIDER_COLOR,1,00FF00"), 5000));

    _on.deck.send_line(QStringLiteral("SLIDER,1,50"));
    QVERIFY(wait_until([&] { return in.count() > 0; }, 5000));
    // Channel 3 is sent as 2, since MIDI counts channels from 0, so the control change status 0xB0
    // becomes 0xB2. The controller number 21 passes unchanged. Slider position 50 is half of 127,
    // 63.5, and arrives as 64.
    QCOMPARE(in.messages().front(), (std::vector<unsigned char>{0xB2, 21, 64}));
    // The window outlives this test but the JACK server does not, so the ports are closed while
    // the server is still there.
    page()->_close_midi_ports();
  }
};

OSTREL_QTEST_MAIN(TestEditorsE2E)
#include "test_editors_e2e.moc"

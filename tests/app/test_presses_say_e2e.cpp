// The real window with its deck unplugged (a storage-mode reboot leaves the port as gone),
// Home Assistant not set up and this desktop's Linux limits: every press in the table either
// says what it did or why nothing can be done, or rests with the reason as its tip. Then the
// deck comes back: Reconnect connects, the lines about the missing deck go, and the curve
// chosen meanwhile reaches the deck.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "app/title_bar_status.h"
#include "device_icons/icon_manager_dialog.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/settings_inline_host.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "settings/settings_dialog.h"
#include "support/animation_states.h"
#include "support/local_favicons.h"
#include "support/modal_dialogs.h"
#include "support/test_env.h"
#include "ui/theme.h"
#include "window_on_deck.h"

#include <QDir>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <functional>

using namespace ostrel;
using namespace ostrel::test;

class TestPressesSayE2E : public QObject {
  Q_OBJECT

  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  bool settled() const { return panels_settled(page()); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src); }
  QWidget* widgets_page() const { return page()->settings_host()._widgets_full; }
  template <class T>
  T* in(QWidget* root, const char* name) const {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  static QString shown(QLabel* l) { return l && l->isVisibleTo(l->window()) ? l->text() : QString(); }

  bool open_device_page() {
    QWidget* content = page()->settings_host()._settings_content;
    if (!view() || !content || !content->isVisible()) page()->toolbar()->buttons()[3]->click();  // SETTINGS
    if (!settled() || !view()) return false;
    view()->_tab_buttons[1]->click();
    return view()->_cur_tab == 1;
  }
  bool open_widgets_at(const QString& label) {
    page()->toolbar()->buttons()[1]->click();  // WIDGETS
    if (!settled() || !widgets_page()) return false;
    for (QButtonGroup* g : widgets_page()->findChildren<QButtonGroup*>())
      for (QAbstractButton* b : g->buttons())
        if (b->text().trimmed().compare(label, Qt::CaseInsensitive) == 0) {
          b->click();
          return true;
        }
    return false;
  }
  // The note under the demo buttons of the shown page.
  QLabel* demo_note_beside(QPushButton* demo) const {
    for (QWidget* w = demo; w; w = w->parentWidget())
      if (auto* note = w->findChild<QLabel*>(QStringLiteral("widDemoNote"), Qt::FindDirectChildrenOnly)) return note;
    return nullptr;
  }
  QPushButton* demo(const QString& text) const {
    for (QPushButton* b : widgets_page()->findChildren<QPushButton*>(QStringLiteral("widDemo")))
      if (b->isVisibleTo(widgets_page()) && b->text() == text) return b;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    QString why;
    QVERIFY2(_on.start([](QSettings& s) { offline_window(s); }, &why), qPrintable(why));
    // The deck goes as a storage-mode reboot takes it: its port is gone.
    _on.deck.unplug();
    QVERIFY(wait_until([&] { return !_on.w->session()->device_connected(); }, 10000));
  }
  void cleanupTestCase() { _on.stop(); }

  void every_press_says_what_it_did_or_why_not() {
    struct Press {
      const char* name;
      std::function<bool()> open;    // brings the press into view
      std::function<void()> press;
      std::function<QString()> said;  // what the window says now (a line, or a resting button's tip)
      QString expected;
    };
    const QList<Press> presses = {
        {"Device: Reconnect with no deck", [this] { return open_device_page(); },
         [this] { in<QPushButton>(view()->_content, "s5Disconnect")->click(); },
         [this] {
           QLabel* note = in<QLabel>(view()->_content, "s5DeviceConnNote");
           wait_until([&] { return !shown(note).startsWith(QStringLiteral("Reconnecting")); }, 15000);
           return shown(note);
         },
         QStringLiteral("No deck found. Plug in the Ostrel Deck and press Reconnect again.")},
        {"Device: LOG curve with no deck", [this] { return open_device_page(); },
         [this] { in<QPushButton>(view()->_content, "s5CurveLog")->click(); },
         [this] {
           QLabel* note = in<QLabel>(view()->_content, "s5CurveNote");
           wait_until([&] { return !shown(note).isEmpty(); }, 5000);
           return shown(note);
         },
         QStringLiteral("The curve is saved here, but not sent: no deck is connected.")},
        {"Widgets: OBS demo with no deck", [this] { return open_widgets_at(QStringLiteral("OBS")); },
         [this] { demo(QStringLiteral("LIVE STREAM"))->click(); },
         [this] {
           QLabel* note = demo_note_beside(demo(QStringLiteral("LIVE STREAM")));
           wait_until([&] { return !shown(note).isEmpty(); }, 5000);
           return shown(note);
         },
         QStringLiteral("Not sent: no deck is connected.")},
        {"Widgets: printer demo with no deck", [this] { return open_widgets_at(QStringLiteral("Printer")); },
         [this] { demo(QStringLiteral("PRINTING"))->click(); },
         [this] {
           QLabel* note = demo_note_beside(demo(QStringLiteral("PRINTING")));
           wait_until([&] { return !shown(note).isEmpty(); }, 5000);
           return shown(note);
         },
         QStringLiteral("Not sent: no deck is connected.")},
        {"Widgets: Refresh Entities with Home Assistant not set up",
         [this] { return open_widgets_at(QStringLiteral("Home")); },
         [this] { in<QPushButton>(widgets_page(), "haRefresh")->click(); },
         [this] { return shown(in<QLabel>(widgets_page(), "haRefreshNote")); },
         QStringLiteral("Home Assistant is not set up: connect Smart Home on the Connections page first.")},
        {"Profiles: Delete with Default current",
         [this] {
           page()->_close_detail();
           page()->toolbar()->buttons()[0]->click();  // PROFILES
           if (!settled()) return false;
           page()->profiles_list()->setCurrentRow(0);
           return true;
         },
         [] {},
         [this] {
           QPushButton* del = page()->findChild<QPushButton*>(QStringLiteral("prof_del_btn"));
           return del && !del->isEnabled() ? del->toolTip() : QStringLiteral("<enabled>");
         },
         QStringLiteral("The Default profile cannot be deleted.")},
    };
    // Every row is tried; the failures are told together.
    QStringList wrong;
    for (const Press& p : presses) {
      QVERIFY2(p.open(), p.name);
      p.press();
      const QString said = p.said();
      if (said != p.expected)
        wrong << QStringLiteral("%1:\n  said     %2\n  expected %3").arg(QLatin1String(p.name), said, p.expected);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
  }

  // What the answers look like, in both themes (looked at by hand): the Device page and the
  // OBS demos with their lines.
  void pictures_of_the_answers() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/presses"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      QVERIFY(open_device_page());
      // As the Dark Mode switch does it: the window and the view follow.
      view()->_on_theme_toggle(theme == QLatin1String("dark"));
      QVERIFY(at_rest({_on.w.get(), view()}));
      QVERIFY(_on.w->grab().save(QDir(dir).filePath(QStringLiteral("device_page_%1.png").arg(theme))));
      QVERIFY(open_widgets_at(QStringLiteral("OBS")));
      QVERIFY(at_rest({_on.w.get(), view()}));
      QVERIFY(_on.w->grab().save(QDir(dir).filePath(QStringLiteral("widgets_obs_%1.png").arg(theme))));
      QVERIFY(open_widgets_at(QStringLiteral("Home")));
      QVERIFY(at_rest({_on.w.get(), view()}));
      QVERIFY(_on.w->grab().save(QDir(dir).filePath(QStringLiteral("widgets_home_%1.png").arg(theme))));
      page()->_close_detail();
      QVERIFY(settled());
    }
  }

  // The Save Profile dialog, modal over the window: Add Current App where the desktop names
  // no application in front, and Save without a name.
  void the_save_profile_dialog_says_why() {
    page()->_close_detail();
    QVERIFY(settled());
    QStringList said;
    when_dialog_opens<SaveProfileDialog>([&said](SaveProfileDialog* d) {
      d->findChild<QPushButton*>(QStringLiteral("add_current_app"))->click();
      said << (d->_note->isVisibleTo(d) ? d->_note->text() : QString());
      d->_name_edit->clear();
      d->findChild<QPushButton*>(QStringLiteral("save_btn"))->click();
      said << (d->_note->isVisibleTo(d) ? d->_note->text() : QString());
      said << (d->isVisible() ? QStringLiteral("open") : QStringLiteral("closed"));
      d->reject();
    });
    page()->_save_profile();
    QCOMPARE(said, QStringList({QStringLiteral("This desktop does not say which application is in front (only Windows "
                                               "does), so none can be added here."),
                                QStringLiteral("Enter a profile name first."), QStringLiteral("open")}));
  }

  // A new macro in the slot editor's builder: Save and Test Run with no steps (pictures of the
  // line in both themes, looked at by hand).
  void the_builder_says_what_it_would_make() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/presses"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      if (view()) view()->_on_theme_toggle(theme == QLatin1String("dark"));
      page()->_edit_macro(0);
      auto* slot = qobject_cast<MacroEditPanel*>(page()->macro_editor_panel());
      QVERIFY(slot);
      QVERIFY(wait_until([&] { return slot->isVisible(); }, 5000));
      slot->_new_btn->click();
      MacroBuilderPanel* builder = nullptr;
      QVERIFY(wait_until([&] {
        // The one just opened (a cancelled one may linger, hidden, until it is deleted).
        for (MacroBuilderPanel* b : page()->findChildren<MacroBuilderPanel*>(QStringLiteral("slotMacroBuilder")))
          if (b->isVisible()) builder = b;
        return builder != nullptr;
      }, 5000));
      builder->_test_btn->click();
      QVERIFY(builder->_save_note->isVisible());
      QCOMPARE(builder->_save_note->text(), QStringLiteral("Nothing to run yet: add a step first."));
      builder->_save_btn->click();
      QVERIFY(builder->isVisible());  // not saved without a word
      QCOMPARE(builder->_save_note->text(), QStringLiteral("This macro has no steps, so its button will do nothing. "
                                                           "Add a step, or press Save Macro again to save it empty."));
      QVERIFY(at_rest({_on.w.get()}));
      QVERIFY(_on.w->grab().save(QDir(dir).filePath(QStringLiteral("builder_%1.png").arg(theme))));
      builder->_cancel_btn->click();
      page()->_close_detail();
      QVERIFY(settled());
    }
  }

  // The smart-home slot's entity picker with nothing loaded: its list says why, and Select rests.
  void the_entity_picker_says_why_it_is_empty() {
    QVERIFY(open_widgets_at(QStringLiteral("Home")));
    QStringList said;
    when_dialog_opens<QDialog>([&said](QDialog* d) {
      auto* list = d->findChild<QListWidget*>(QStringLiteral("haPickerList"));
      auto* select = d->findChild<QPushButton*>(QStringLiteral("haPickerSelect"));
      said << (list && list->count() == 1 ? list->item(0)->text() : QStringLiteral("<rows>"));
      said << (select && !select->isEnabled() ? select->toolTip() : QStringLiteral("<select enabled>"));
      d->reject();
    });
    in<QPushButton>(widgets_page(), "haSlotEntity")->click();
    QCOMPARE(said, QStringList({QStringLiteral("No entities loaded. Connect Smart Home on the Connections page, then "
                                               "press Refresh Entities from HA."),
                                QStringLiteral("Pick an entity in the list first.")}));
    page()->_close_detail();
    QVERIFY(settled());
  }

  // The slider editor's Devices page where this system lists none: Refresh rests, and says why.
  void the_devices_refresh_says_why() {
    page()->_edit_slider(0);
    auto* ed = qobject_cast<SliderEditPanel*>(page()->slider_editor_panel());
    QVERIFY(ed);
    ed->_switch_tab(TAB_DEVICES);
    QPushButton* refresh = ed->_dev_refresh;
    QVERIFY(refresh);
    QVERIFY(!refresh->isEnabled());
    QCOMPARE(refresh->toolTip(), QStringLiteral("This system does not list audio devices here (only Windows does)."));
    page()->_close_detail();
    QVERIFY(settled());
  }

  // The deck back on its port: Reconnect connects, the lines about its absence go, and the
  // curve chosen while it was gone reaches it.
  void the_deck_back_ends_what_was_said_of_its_absence() {
    const int curves = _on.deck.count(QStringLiteral("SET_CURVE,1"));
    _on.deck.stop();  // the unplugged deck starts again on its own name
    QVERIFY(_on.deck.start());
    QVERIFY(open_device_page());
    // Unless the window's own watch for a returning deck was first.
    if (!_on.w->session()->device_connected()) in<QPushButton>(view()->_content, "s5Disconnect")->click();
    QVERIFY(wait_until([&] { return _on.w->session()->device_connected(); }, 15000));
    QVERIFY(wait_until([&] { return shown(in<QLabel>(view()->_content, "s5DeviceConnNote")).isEmpty(); }, 5000));
    QVERIFY(wait_until([&] { return _on.deck.count(QStringLiteral("SET_CURVE,1")) > curves; }, 10000));
    QVERIFY(wait_until([&] { return shown(in<QLabel>(view()->_content, "s5CurveNote")).isEmpty(); }, 5000));
    QCOMPARE(in<QPushButton>(view()->_content, "s5Disconnect")->text(), QStringLiteral("DISCONNECT"));
  }
};

OSTREL_QTEST_MAIN(TestPressesSayE2E)
#include "test_presses_say_e2e.moc"

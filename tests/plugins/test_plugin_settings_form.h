/*
 * Qt Test fixture that drives a plugin's settings form from source text to live widgets. A test
 * passes Python source and perhaps a schema to load(), hands the resulting plugin to render(),
 * then reaches the built fields through Panel and reads stored values back with sl(). Loading and
 * rendering share one QSettings object, which must exist before either runs.
 */
#pragma once
// The test class alone: moc reads this file, never the .cpp beside it, whose raw-string
// test data its lexer does not understand.
#include <Python.h>
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/secrets.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_runtime.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/theme.h"
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using ostrel::test::write_bytes;

class TestPluginSettingsForm : public QObject {
  Q_OBJECT

  std::shared_ptr<test::MemoryCredentialStore> store;
  // Both load() and render() dereference this without a check, so it must be set before they are
  // called.
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  int serial = 0;

  PythonPluginPtr load(const QString& source, const QString& schema = QString()) {
    // The counter gives successive loads their own directory, /pkg1 and then /pkg2, so a schema
    // written for one plugin is not found beside the next.
    const QString dir = QDir::homePath() + QStringLiteral("/pkg%1").arg(++serial);
    write_bytes(dir + "/main.py", source.toUtf8());
    // Tests null, not empty: the default argument writes no schema file, while an empty but
    // non-null string writes an empty one.
    if (!schema.isNull()) write_bytes(dir + "/settings.schema.json", schema.toUtf8());
    auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    return plugins.empty() ? nullptr : plugins.front();
  }

  // The host widget owns the layout, so the raw pointer is valid only while host lives. Moving a
  // Panel keeps it valid, since the widget itself stays in place on the heap.
  struct Panel {
    std::unique_ptr<QWidget> host;
    QVBoxLayout* layout = nullptr;
    bool rendered = false;
    _SchemaForm* form() const { return _schema_form_of(layout); }
    template <class W>
    W* in_row(int i) const {
      // at() throws for an index past the last row; findChild gives nullptr when the row holds no
      // W.
      return form()->rows().at(static_cast<size_t>(i)).container->findChild<W*>();
    }
  };

  Panel render(const PythonPluginPtr& p, bool show = true) {
    Panel panel;
    panel.host = std::make_unique<QWidget>();
    panel.host->resize(420, 900);
    panel.layout = new QVBoxLayout(panel.host.get());
    panel.rendered = _render_plugin_settings(_settings_form_plugin(p), panel.layout, *settings);
    // With show false the form is built but stays hidden, so a test can act before the first show.
    if (show) panel.host->show();
    return panel;
  }

  static QString sl(const char* key) { return json_to_qstring(_sl_get(key, Json())); }

 private slots:
  void initTestCase();
  // Qt Test runs this once after the last test, whereas init() runs before each test function and
  // each data row.
  void cleanupTestCase();
  void init();
  void every_kind_builds_and_writes_through_the_plugin();
  void password_lives_only_in_the_credential_store();
  // A slot ending in _data is not a test itself: Qt Test calls it first to fill the rows for the
  // slot of the same name without the suffix.
  void panel_choice_and_schema_answers_data();
  void panel_choice_and_schema_answers();
  void own_panel_wins_and_its_failure_shows_nothing();
  void choice_options_and_refresh();
  void bool_reading_data();
  void bool_reading();
  void show_when_rules_data();
  void show_when_rules();
  void validation_messages();
  void validation_rules_data();
  void validation_rules();
  void number_ranges();
  void numbers_beyond_an_int_data();
  void numbers_beyond_an_int();
  void hotkey_capture();
  void list_rows();
  void long_lists_build_their_first_rows();
  void a_form_shown_again_shows_what_is_stored_now();
  void what_was_not_kept_stays_as_typed_when_shown_again();
  void a_long_list_shown_again_builds_only_the_difference();
  void a_refused_write_is_told_on_its_field();
  void long_labels_never_widen_the_form();
  void test_run_answers_data();
  void test_run_answers();
  void action_failure_is_contained();
  void links_open_only_web_addresses_data();
  void links_open_only_web_addresses();
  void coloured_words_read_in_both_themes_data();
  void coloured_words_read_in_both_themes();
  void screenshots_data();
  void screenshots();
};

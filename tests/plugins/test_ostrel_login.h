/*
 * Declares the fixture whose private slots Qt Test runs in order, with init() before each case and
 * the test-case pair around them. The members are what the cases share: keyring, service fake, log
 * capture and browser directory.
 */
#pragma once
// The test class alone: moc reads this file, never the .cpp beside it.
#include "support/fake_maker_service.h"
#include "support/log_capture.h"
#include "support/secret_service_fixture.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TestOstrelLogin : public QObject {
  Q_OBJECT
  ostrel::test::SecretServiceFixture keyring;
  std::unique_ptr<ostrel::test::FakeMakerService> maker;
  std::unique_ptr<ostrel::test::LogCapture> logs;
  QTemporaryDir bin;
  // Lies inside bin, and init() deletes it between cases.
  QString opened_file;

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();

  void password_sign_in_lands_in_the_keyring();
  void refusals_keep_the_dialog_open_data();
  void refusals_keep_the_dialog_open();
  void a_refusal_in_markup_opens_nothing_it_names();
  void two_factor_page();
  void success_needs_a_stored_token();
  void browser_sign_in();
  void browser_sign_in_times_out_and_restarts();
  void links_open_the_maker_site();
  void screenshots_data();
  void screenshots();
};

#pragma once
// Recording fakes for the service steps and plugins the macro engine calls.
#include "core/plugin_registry.h"
#include "macros/macro_service_steps.h"
#include "support/log_capture.h"

#include <QStringList>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ostrel::test {

class FakeServiceSteps : public MacroServiceSteps {
 public:
  void prime(const QString& step_type, QSettings&) override {
    std::lock_guard<std::mutex> lock(mutex);
    primed.append(step_type);
  }
  // While held, a step waits inside its call (at most 10 s), like one whose service is slow.
  void execute_step(const MacroStep& step) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++in_call;
    gate.wait_for(lock, std::chrono::seconds(10), [this] { return !held; });
    --in_call;
    executed.push_back(step.raw);
    events << QStringLiteral("execute ") + step.raw.value("discord_action", step.type.toStdString()).c_str();
  }
  // While releases are held, a release waits inside its call (at most 10 s), like one Discord
  // has not answered yet; it counts as performed once it returns.
  void release_step(const MacroStep& step) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++releases_in_call;
    gate.wait_for(lock, std::chrono::seconds(10), [this] { return !releases_held; });
    --releases_in_call;
    released.push_back(step.raw);
    events << QStringLiteral("release ") + step.raw.value("discord_action", step.type.toStdString()).c_str();
  }
  void hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = on;
    }
    gate.notify_all();
  }
  void hold_releases(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      releases_held = on;
    }
    gate.notify_all();
  }
  int releases_waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return releases_in_call;
  }
  int calls_waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return in_call;
  }
  QStringList event_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  bool evaluate_condition(const MacroStep& step) override {
    // The fake's condition "value" is "true" or "false"; negate applies as the real one does.
    const bool raw = step.value == QLatin1String("true");
    return step.negate ? !raw : raw;
  }
  QStringList primed_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return primed;
  }
  std::vector<Json> executed_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return executed;
  }
  std::vector<Json> released_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return released;
  }

  std::mutex mutex;
  std::condition_variable gate;
  bool held = false;
  int in_call = 0;
  bool releases_held = false;
  int releases_in_call = 0;
  QStringList primed;
  std::vector<Json> executed;
  std::vector<Json> released;
  QStringList events;  // "execute <action>" and "release <action>", in order
};

class FakePlugin : public OstrelPlugin {
 public:
  explicit FakePlugin(QString id, bool with_actions = true) : _id(std::move(id)), _with_actions(with_actions) {}
  QString plugin_id() const override { return _id; }
  QString plugin_name() const override { return name; }
  QString plugin_icon() const override { return QStringLiteral("fa5s.bolt"); }
  std::vector<PluginAction> get_macro_actions() override {
    if (fail_introspection) throw std::runtime_error("broken");
    if (!_with_actions) return {};
    return {{QStringLiteral("go"), QStringLiteral("Go")}};
  }
  void prime_client(QSettings&) override {
    if (prime_ms > 0) QThread::msleep(static_cast<unsigned long>(prime_ms));
    std::lock_guard<std::mutex> lock(mutex);
    ++primes;
    if (fail_prime) throw std::runtime_error("prime failed");
  }
  void execute_macro_step(const Json& step) override {
    std::lock_guard<std::mutex> lock(mutex);
    executed.push_back(step);
  }
  QString describe_macro_step(const Json&) override {
    if (fail_describe) throw std::runtime_error("describe failed");
    return description;
  }
  std::optional<std::pair<QString, QString>> get_slider_mode() override { return slider_mode; }
  int prime_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return primes;
  }
  std::vector<Json> executed_list() {
    std::lock_guard<std::mutex> lock(mutex);
    return executed;
  }

  QString name = QStringLiteral("Fake Plugin");
  QString description = QStringLiteral("Fake: Lights On");
  std::optional<std::pair<QString, QString>> slider_mode;
  bool fail_introspection = false;
  bool fail_prime = false;
  int prime_ms = 0;  // how long its prime holds the calling thread
  bool fail_describe = false;
  std::mutex mutex;
  int primes = 0;
  std::vector<Json> executed;

 private:
  QString _id;
  bool _with_actions;
};

}  // namespace ostrel::test

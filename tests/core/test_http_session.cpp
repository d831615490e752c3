// The pooled session: requests of several threads run at once, a connection is kept per
// origin and used again, and the pool keeps only what its limits allow.
#include "core/http_session.h"
#include "support/deadline.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

using namespace ostrel;
using ostrel::test::HttpFakeServer;

namespace {

struct PortServer {
  std::mutex m;
  std::vector<int> client_ports;
  std::atomic<int> in_flight{0}, most{0};
  // "/slow" answers once this many of its requests were in at the same time (or, when they
  // never are, after a bound): a burst of threads that do not wait for each other meets there,
  // however late the machine starts one of them.
  std::atomic<int> together{1};
  std::condition_variable met;
  HttpFakeServer server{[this](httplib::Server& srv) {
    srv.set_keep_alive_timeout(1);
    srv.new_task_queue = [] { return new httplib::ThreadPool(8); };
    srv.Get("/port", [this](const httplib::Request& r, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(m);
        client_ports.push_back(r.remote_port);
      }
      res.set_content(std::to_string(r.remote_port), "text/plain");
    });
    srv.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(m);
      most = std::max(most.load(), ++in_flight);
      met.notify_all();
      met.wait_for(lock, std::chrono::milliseconds(ostrel::test::deadline_below_ms(5000, 10000)),
                   [this] { return most.load() >= together.load(); });
      --in_flight;
      res.set_content("ok", "text/plain");
    });
  }};
};

}  // namespace

class TestHttpSession : public QObject {
  Q_OBJECT
 private slots:
  void threads_do_not_wait_for_each_other() {
    PortServer s;
    HttpSession session;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    s.together = 4;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { ok += session.get(s.server.url("/slow")).status == 200 ? 1 : 0; });
    for (auto& t : threads) t.join();
    QCOMPARE(ok.load(), 4);
    QCOMPARE(s.most.load(), 4);
    QCOMPARE(session.idle_clients(), 4);  // each kept for the next burst
  }

  void a_connection_is_used_again() {
    PortServer s;
    HttpSession session;
    for (int i = 0; i < 3; ++i) QCOMPARE(session.get(s.server.url("/port")).status, 200);
    std::lock_guard<std::mutex> lock(s.m);
    QCOMPARE(s.client_ports.size(), size_t(3));
    QCOMPARE(std::set<int>(s.client_ports.begin(), s.client_ports.end()).size(), size_t(1));
  }

  void the_pool_keeps_within_its_limits() {
    PortServer a, b, c;
    HttpSession session(2, 2);  // two origins, two idle clients each
    auto burst = [&](PortServer& s, int n) {
      s.together = n;
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) threads.emplace_back([&] { session.get(s.server.url("/slow")); });
      for (auto& t : threads) t.join();
    };
    burst(a, 4);
    QCOMPARE(session.idle_clients(), 2);
    burst(b, 1);
    QCOMPARE(session.idle_clients(), 3);
    burst(c, 1);  // the least recently used origin (a) goes
    QCOMPARE(session.idle_clients(), 2);
    QCOMPARE(session.get(a.server.url("/port")).status, 200);
    QCOMPARE(session.idle_clients(), 2);  // a back, b out
  }

  void a_refused_connection_fails_cleanly() {
    const quint16 port = test::free_tcp_port();
    HttpSession session;
    const HttpResponse r = session.get(QStringLiteral("http://127.0.0.1:%1/x").arg(port), {}, 2.0);
    QCOMPARE(r.status, 0);
    QVERIFY(!r.error.isEmpty());
  }
};

OSTREL_QTEST_MAIN(TestHttpSession)
#include "test_http_session.moc"

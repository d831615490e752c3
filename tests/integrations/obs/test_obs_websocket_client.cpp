// The OBS client against a scripted obs-websocket server: handshake variants, the answer
// search with its 50-message budget, time-outs, a close mid-request, the read-then-set
// toggles, TLS on 4456, and several threads sharing one client.
#include "integrations/obs/obs_auth.h"
#include "integrations/obs/obs_socket_link.h"
#include "integrations/obs/obs_websocket_client.h"
#include "support/fake_obs_server.h"
#include "support/test_env.h"
#include "support/thread_state.h"
#include "support/test_tls.h"

#include <QDir>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ostrel;
using ostrel::test::FakeObsServer;

namespace {
// An event as the server sends it unasked (op 5). The running number tells the messages of a
// series apart.
QByteArray event_msg(int i) {
  return QByteArray::fromStdString(
      Json{{"op", 5}, {"d", {{"eventType", "InputVolumeMeters"}, {"eventIntent", 65536}, {"n", i}}}}.dump());
}
// A well-formed answer whose id belongs to nobody: the client makes its ids as UUIDs, so "other-3"
// matches none. It can be told from the real answer only by its id, not by its kind.
QByteArray foreign_response(int i) {
  return QByteArray::fromStdString(
      test::fake_obs_response("GetVersion", QStringLiteral("other-%1").arg(i), Json::object()).dump());
}
// Requests (op 6) the server saw, in order.
std::vector<Json> requests_of(const FakeObsServer& s) {
  // Returns the inner "d" objects, where request type, id and data are. A message without an op
  // counts as -1 and is left out, and so is the client's Identify.
  std::vector<Json> out;
  for (const auto& m : s.received())
    if (m.value("op", -1) == 6) out.push_back(m["d"]);
  return out;
}
constexpr int kShort = 400;  // ms: receive time-out for the silence cases

// Holds one thread of this process where it is (inside the kernel, waiting for its socket) until
// released: a signal whose handler waits on a pipe. What arrives for that thread meanwhile stays
// in its socket, unread, as on a machine too busy to run it.
int g_hold_pipe[2] = {-1, -1};
// True while the handler is holding the thread. It is atomic because the held thread writes it and
// the test's thread waits on it.
std::atomic<bool> g_held{false};
// Runs on the held thread, inside a signal handler, so it keeps to an atomic store and a plain
// read; locks or allocation could deadlock there. The read blocks until release writes its byte
// and starts again if another signal interrupts it.
extern "C" void hold_here(int) {
  g_held = true;
  char c = 0;
  while (::read(g_hold_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  g_held = false;
}
// Only one hold can exist at a time, since pipe and flag are shared by the whole process. The
// object must live until the held thread may go on; its destructor lets the thread go if nobody
// did.
class ThreadHold {
 public:
  // The handler is installed before the signal is sent, because SIGUSR2 without a handler ends the
  // process. An armed hold means only that the signal went out; the caller still waits for g_held
  // to know that the thread has stopped.
  explicit ThreadHold(long tid) {
    if (::pipe(g_hold_pipe) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = hold_here;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, &_old);
    // tgkill names the one thread to interrupt. A signal sent to the process could be taken by
    // another thread, and the wrong one would be held.
    _armed = ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) == 0;
  }
  bool armed() const { return _armed; }
  // Writes one byte at most, however often it is called, so the destructor can call it again after
  // the test has done so.
  void release() {
    if (_released) return;
    _released = true;
    const char c = 'x';
    (void)!::write(g_hold_pipe[1], &c, 1);
  }
  // The order matters: the thread is let go, the handler is seen to have left, and only then are
  // the old handler restored and the pipe closed. Closing earlier would take the pipe from under a
  // handler still reading it.
  ~ThreadHold() {
    release();
    while (g_held) std::this_thread::yield();
    ::sigaction(SIGUSR2, &_old, nullptr);
    ::close(g_hold_pipe[0]);
    ::close(g_hold_pipe[1]);
  }

 private:
  // What was installed for SIGUSR2 before, put back by the destructor.
  struct sigaction _old {};
  bool _armed = false;
  bool _released = false;
};

// The bytes waiting unread in this process's socket connected to `port` on the loopback.
int unread_from_port(quint16 port) {
  // Goes through the process's open descriptors as Linux lists them, each entry's name being its
  // number. The System filter is needed because sockets do not count as ordinary files.
  for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
    const int fd = name.toInt();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and listening sockets, which are skipped that way.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    // The port compared is the far end's. A server socket in this same process has the client's
    // port at its far end, so only the client's socket matches.
    if (ntohs(peer.sin_port) != port) continue;
    int n = 0;
    // FIONREAD gives the bytes that have arrived but were not read. -1 means that the count failed
    // or, below, that no such socket is open, which a caller waiting for a minimum sees as too
    // few.
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  }
  return -1;
}
}  // namespace

// Nearly every case scripts a fake server through a handler, connects a client to its port, and
// then checks both the client's result and the requests the server recorded. The fake server sends
// what Reply::before holds ahead of the answer, which is how the cases put events, foreign answers
// or garbage in the client's way. Cases that wait for silence pass a short receive time-out.
class TestObsWebSocketClient : public QObject {
  Q_OBJECT
 private slots:
  void auth_answer_matches_known_vectors_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("answer");
    // Worked out independently with `openssl dgst -sha256 -binary | base64`.
    QTest::newRow("protocol example") << "supersecretpassword" << "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ="
                                      << "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="
                                      << "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";
    // The hash works on bytes: these eight characters are ten bytes in UTF-8, and any other
    // encoding would give another answer.
    QTest::newRow("non-ASCII password is UTF-8")
        << QString::fromUtf8("pässwört") << "SALT" << "CH" << "NcG7B+cZxIfwvb70odjxcLZxyT3VZpu8dB4fHX08loc=";
  }
  void auth_answer_matches_known_vectors() {
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(QString, challenge);
    QFETCH(QString, answer);
    QCOMPARE(_obs_auth_answer(password, salt, challenge), answer);
  }

  void address_uses_tls_only_on_4456_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("url");
    QTest::newRow("default") << "localhost" << 4455 << "ws://localhost:4455";
    QTest::newRow("tls port") << "192.168.1.20" << 4456 << "wss://192.168.1.20:4456";
    QTest::newRow("other port") << "obs.lan" << 4457 << "ws://obs.lan:4457";
    // An IPv6 address needs brackets, or its colons could not be told from the one before the
    // port.
    QTest::newRow("ipv6") << "::1" << 4455 << "ws://[::1]:4455";
    // A host text that would bring its own path and query is refused as a whole and not cut down
    // to a usable part.
    QTest::newRow("host with a path is no host") << "evil/x?y" << 4455 << "";
    QTest::newRow("empty host") << "" << 4455 << "";
  }
  void address_uses_tls_only_on_4456() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, url);
    const QUrl u = _obs_ws_url(host, port);
    // An invalid address is compared as an empty string, so the refused rows can simply expect "".
    QCOMPARE(u.isValid() ? u.toString() : QString(), url);
  }

  // This server's Hello asks for no authentication, so the Identify must not carry any, although
  // the client has a password.
  void hello_without_auth_ignores_stored_password() {
    FakeObsServer s;
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QStringLiteral("stored-pw"));
    const auto r = c.connect();
    QVERIFY2(r.first, qPrintable(r.second));
    const Json id = s.last_identify();
    QCOMPARE(id["op"].get<int>(), 1);
    QCOMPARE(id["d"]["rpcVersion"].get<int>(), 1);
    QVERIFY(!id["d"].contains("authentication"));
    // The client does not choose its events, so the server's default applies and events can arrive
    // between a request and its answer.
    QVERIFY(!id["d"].contains("eventSubscriptions"));
  }

  // Each row breaks the handshake at another point: the password, the form of the first message,
  // or the reply to Identify.
  void handshake_failures_data() {
    QTest::addColumn<QString>("server_password");
    QTest::addColumn<QString>("client_password");
    QTest::addColumn<QByteArray>("raw_hello");
    QTest::addColumn<bool>("wrong_identified");
    QTest::addColumn<QString>("error");  // exact, or a regular expression when it starts with ^
    QTest::newRow("password required, none given") << "pw" << "" << QByteArray() << false << "OBS requires a password";
    // The full stop counts: this text differs from the "Authentication failed" of the last row,
    // and the exact comparison keeps the two failures apart.
    QTest::newRow("wrong password: server closes") << "pw" << "nope" << QByteArray() << false
                                                   << "Authentication failed.";
    QTest::newRow("first message not Hello") << "" << "" << QByteArray("{\"op\": 5, \"d\": {}}") << false
                                             << "Unexpected response";
    QTest::newRow("first message not an object") << "" << "" << QByteArray("[1, 2]") << false
                                                  << "Unexpected response";
    // The text comes from the JSON parser and carries details of its own, so only its core is
    // matched.
    QTest::newRow("first message not JSON") << "" << "" << QByteArray("hello there") << false << "^.*parse error.*";
    QTest::newRow("no Identified") << "" << "" << QByteArray() << true << "Authentication failed";
  }
  void handshake_failures() {
    QFETCH(QString, server_password);
    QFETCH(QString, client_password);
    QFETCH(QByteArray, raw_hello);
    QFETCH(bool, wrong_identified);
    QFETCH(QString, error);
    FakeObsServer s;
    s.password = server_password;
    s.raw_hello = raw_hello;
    s.identify_wrong_op = wrong_identified;
    QVERIFY(s.start());
    // Five times 400 ms gives 2 s: long enough for a handshake on a slow machine, short enough to
    // bound a row that hangs.
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), client_password, kShort * 5);
    const auto r = c.connect();
    QVERIFY(!r.first);
    if (error.startsWith('^'))
      QVERIFY2(QRegularExpression(error).match(r.second).hasMatch(), qPrintable(r.second));
    else
      QCOMPARE(r.second, error);
    QVERIFY(!c.is_connected());
    // After a failed connect, a request raises an error and does not try to connect again by
    // itself.
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("GetVersion")), OBSError);
  }

  void right_password_connects() {
    FakeObsServer s;
    s.password = QStringLiteral("hunter2");
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QStringLiteral("hunter2"));
    const auto r = c.connect();
    QVERIFY2(r.first, qPrintable(r.second));
    QVERIFY(c.is_connected());
  }

  void unreachable_and_silent_servers_fail_with_their_own_text() {
    OBSWebSocketClient refused(QStringLiteral("127.0.0.1"), test::free_tcp_port(), QString(), kShort * 5);
    const auto r = refused.connect();
    QVERIFY(!r.first);
    // The wording of a refused connection is left open here; there only has to be one.
    QVERIFY(!r.second.isEmpty());

    // A server that accepts but never says Hello: the receive time-out ends the wait.
    QTcpServer mute;
    // The system completes the TCP connection for a listening socket even though nobody accepts it
    // here, so the client gets as far as waiting for Hello.
    QVERIFY(mute.listen(QHostAddress::LocalHost));
    OBSWebSocketClient silent(QStringLiteral("127.0.0.1"), mute.serverPort(), QString(), kShort);
    const auto r2 = silent.connect();
    QVERIFY(!r2.first);
    QCOMPARE(r2.second, QStringLiteral("timed out"));
  }

  void request_shape_and_answer() {
    FakeObsServer s;
    s.set_handler([](const QString& type, const Json& data) {
      FakeObsServer::Reply r;
      // The answer echoes what the server received, so one check covers both the way out and the
      // way back.
      r.response_data = {{"echoType", to_std(type)}, {"echoData", data}};
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    const auto plain = c.request(QStringLiteral("GetVersion"));
    QVERIFY(plain);
    QCOMPARE((*plain)["responseData"]["echoType"].get<std::string>(), std::string("GetVersion"));
    QVERIFY((*plain)["requestStatus"]["result"].get<bool>());
    c.request(QStringLiteral("SetCurrentProgramScene"), Json{{"sceneName", "Main"}});
    const auto reqs = requests_of(s);
    QCOMPARE(reqs.size(), size_t(2));
    // Without data the key is left out altogether and not sent as null or as an empty object.
    QVERIFY(!reqs[0].contains("requestData"));
    QCOMPARE(reqs[1]["requestData"]["sceneName"].get<std::string>(), std::string("Main"));
    // The form of a random UUID: the third group starts with the version digit 4, the fourth with
    // 8, 9, a or b.
    const QRegularExpression uuid4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    for (const auto& r : reqs) QVERIFY(uuid4.match(to_q(r["requestId"].get<std::string>())).hasMatch());
    // Answers are matched by id, so two requests must never share one.
    QVERIFY(reqs[0]["requestId"] != reqs[1]["requestId"]);
  }

  // The budget of 50 includes the answer itself. With 49 others the answer is the fiftieth message
  // and is found; 50 others use the budget up before it comes. The mixed row also ends at 49, from
  // 30 events and 19 foreign answers.
  void unrelated_messages_are_skipped_within_budget_data() {
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("foreign");
    QTest::addColumn<bool>("answered");
    QTest::newRow("twenty events first") << 20 << 0 << true;
    QTest::newRow("events and answers to other requests") << 30 << 19 << true;
    QTest::newRow("forty-nine others") << 49 << 0 << true;
    QTest::newRow("fifty others") << 50 << 0 << false;
    QTest::newRow("many others") << 80 << 10 << false;
  }
  void unrelated_messages_are_skipped_within_budget() {
    QFETCH(int, events);
    QFETCH(int, foreign);
    QFETCH(bool, answered);
    FakeObsServer s;
    s.set_handler([=](const QString&, const Json&) {
      FakeObsServer::Reply r;
      for (int i = 0; i < events; ++i) r.before.push_back(event_msg(i));
      for (int i = 0; i < foreign; ++i) r.before.push_back(foreign_response(i));
      r.response_data = {{"scenes", Json::array({{{"sceneName", "A"}}})}};
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    // A used-up budget is no error for the caller: the list is just empty.
    QCOMPARE(c.get_scene_list().size(), size_t(answered ? 1 : 0));
  }

  // Events that came while nobody asked are not the next request's answer, also when the
  // link's thread has not read them yet (a busy machine): they are in the socket before the
  // request starts, the thread held, and the request must take them in before it drops them.
  void events_received_while_idle_do_not_use_up_the_budget() {
    FakeObsServer s;
    s.set_handler([&](const QString&, const Json&) {
      FakeObsServer::Reply r;
      r.response_data = {{"inputs", Json::array({{{"inputName", "Mic"}}})}};
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    // A first full exchange shows that the connection works before the link's thread is stopped.
    QCOMPARE(c.get_input_list().size(), size_t(1));
    const long link = test::thread_named(QStringLiteral("obs-websocket"));
    QVERIFY(link > 0);
    // The thread has to be waiting in the kernel when the signal comes, not halfway through
    // handling a message.
    QVERIFY(test::wait_until([&] { return test::thread_asleep(link); }, 5000));
    ThreadHold hold(link);
    QVERIFY(hold.armed());
    QVERIFY(test::wait_until([&] { return g_held.load(); }, 5000));
    int bytes = 0;
    // Seventy events are more than the budget of 50, so the request could not succeed if they
    // counted against it.
    for (int i = 0; i < 70; ++i) {
      const QByteArray e = event_msg(i);
      s.push(e);
      // Adds the frame header: two bytes for a payload under 126 bytes, four for the next size up.
      // The first event is 72 bytes long and so takes 74; all seventy together come to 5240.
      bytes += e.size() + (e.size() < 126 ? 2 : 4);
    }
    // All events must be in the socket before the request starts; one arriving later would count
    // as a message received during the request.
    QVERIFY2(test::wait_until([&] { return unread_from_port(s.port()) >= bytes; }, 5000),
             qPrintable(QStringLiteral("%1 of %2 bytes in the socket").arg(unread_from_port(s.port())).arg(bytes)));
    // The request runs on a thread of its own: it waits for the held link's thread, which is
    // let go once the request is inside (asleep in its wait).
    std::atomic<long> asker{0};
    std::atomic<bool> done{false};
    size_t inputs = 0;
    // The request cannot finish while the link's thread is held, so on the test's own thread it
    // would block the line that releases the hold.
    std::thread request([&] {
      asker = test::kernel_thread_id();
      inputs = c.get_input_list().size();
      done = true;
    });
    // asker stays zero until the new thread has stored its id, so the sleep check is not made for
    // a thread not yet known. done ends the wait should the request finish early.
    QVERIFY(test::wait_until([&] { return done || (asker && test::thread_asleep(asker)); }, 5000));
    hold.release();
    // inputs is a plain variable; the join is what makes the other thread's write visible here.
    request.join();
    QCOMPARE(inputs, size_t(1));
  }

  void silence_close_and_garbage_raise() {
    FakeObsServer s;
    s.set_handler([](const QString& type, const Json&) {
      FakeObsServer::Reply r;
      if (type == QLatin1String("Silent")) r.respond = false;
      if (type == QLatin1String("Close")) r.close_instead = true;
      // Unreadable text and then nothing more, so no valid answer can rescue the request.
      if (type == QLatin1String("Garbage")) {
        r.respond = false;
        r.before.push_back("not json {");
      }
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QString(), kShort);
    QVERIFY(c.connect().first);
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("Silent")), OBSError);
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("Garbage")), OBSError);
    QVERIFY(c.request(QStringLiteral("GetVersion")));  // still usable after a time-out
    // A close by the server is final, unlike the silence and the garbage before it, after which
    // the same client still got an answer.
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("Close")), OBSError);
    QVERIFY(!c.is_connected());
    // On a lost connection even the list calls raise; an empty list would look like an OBS without
    // scenes.
    QVERIFY_EXCEPTION_THROWN(c.get_scene_list(), OBSError);
    QVERIFY_EXCEPTION_THROWN(c.toggle_record(), OBSError);
    // Closing a client whose connection is already gone must work, and requests after it still
    // raise.
    c.close();
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("GetVersion")), OBSError);
  }

  void messages_past_the_size_cap_end_the_request() {
    FakeObsServer s;
    s.set_handler([](const QString& type, const Json&) {
      FakeObsServer::Reply r;
      // The filler alone is as long as the largest message allowed, so the JSON around it takes
      // the huge answer over the limit. The other answer holds 1048576 characters and passes.
      const size_t fill = type == QLatin1String("Huge") ? size_t(ObsSocketLink::MAX_MESSAGE_BYTES) : 1024 * 1024;
      r.response_data = {{"fill", std::string(fill, 'x')}};
      return r;
    });
    QVERIFY(s.start());
    // The request's time-out only bounds a hang: the refusal, not the clock, must end the huge one.
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QString(), 120000);
    QVERIFY(c.connect().first);
    const auto big = c.request(QStringLiteral("Big"));  // a megabyte is fine
    QVERIFY(big);
    QCOMPARE((*big)["responseData"]["fill"].get<std::string>().size(), size_t(1024 * 1024));
    QVERIFY_EXCEPTION_THROWN(c.request(QStringLiteral("Huge")), OBSError);
    // The refused message costs the whole connection and not only this one request.
    QVERIFY(!c.is_connected());
  }

  void toggles_read_then_set() {
    FakeObsServer s;
    // The handler reads this while a request is under way and the test changes it in between, so
    // it is atomic.
    std::atomic<bool> answer_reads{true};
    s.set_handler([&](const QString& type, const Json& data) {
      FakeObsServer::Reply r;
      if (type == QLatin1String("GetSceneItemList")) {
        r.respond = answer_reads;
        // Two items share the name "Cam": the first, id 7, is the one toggled, from true to false,
        // and id 9 stays as it is. "NoFlag" carries no state at all.
        r.response_data = {{"sceneItems", Json::array({{{"sourceName", "Cam"}, {"sceneItemId", 7}, {"sceneItemEnabled", true}},
                                                       {{"sourceName", "Cam"}, {"sceneItemId", 9}, {"sceneItemEnabled", false}},
                                                       {{"sourceName", "NoFlag"}, {"sceneItemId", 3}}})}};
      } else if (type == QLatin1String("GetStudioModeEnabled")) {
        r.respond = answer_reads;
        r.response_data = {{"studioModeEnabled", true}};
      } else if (type == QLatin1String("GetSourceFilter")) {
        // "Blur" reports itself off; for the other name the answer has no state, which the client
        // takes as on.
        r.response_data = data.value("filterName", std::string()) == "Blur" ? Json{{"filterEnabled", false}}
                                                                              : Json::object();
      }
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port(), QString(), kShort);
    QVERIFY(c.connect().first);
    c.toggle_scene_item_visibility(QStringLiteral("Main"), QStringLiteral("Cam"));
    c.toggle_scene_item_visibility(QStringLiteral("Main"), QStringLiteral("NoFlag"));
    // No item of this name exists, so the list is read and nothing is set.
    c.toggle_scene_item_visibility(QStringLiteral("Main"), QStringLiteral("Absent"));
    c.toggle_studio_mode();
    c.toggle_filter(QStringLiteral("Cam"), QStringLiteral("Blur"));
    c.toggle_filter(QStringLiteral("Cam"), QStringLiteral("Unknown"));
    auto reqs = requests_of(s);
    std::vector<Json> sets;
    for (const auto& r : reqs)
      if (r["requestType"].get<std::string>().rfind("Set", 0) == 0) sets.push_back(r);
    // Six toggles, five sets: the one for "Absent" ends after its read.
    QCOMPARE(sets.size(), size_t(5));
    QCOMPARE(sets[0]["requestData"], (Json{{"sceneName", "Main"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}));
    // A missing state counts as enabled, so the toggle sends false. The unknown filter below is
    // treated the same way.
    QCOMPARE(sets[1]["requestData"], (Json{{"sceneName", "Main"}, {"sceneItemId", 3}, {"sceneItemEnabled", false}}));
    QCOMPARE(sets[2]["requestType"].get<std::string>(), std::string("SetStudioModeEnabled"));
    QCOMPARE(sets[2]["requestData"], (Json{{"studioModeEnabled", false}}));
    QCOMPARE(sets[3]["requestData"], (Json{{"sourceName", "Cam"}, {"filterName", "Blur"}, {"filterEnabled", true}}));
    QCOMPARE(sets[4]["requestData"], (Json{{"sourceName", "Cam"}, {"filterName", "Unknown"}, {"filterEnabled", false}}));

    // When the read gets no answer, the set is not sent.
    answer_reads = false;
    const size_t before = requests_of(s).size();
    QVERIFY_EXCEPTION_THROWN(c.toggle_studio_mode(), OBSError);  // silence: time-out raises
    QVERIFY_EXCEPTION_THROWN(c.toggle_scene_item_visibility(QStringLiteral("Main"), QStringLiteral("Cam")), OBSError);
    // The two additional requests are the unanswered reads. A set sent blindly after either would
    // make the number larger.
    QCOMPARE(requests_of(s).size(), before + 2);
  }

  // The answer does come, but behind fifty events and so beyond the budget. The toggles then give
  // up quietly, where silence would have raised an error.
  void read_without_answer_within_budget_sends_nothing_more() {
    FakeObsServer s;
    s.set_handler([](const QString& type, const Json&) {
      FakeObsServer::Reply r;
      if (type.startsWith(QLatin1String("Get"))) {
        for (int i = 0; i < 50; ++i) r.before.push_back(event_msg(i));
      }
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    c.toggle_studio_mode();
    c.toggle_filter(QStringLiteral("Cam"), QStringLiteral("Blur"));
    // One read for each toggle and no set.
    QCOMPARE(requests_of(s).size(), size_t(2));
    QVERIFY(c.get_profile_list().empty());
  }

  void operations_send_their_request_types() {
    FakeObsServer s;
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    c.set_current_scene("S");
    c.toggle_record();
    c.start_record();
    c.stop_record();
    c.pause_record();
    c.resume_record();
    c.toggle_stream();
    c.start_stream();
    c.stop_stream();
    // This toggle is left to the server and needs no read first, unlike those for studio mode,
    // filters and scene items.
    c.toggle_source_mute("Mic");
    c.set_source_mute("Mic", true);
    c.set_source_volume("Mic", -6.5);
    c.toggle_virtual_cam();
    c.toggle_replay_buffer();
    c.save_replay_buffer();
    c.trigger_studio_transition();
    c.set_scene_collection("C");
    c.set_profile("P");
    c.set_transition("Fade");
    QVERIFY(c.get_filter_list("Mic").empty());  // no responseData: empty list
    QVERIFY(c.get_scene_item_list("S").empty());
    QVERIFY(c.get_scene_collection_list().empty());
    QVERIFY(c.get_transition_list().empty());
    QStringList got;
    // Each request becomes one line, its type followed by its data as JSON text, so a single
    // comparison covers names, values, key order and the order of the calls.
    for (const auto& r : requests_of(s)) {
      QString line = to_q(r["requestType"].get<std::string>());
      if (r.contains("requestData")) line += QLatin1Char(' ') + to_q(r["requestData"].dump());
      got << line;
    }
    const QStringList want = {
        R"(SetCurrentProgramScene {"sceneName":"S"})", "ToggleRecord", "StartRecord", "StopRecord", "PauseRecord",
        "ResumeRecord", "ToggleStream", "StartStream", "StopStream", R"(ToggleInputMute {"inputName":"Mic"})",
        R"(SetInputMute {"inputName":"Mic","inputMuted":true})",
        R"(SetInputVolume {"inputName":"Mic","inputVolumeDb":-6.5})", "ToggleVirtualCam", "ToggleReplayBuffer",
        "SaveReplayBuffer", "TriggerStudioModeTransition", R"(SetCurrentSceneCollection {"sceneCollectionName":"C"})",
        R"(SetCurrentProfile {"profileName":"P"})", R"(SetCurrentSceneTransition {"transitionName":"Fade"})",
        R"(GetSourceFilterList {"sourceName":"Mic"})", R"(GetSceneItemList {"sceneName":"S"})",
        "GetSceneCollectionList", "GetSceneTransitionList"};
    QCOMPARE(got, want);
  }

  // Every request carries a tag of its own and the server sends it back as the only list entry, so
  // an answer given to the wrong thread shows at once. Three events before each answer make the
  // client skip messages while other threads wait.
  void threads_sharing_a_client_each_get_their_own_answer() {
    FakeObsServer s;
    s.set_handler([](const QString&, const Json& data) {
      FakeObsServer::Reply r;
      for (int i = 0; i < 3; ++i) r.before.push_back(event_msg(i));
      r.response_data = {{"inputs", Json::array({data})}};
      return r;
    });
    QVERIFY(s.start());
    OBSWebSocketClient c(QStringLiteral("127.0.0.1"), s.port());
    QVERIFY(c.connect().first);
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> ts;
    // Four threads with 25 requests each make the 100 expected below. They only count, and the
    // checks follow on the test's own thread after the join.
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const Json tag = {{"t", t}, {"i", i}};
          const auto d = c.request(QStringLiteral("GetInputList"), tag);
          if (!d || (*d)["responseData"]["inputs"][0] != tag) ++wrong;
          ++done;
        }
      });
    for (auto& t : ts) t.join();
    QCOMPARE(done.load(), 100);
    QCOMPARE(wrong.load(), 0);
  }

  // The client uses TLS on this one port only, so the server cannot take a free port as in the
  // other cases; if 4456 is taken the test is skipped.
  void tls_on_port_4456() {
    OSTREL_REQUIRE_TOOL("openssl");
    QTemporaryDir dir;
    const auto tls = test::make_test_tls(dir.path());
    QVERIFY2(tls.error.isEmpty(), qPrintable(tls.error));
    FakeObsServer s;
    s.cert_file = tls.server_cert;
    s.key_file = tls.server_key;
    if (!s.start(4456)) OSTREL_SKIP_OUTSIDE_CI("loopback port 4456 is in use by something else");
    // Without trusting the test authority the certificate is refused.
    OBSWebSocketClient untrusted(QStringLiteral("localhost"), 4456);
    QVERIFY(!untrusted.connect().first);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QSslConfiguration saved = conf;
    conf.addCaCertificates(tls.ca_cert);
    // The client has no setting of its own for trusted authorities here, so the test authority is
    // added to the process-wide default before the client is made.
    QSslConfiguration::setDefaultConfiguration(conf);
    OBSWebSocketClient c(QStringLiteral("localhost"), 4456);
    const auto r = c.connect();
    // Restored before the result is checked, because a failed check returns at once and would
    // leave the test authority trusted for the rest of the process.
    QSslConfiguration::setDefaultConfiguration(saved);
    QVERIFY2(r.first, qPrintable(r.second));
    QVERIFY(c.request(QStringLiteral("GetVersion")));
  }
};

OSTREL_QTEST_CORE_MAIN(TestObsWebSocketClient)
#include "test_obs_websocket_client.moc"

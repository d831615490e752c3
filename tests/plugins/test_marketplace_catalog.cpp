// The marketplace catalog: the first-party scan beside the program, the remote catalog from
// loopback servers at the locations the environment chooses (primary, fallback, then the
// legacy list of the maker service fake), and the picture cache.
#include "core/disk_cache.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/settings.h"
#include "plugins/discover_hero.h"
#include "plugins/marketplace_catalog.h"
#include "support/fake_maker_service.h"
#include "support/http_fake_server.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/fetch_clock.h"
#include "support/huge_picture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using test::write_bytes;

namespace {

// Sets (or, with nothing, unsets) a variable for a scope.
class ScopedEnv {
 public:
  // No value removes the variable, while an empty string sets it to empty. The location tests need
  // both, since an unset primary gives the default location and an emptied one gives none.
  ScopedEnv(const char* name, const std::optional<QString>& value) : _name(name) {
    if (value) qputenv(name, value->toUtf8());
    else qunsetenv(name);
    // The locations are read once and kept, so without this reset the value just set would go
    // unseen by the next `_catalog_locations()`.
    _reset_catalog_locations_for_tests();
  }
  // The variable ends up unset, not put back to what it held before the scope.
  ~ScopedEnv() {
    qunsetenv(_name);
    _reset_catalog_locations_for_tests();
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the string literals used in
  // these tests do.
  const char* _name;
};

// `finished` tells a valid empty list apart from a failure, because `entries` is empty in both
// cases. After a timeout `finished` is false and `error` is empty too.
struct FetchResult {
  bool finished = false;
  CatalogList entries;
  QString error;
};

// Runs one worker to its end and turns its two signals into a plain result. It blocks the caller
// for up to 30 seconds while waiting for either signal.
FetchResult fetch() {
  _MarketplaceFetchWorker w;
  FetchResult out;
  QObject::connect(&w, &_MarketplaceFetchWorker::finished, [&](const CatalogList& e) {
    out.finished = true;
    out.entries = e;
  });
  QObject::connect(&w, &_MarketplaceFetchWorker::error, [&](const QString& t) { out.error = t; });
  w.start();
  test::wait_until([&] { return out.finished || !out.error.isEmpty(); }, 30000);
  // The callbacks write into `out` by reference and the worker is a local object, so its run has
  // to be over before this function returns.
  w.wait();
  return out;
}

// The fetch, then every entry's picture as the Discover page brings it once its tile shows:
// `image` becomes the cache file, or "" for no picture.
FetchResult fetch_with_pictures() {
  FetchResult out = fetch();
  for (CatalogEntry& e : out.entries) {
    const CatalogPicture p = _catalog_picture_of(e);
    // The address is tested first, so an entry without a usable one starts no download. `p.file`
    // is taken only once caching has succeeded; otherwise "image" becomes empty, even if the entry
    // named an address.
    const bool cached = !p.url.isEmpty() && _cache_catalog_picture(p, json_text(e, "id"));
    e["image"] = cached ? to_std(p.file) : std::string();
  }
  return out;
}

// A forward proxy on 127.0.0.3, as a network's proxy host: a GET that names a whole address is
// passed on to it, a CONNECT opens a tunnel. It keeps the request lines it was sent.
class LoopbackProxy {
 public:
  // Binds with port 0, which the zeroed address holds, so the system picks a free port, and
  // getsockname then reads it back. If a step fails, the constructor returns early: `_port` stays
  // 0, `ok()` says false and no thread is started.
  LoopbackProxy() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    socklen_t len = sizeof a;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    _port = ntohs(a.sin_port);
    // The accepting thread runs until accept4 fails, which the destructor brings about by shutting
    // the listening socket down.
    _accepting = std::thread([this] {
      for (;;) {
        const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(_m);
        _fds.push_back(c);
        // A connection gets its own thread because `serve()` blocks until one end closes, and an
        // open tunnel would otherwise hold up the requests after it.
        _connections.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The order matters. The accepting thread ends first so that no connection is added any more,
  // then the sockets are shut down to wake threads blocked in recv or poll, then those threads are
  // joined, and only then are the descriptors closed.
  ~LoopbackProxy() {
    ::shutdown(_fd, SHUT_RDWR);
    if (_accepting.joinable()) _accepting.join();
    {
      std::lock_guard<std::mutex> l(_m);
      for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding `_m`, because `serve()` takes that mutex itself and could otherwise
    // never finish. The accepting thread, the one other user of this vector, has already ended.
    for (auto& t : _connections) t.join();
    // Closing waits until no thread uses the descriptors, as a closed number can be handed out
    // again by the system. `serve()` only shuts sockets down, so each number is closed once, here.
    for (int fd : _fds) ::close(fd);
    ::close(_fd);
  }
  bool ok() const { return _port > 0; }
  QString url() const { return QStringLiteral("http://127.0.0.3:%1").arg(_port); }
  // Returns a copy taken under the lock, since connection threads may still be adding lines.
  QStringList asked() const {
    std::lock_guard<std::mutex> l(_m);
    return _asked;
  }

 private:
  int connect_to(const QString& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      // The socket is listed before the connect, so the destructor shuts it down and closes it
      // even when connecting fails. No caller has to close what this method opened.
      std::lock_guard<std::mutex> l(_m);
      _fds.push_back(fd);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<quint16>(port));
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr) != 1) return -1;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  }
  // send may take only part of the bytes, so the loop goes on from `done` until the whole array is
  // out. MSG_NOSIGNAL makes a closed peer come back as an error instead of a SIGPIPE that would
  // end the test program.
  static bool send_all(int fd, const QByteArray& bytes) {
    for (qint64 done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }
  // Handles one client connection: read the request head, note it, connect to the named server,
  // then relay bytes. Returning early leaves the client socket open until the destructor closes
  // it.
  void serve(int client) {
    QByteArray head;
    char buf[16384];
    // The head can arrive in several pieces, and the last piece can already carry bytes that
    // follow it, so reading goes on until the blank line is seen.
    while (!head.contains("\r\n\r\n") && head.size() < 65536) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<int>(n));
    }
    // `end` lies just behind the blank line. For "GET / HTTP/1.1" followed by it, indexOf gives 14
    // and `end` is 18; `left(14)` is then the head and `mid(18)` whatever came along after it.
    const int end = head.indexOf("\r\n\r\n") + 4;
    const QByteArray rest = head.mid(end);
    const QList<QByteArray> lines = head.left(end - 4).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3) return;
    {
      std::lock_guard<std::mutex> l(_m);
      // Noted before connecting, so a request whose server cannot be reached is listed too. Method
      // and target are kept, the protocol version is not.
      _asked << QString::fromLatin1(request[0] + ' ' + request[1]);
    }
    int server = -1;
    if (request[0] == "CONNECT") {
      // A CONNECT target is a bare "host:port". The leading slashes make QUrl read it as an
      // authority, so that `host()` and `port()` find their parts.
      const QUrl at(QStringLiteral("//") + QString::fromLatin1(request[1]));
      server = connect_to(at.host(), at.port());
      if (server < 0 || !send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // Bytes that came in behind the CONNECT head already belong to the tunnel; dropping them
      // would cut off the start of the client's conversation with the server.
      if (!rest.isEmpty() && !send_all(server, rest)) return;
    } else {
      const QUrl at(QString::fromLatin1(request[1]));
      // An address that names no port means port 80 here, the default for plain http.
      server = connect_to(at.host(), at.port(80));
      if (server < 0) return;
      // The server answers once and closes: so does the proxy.
      QByteArray out = request[0] + ' ' + at.path(QUrl::FullyEncoded).toLatin1();
      if (at.hasQuery()) out += '?' + at.query(QUrl::FullyEncoded).toLatin1();
      out += ' ' + request[2] + "\r\n";
      for (int i = 1; i < lines.size(); ++i) {
        const QByteArray name = lines[i].left(lines[i].indexOf(':')).trimmed().toLower();
        // The client's own connection headers are dropped because "Connection: close" is added
        // below. That makes the server close after its answer, which is what ends the relay loop.
        if (name != "proxy-connection" && name != "connection") out += lines[i].trimmed() + "\r\n";
      }
      if (!send_all(server, out + "Connection: close\r\n\r\n" + rest)) return;
    }
    // Both ways until either side ends.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      // There is no time limit here: an idle tunnel waits until a peer sends or closes, or until
      // the destructor shuts the sockets down.
      if (::poll(fds, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: after a hangup or an error, recv gives 0 or -1 and
        // the branch below ends the connection.
        if (!fds[i].revents) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // `1 - i` is the other side: what came from the client (0) goes to the server (1), and the
        // reverse. The end of one side stops both directions, so a half-closed connection is not
        // carried on.
        if (n <= 0 || !send_all(fds[1 - i].fd, QByteArray(buf, static_cast<int>(n)))) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
      }
    }
  }

  int _fd = -1;
  // Stays 0 until the socket is bound and listening, which is what `ok()` tests.
  int _port = 0;
  std::thread _accepting;
  // Guards `_fds`, `_connections` and `_asked`, which the accepting thread, the connection threads
  // and the test's own thread share.
  mutable std::mutex _m;
  // Holds client and server sockets alike. Entries stay after their connection has ended, so this
  // list alone decides what gets closed.
  std::vector<int> _fds;
  std::vector<std::thread> _connections;
  QStringList _asked;
};

// Keeps the list's order, so comparing the result checks the order of the entries as well as which
// ones are there.
QStringList ids(const CatalogList& entries) {
  QStringList out;
  for (const auto& e : entries) out << json_text(e, "id");
  return out;
}

}  // namespace

// The maker service fake and the log capture live for the whole run. Only the log is cleared
// between tests; a reply set on the fake stays until it is set again, so a test that needs a
// certain answer sets it itself.
class TestMarketplaceCatalog : public QObject {
  Q_OBJECT
  std::unique_ptr<test::FakeMakerService> maker;
  std::unique_ptr<test::LogCapture> logs;

 private slots:
  void initTestCase() {
    maker = std::make_unique<test::FakeMakerService>(QDir::homePath() + "/maker");
    QVERIFY2(maker->ok(), qPrintable(maker->error()));
    maker->trust_in_process();
    // The default catalog location and the legacy list are both built on this setting, so storing
    // the fake's address sends them to loopback instead of a real service.
    open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
    logs = std::make_unique<test::LogCapture>();
  }
  void cleanupTestCase() {
    logs.reset();
    maker.reset();
  }
  void init() { logs->clear(); }

  void locations_from_the_environment_data() {
    QTest::addColumn<QVariant>("primary");
    QTest::addColumn<QVariant>("fallback");
    QTest::addColumn<QStringList>("expected");
    const QString service = "%MAKER%/api/plugins/catalog";
    // %MAKER% stands for the fake's base address, which the test puts in before comparing.
    QTest::newRow("neither set") << QVariant() << QVariant() << QStringList{service, DEFAULT_CATALOG_FALLBACK};
    QTest::newRow("both set") << QVariant("https://a/x") << QVariant("https://b/y")
                              << QStringList{"https://a/x", "https://b/y"};
    // Emptying the primary takes it out of the list but leaves the fallback's default in place;
    // the two variables act independently.
    QTest::newRow("primary emptied") << QVariant("") << QVariant() << QStringList{DEFAULT_CATALOG_FALLBACK};
    QTest::newRow("both emptied") << QVariant("") << QVariant("") << QStringList{};
  }
  void locations_from_the_environment() {
    QFETCH(QVariant, primary);
    QFETCH(QVariant, fallback);
    QFETCH(QStringList, expected);
    // `toString()` gives "" for an invalid variant as well, so `isValid()` has to be asked to keep
    // "unset" apart from "set to nothing".
    auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt; };
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", opt(primary));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", opt(fallback));
    expected.replaceInStrings("%MAKER%", maker->base());
    QCOMPARE(_catalog_locations(), expected);
    // Read once: a later change of the variable is not seen.
    qputenv("OSTREL_PLUGIN_CATALOG", "https://changed/");
    QCOMPARE(_catalog_locations(), expected);
    // With no location left, the fetch goes straight to the legacy list. That one is made to
    // refuse here, so the error text and the logged reason can both be checked.
    if (expected.isEmpty()) {
      maker->set_reply("/dashboard/api/plugin-list.php", "{\"success\": false}");
      const FetchResult r = fetch();
      QCOMPARE(r.error, QString("Could not reach the plugin catalog.\nCheck your internet connection."));
      QVERIFY(logs->contains("[CATALOG] catalog unavailable (no catalog url) — trying the legacy API"));
    }
  }

  void primary_forms_fallback_and_legacy() {
    // Atomic because the handler counts on a server thread while the test reads it. The bodies and
    // the status are plain variables, changed only between fetches, when no request is being
    // answered.
    std::atomic<int> primary_hits{0};
    // Of these five items only "a" and "b" have a non-empty id. The other three are an object
    // without an id, a number, and an object whose id is empty.
    std::string primary_body = R"([{"id": "a", "name": "A"}, {"name": "no id"}, 7, {"id": ""},
                                   {"id": "b", "_local_path": "/usr/bin", "image": ""}])";
    std::string fallback_body = R"({"plugins": [{"id": "from-fallback"}]})";
    int primary_status = 200;
    std::string fallback_agent;
    test::HttpFakeServer srv([&](httplib::Server& s) {
      s.Get("/primary", [&](const httplib::Request&, httplib::Response& res) {
        ++primary_hits;
        res.status = primary_status;
        res.set_content(primary_body, "application/json");
      });
      s.Get("/fallback", [&](const httplib::Request& req, httplib::Response& res) {
        fallback_agent = req.get_header_value("User-Agent");
        res.set_content(fallback_body, "application/json");
      });
    });
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", srv.url("/primary"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", srv.url("/fallback"));

    // A bare array: entries without a non-empty id are dropped, and a remote entry never
    // keeps a local package path (that path makes the installer trust a copy unchecked).
    FetchResult r = fetch();
    QVERIFY(r.finished);
    QCOMPARE(ids(r.entries), (QStringList{"a", "b"}));
    QVERIFY(!r.entries[1].contains("_local_path"));
    // The same entries wrapped in an object.
    primary_body = R"({"plugins": [{"id": "a", "name": "A"}, {"id": "b"}]})";
    QCOMPARE(ids(fetch().entries), (QStringList{"a", "b"}));
    // {"plugins": {}} is no list: the fallback is asked.
    primary_body = R"({"plugins": {}})";
    QCOMPARE(ids(fetch().entries), QStringList{"from-fallback"});
    // An error status: the fallback again.
    primary_status = 500;
    primary_body = R"([{"id": "a"}])";
    QCOMPARE(ids(fetch().entries), QStringList{"from-fallback"});
    // Four fetches have asked the primary by now: the bare array, the wrapped list, the object in
    // place of a list and the error status. "At least" leaves room for a request being repeated.
    QVERIFY(primary_hits >= 4);
    QCOMPARE(fallback_agent, std::string("OstrelControl"));

    // Both unreachable: the legacy list of the maker service.
    srv.stop();
    // The legacy answer names a local path too, which shows that it is stripped there just as it
    // is from a catalog location.
    maker->set_reply("/dashboard/api/plugin-list.php", R"({"success": true, "plugins": [{"id": "legacy", "_local_path": "/"}]})");
    r = fetch();
    QCOMPARE(ids(r.entries), QStringList{"legacy"});
    QVERIFY(!r.entries[0].contains("_local_path"));
    // Only the start is compared, because the reason inside the brackets depends on how the
    // connection failed.
    QVERIFY(logs->starts_with("[CATALOG] catalog unavailable ("));
    // success without plugins: a valid, empty list.
    maker->set_reply("/dashboard/api/plugin-list.php", R"({"success": true})");
    r = fetch();
    QVERIFY(r.finished);
    QVERIFY(r.entries.empty());
    // Nothing anywhere: the error.
    for (const char* body : {R"({"success": true, "plugins": {}})", R"({"success": false, "plugins": []})", "[]"}) {
      // Each body fails in its own way: success with an object for plugins, a list with success
      // false, and a bare array, which a catalog location may answer with but the legacy list may
      // not.
      maker->set_reply("/dashboard/api/plugin-list.php", body);
      r = fetch();
      QVERIFY2(!r.finished, body);
      QCOMPARE(r.error, QString("Could not reach the plugin catalog.\nCheck your internet connection."));
    }
  }

  // A catalog is cut at the door, whichever of its locations brings it: the first entries up
  // to the bound, each with only what the program reads of it and its texts cut; the rest is
  // named in the log, never kept.
  void the_door_keeps_what_is_used_data() {
    QTest::addColumn<bool>("legacy");
    QTest::newRow("catalog location") << false;
    QTest::newRow("maker's legacy list") << true;
  }
  void the_door_keeps_what_is_used() {
    QFETCH(bool, legacy);
    // With N for CATALOG_MAX_ENTRIES, the list gets N + 12 items: two without a usable id, three
    // special entries, then p0 to p(N+6). The first N are read, which ends at p(N-6), and the two
    // without an id drop out, so N - 2 entries remain.
    Json list = Json::array();
    list.push_back(7);
    list.push_back({{"name", "no id"}});
    Json tokens = Json::array();
    // Even positions hold a text of 100 letters and odd ones "linux", so both the number of tokens
    // and the length of a token go past their bounds.
    for (int i = 0; i < 40; ++i) tokens.push_back(i % 2 ? "linux" : std::string(100, 'w'));
    // The cut falls inside the é.
    const std::string long_name = std::string(511, 'n') + "\xc3\xa9" + std::string(2000, 'm');
    // One entry holds the cases together: texts past their bound, unknown members, an object where
    // the author's text belongs, underscore members a remote list may not bring, and an image that
    // is a file path. In the name, é takes bytes 512 and 513, so a cut at 512 would split it.
    list.push_back({{"id", "big"},
                    {"name", long_name},
                    {"description", std::string(100000, 'd')},
                    {"junk", std::string(1 << 20, 'j')},
                    {"nested", Json::array({Json::array({1, 2}), Json::object({{"x", 1}})})},
                    {"author", Json::object({{"a", std::string(50000, 'a')}})},
                    {"_local_path", "/usr/bin"},
                    {"_picture_home", "http://127.0.0.1:1/"},
                    {"image", "/etc/passwd"},
                    {"platforms", tokens},
                    {"quarantine", {{"reason", std::string(5000, 'r')}, {"safe", "2.0"}, {"extra", std::string(1 << 16, 'x')}}},
                    {"version", 3},
                    {"featured", true}});
    list.push_back({{"id", "flagged"}, {"quarantine", Json::array({1, 2, 3})}});
    list.push_back({{"id", "said-no"}, {"quarantine", false}});
    for (int i = 0; i < CATALOG_MAX_ENTRIES + 7; ++i) list.push_back({{"id", "p" + std::to_string(i)}});

    test::HttpFakeServer srv([&](httplib::Server& s) {
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        // Sent as plain bytes on purpose: the list has to be read whatever content type the server
        // gives it.
        res.set_content(list.dump(), "application/octet-stream");
      });
    });
    // The legacy row empties both locations, so the maker's list is the only one left to ask.
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", legacy ? QString("") : srv.url("/catalog.json"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    if (legacy) maker->set_reply("/dashboard/api/plugin-list.php", Json{{"success", true}, {"plugins", list}}.dump());
    const FetchResult r = fetch();
    QVERIFY(r.finished);
    // The list's first items are read; the two without an id among them are left out.
    QCOMPARE(int(r.entries.size()), CATALOG_MAX_ENTRIES - 2);
    QCOMPARE(json_text(r.entries.back(), "id"), QString("p%1").arg(CATALOG_MAX_ENTRIES - 6));
    QVERIFY2(logs->contains(QString("[CATALOG] the catalog lists more than %1 plugins; the first %1 are read, the "
                                    "rest left out")
                                .arg(CATALOG_MAX_ENTRIES)),
             qPrintable(logs->messages().join('\n')));

    const CatalogEntry& big = r.entries[0];
    QStringList keys;
    for (auto it = big.begin(); it != big.end(); ++it) keys << QString::fromStdString(it.key());
    // Sorted so that the comparison does not hang on the order in which the entry holds its
    // members. "author" is missing from the expected keys because its value was an object, and
    // "image" stays as a key though its value is emptied.
    keys.sort();
    QCOMPARE(keys, (QStringList{"description", "featured", "id", "image", "name", "platforms", "quarantine", "version"}));
    QCOMPARE(big["description"].get<std::string>().size(), size_t(2048));
    // Cut at a character's start: still valid UTF-8, the cut character gone whole.
    QCOMPARE(big["name"].get<std::string>(), std::string(511, 'n'));
    QCOMPARE(big["image"], Json(""));
    // Of the 40 tokens 16 are kept, the first of them cut from 100 to 32 letters. The second is
    // "linux", so the shortened list still counts as compatible below.
    QCOMPARE(big["platforms"].size(), size_t(16));
    QCOMPARE(big["platforms"][0].get<std::string>().size(), size_t(32));
    QVERIFY(_os_compatible(big));
    QCOMPARE(big["quarantine"]["safe"], Json("2.0"));
    QCOMPARE(big["quarantine"]["reason"].get<std::string>().size(), size_t(512));
    QVERIFY(!big["quarantine"].contains("extra"));
    // A number stays a number in the entry, while `json_text` hands it out as the text "3".
    QCOMPARE(big["version"], Json(3));
    QCOMPARE(json_text(big, "version"), QString("3"));
    // A quarantine that is no object is still the catalog's word (a local override does not
    // replace it), but carries nothing.
    QCOMPARE(r.entries[1]["quarantine"], Json::array());
    QCOMPARE(r.entries[2]["quarantine"], Json(false));
    // The fake outlives this test and would go on giving the oversized list to later ones, so its
    // reply is replaced by one that holds no list.
    if (legacy) maker->set_reply("/dashboard/api/plugin-list.php", "{}");
  }

  // The catalog's bytes are read without a document of the whole: what the reader keeps is
  // what the door keeps of the text parsed whole, and it refuses what the parser refuses.
  void the_reader_keeps_what_the_door_keeps_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("refused");  // the reason's start, or empty when read
    // (Addresses are split across two literals: moc takes "//" as a comment's start.)
    QTest::newRow("bare array") << QByteArray("[{\"id\":\"a\",\"name\":\"A\",\"image\":\"https:/" "/x/p.png\",\"platforms\":[\"linux\"]},{\"name\":\"no id\"},7,[1]]") << "";
    QTest::newRow("wrapped, other members passed over") << QByteArray(R"({"x":[1,{"y":[2]}],"plugins":[{"id":"b","quarantine":{"reason":"r","safe":"2","deep":{"z":1}}}],"z":"w"})") << "";
    QTest::newRow("no plugins: an empty list") << QByteArray(R"({"x":1})") << "";
    QTest::newRow("plugins twice: the last") << QByteArray(R"({"plugins":[{"id":"a"}],"plugins":[{"id":"b"}]})") << "";
    // When a key comes twice the last value counts, even if that turns a readable list into none:
    // the earlier list is not fallen back on.
    QTest::newRow("plugins twice, the last no list") << QByteArray(R"({"plugins":[{"id":"a"}],"plugins":5})") << "catalog is not a list";
    QTest::newRow("plugins an object") << QByteArray(R"({"plugins":{}})") << "catalog is not a list";
    QTest::newRow("a number") << QByteArray("42") << "catalog is not a list";
    // In the second entry the text id is followed by a list under the same key, and the third does
    // the same with its name. The expected outcome is not written down here; the test asks that
    // the reader and the door agree on it.
    QTest::newRow("ids and members of the wrong kind") << QByteArray(
        "[{\"id\":{\"a\":1}},{\"id\":\"x\",\"id\":[1]},{\"id\":\"c\",\"name\":\"x\",\"name\":[1],\"quarantine\":[1],\"platforms\":{\"a\":1},\"image\":\"https:/" "/a/b\"}]") << "";
    // The unused member holds 20001 pairs under one key, which the reader has to get past without
    // them showing up in the entry.
    QTest::newRow("a member of many keys") << QByteArray(R"([{"id":"m","extra":{)" + QByteArray("\"k\":1,").repeated(20000) + R"("k":2}}])") << "";
    QTest::newRow("an address longer than kept") << QByteArray("[{\"id\":\"u\",\"image\":\"https:/" "/a/") + QByteArray(3000, 'x') + QByteArray("\"}]") << "";
    QTest::newRow("not JSON") << QByteArray(R"([{"id":"a"},)") << "the catalog is not valid JSON";
    // The outer bracket and 600 inner ones make 601 levels, beyond the 512 the message names.
    QTest::newRow("nested 600 deep") << ("[" + QByteArray(600, '[') + QByteArray(600, ']') + "]") << "the catalog is not valid JSON: JSON nested deeper than 512 levels";
  }
  void the_reader_keeps_what_the_door_keeps() {
    QFETCH(QByteArray, text);
    QFETCH(QString, refused);
    const CatalogHome home{QUrl("https://catalog.example/plugins.json")};
    QString reason;
    const std::optional<CatalogList> read = _read_catalog_list(text.constData(), text.constData() + text.size(), home, &reason);
    if (!refused.isEmpty()) {
      // A refused text gives no list at all, not the entries read before the fault, as the "not
      // JSON" row shows: it breaks off after a complete entry. Only the start of the reason is
      // compared, since details may follow.
      QVERIFY(!read);
      QVERIFY2(reason.startsWith(refused), qPrintable(reason));
      return;
    }
    QVERIFY2(read.has_value(), qPrintable(reason));
    bool ok = false;
    // The yardstick is the longer way round: parse the whole text, take out its list and let the
    // door cut it.
    Json doc = json_parse_range(text.constData(), text.constData() + text.size(), &ok);
    QVERIFY(ok);
    // The list is copied out before `doc` is assigned, since it is a part of the very document
    // being replaced. An object without "plugins" stands for an empty list, as in the reader.
    if (doc.is_object()) doc = json_member(doc, "plugins") ? Json(doc["plugins"]) : Json::array();
    const CatalogList whole = _catalog_entries_kept(doc, home);
    // The dumps are compared, so a difference in a value's type shows up as well as one in its
    // content.
    QCOMPARE(Json(*read).dump(), Json(whole).dump());
  }

  void primary_defaults_to_the_maker_service() {
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", std::nullopt);
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    maker->set_reply("/api/plugins/catalog", R"([{"id": "svc"}])");
    QCOMPARE(ids(fetch().entries), QStringList{"svc"});
  }

  void pictures_cached_once_per_id_and_version() {
    std::atomic<int> hits{0};
    // Goes past the picture limit by 5000 bytes; the cached file checked below is exactly the
    // limit long, so a picture that is too big is cut, not refused.
    const QByteArray big(int(CATALOG_IMAGE_MAX) + 5000, 'p');
    std::string catalog;  // served beside its pictures, from the catalog's own origin
    test::HttpFakeServer srv([&](httplib::Server& s) {
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(catalog, "application/json");
      });
      s.Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
        // Counts requests for this path alone; the oversized and the missing picture do not enter
        // the number checked below.
        ++hits;
        res.set_content("PNGDATA", "image/png");
      });
      s.Get("/big.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big.toStdString(), "image/png");
      });
      s.Get("/gone.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    // Filled in after the server has started, because the addresses in it need the server's port.
    // The handler holds `catalog` by reference and so serves this text.
    catalog = QStringLiteral(R"([
      {"id": "pic", "version": "1.0", "image": "%1"},
      {"id": "pic", "version": "1.0", "image": "%1"},
      {"id": "pic", "version": "2.0", "image": "%1"},
      {"id": "../evil", "version": "../../../x", "image": "%1"},
      {"id": "big", "version": "1", "image": "%2"},
      {"id": "gone", "image": "%3"},
      {"id": "local", "image": "/some/file.png"},
      {"id": "pipe", "image": "file:/dev/zero"},
      {"id": "number", "image": 7}])")
                  .arg(srv.url("/pic.png"), srv.url("/big.png"), srv.url("/gone.png"))
                  .toStdString();
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", srv.url("/catalog.json"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    FetchResult r = fetch_with_pictures();
    // A picture that cannot be had never costs the entry itself: the nine entries are there
    // whatever became of their images.
    QCOMPARE(r.entries.size(), size_t(9));
    const QString cache = PLUGIN_CACHE_DIR();
    // The file name is the id, a dash and the version, so the first two entries share one file and
    // the third gets its own.
    QCOMPARE(json_text(r.entries[0], "image"), cache + "/pic-1.0.png");
    QCOMPARE(json_text(r.entries[1], "image"), cache + "/pic-1.0.png");
    QCOMPARE(json_text(r.entries[2], "image"), cache + "/pic-2.0.png");
    // Neither part of the name can leave the cache folder.
    QCOMPARE(json_text(r.entries[3], "image"), cache + "/..evil-......x.png");
    // Four entries name this picture, but two of them have the same id and version. That leaves
    // three downloads: pic 1.0, pic 2.0 and the one whose slashes were taken out of its name.
    QCOMPARE(hits.load(), 3);
    QFile f(cache + "/pic-1.0.png");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("PNGDATA"));
    QCOMPARE(QFileInfo(cache + "/big-1.png").size(), CATALOG_IMAGE_MAX);
    QCOMPARE(json_text(r.entries[5], "image"), QString());
    QVERIFY(!QFileInfo::exists(cache + "/gone-.png"));
    // A remote entry names no file: anything but a web address is no picture at all.
    for (int i : {6, 7, 8}) QCOMPARE(r.entries[size_t(i)]["image"], Json(""));
    // No ".part" file may stay behind, neither from the finished downloads nor from the one that
    // ended in a 404.
    QCOMPARE(QDir(cache).entryList(QDir::Files).filter(".part").size(), 0);

    // A second fetch downloads nothing.
    fetch_with_pictures();
    QCOMPARE(hits.load(), 3);
  }

  // A tile's picture that could not be had: one whose download failed on its way (a status) is
  // asked again once the wait is over, and shows; one that came and is no picture is not read
  // again for every tile that shows it, and not fetched again either.
  void a_picture_that_failed_is_asked_again_by_how_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("shows");
    QTest::newRow("HTTP 503 once") << "503" << true;
    QTest::newRow("not a picture") << "nope" << false;
  }
  void a_picture_that_failed_is_asked_again_by_how() {
    QFETCH(QString, first);
    QFETCH(bool, shows);
    test::FetchClock clock;
    // The picture store is shared by the whole process, so a failure remembered from an earlier
    // row would otherwise decide this one.
    CatalogPictures::shared()->reset_for_tests();
    std::atomic<int> hits{0};
    const QByteArray png = test::png_declaring(40, 30);
    test::HttpFakeServer srv([&](httplib::Server& s) {
      s.Get("/p.png", [&](const httplib::Request&, httplib::Response& res) {
        // The count is taken once into `n`, so the answer depends on this request's own number:
        // the first gets the 503, later ones the picture.
        const int n = ++hits;
        if (first == "nope") res.set_content("not a picture", "image/png");
        else if (n == 1) res.status = 503;
        else res.set_content(png.toStdString(), "image/png");
      });
    });
    // The row's tag is part of the file name, giving p-503.png and p-nope.png, so no row finds a
    // file that the other one left.
    const CatalogPicture source{PLUGIN_CACHE_DIR() + "/p-" + first + ".png", srv.url("/p.png"),
                                CatalogHome{QUrl(srv.url("/catalog.json"))}};
    // A tile on screen asks for its picture; its answer is in once it settled.
    auto tile = [&] {
      auto hero = std::make_unique<_DiscoverHero>(8, source, true, false);
      hero->resize(300, 200);
      hero->show();
      const bool settled = test::wait_until([&] { return hero->picture_settled(); }, 10000);
      return std::make_pair(settled, hero->has_picture());
    };
    QCOMPARE(tile(), std::make_pair(true, false));
    const int jobs = CatalogPictures::shared()->started();
    QCOMPARE(tile(), std::make_pair(true, false));  // at once: nothing fetched again
    QCOMPARE(hits.load(), 1);
    // Moves the test's clock past the first retry wait instead of sleeping through it.
    clock.advance(kFetchFirstRetryMs);
    QCOMPARE(tile(), std::make_pair(true, shows));
    // After the wait the 503 row makes its second request and gets the picture. The other row
    // stays at one request, because an answer that came but is no picture is not asked for again.
    QCOMPARE(hits.load(), shows ? 2 : 1);
    // A picture that is none is not even read again for the tiles that show it.
    if (!shows) QCOMPARE(CatalogPictures::shared()->started(), jobs);
  }

  // A catalog of 300 entries naming a 3 MB picture each (or a new file at every version)
  // leaves no more than the picture cache's bounds on disk: the most recent pictures, the
  // older ones removed as new ones come.
  void a_catalog_of_large_pictures_stays_within_the_cache() {
    constexpr int kEntries = 300;
    // Exactly as large as a picture may be, so none is cut and the cache fills as fast as it can.
    const std::string picture(size_t(CATALOG_IMAGE_MAX), 'p');
    std::string catalog;
    std::atomic<int> hits{0};
    test::HttpFakeServer srv([&](httplib::Server& s) {
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(catalog, "application/json");
      });
      s.Get(R"(/pic/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(picture, "image/png");
      });
    });
    Json list = Json::array();
    for (int i = 0; i < kEntries; ++i)
      list.push_back({{"id", "big" + std::to_string(i)}, {"version", "1." + std::to_string(i)},
                      {"image", srv.url(QStringLiteral("/pic/%1.png").arg(i)).toStdString()}});
    catalog = list.dump();
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", srv.url("/catalog.json"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    // Starts from an empty folder, so that pictures cached by earlier tests do not count towards
    // the bounds.
    QDir(PLUGIN_CACHE_DIR()).removeRecursively();
    _MarketplaceFetchWorker w;
    QString reason;
    // Called directly on this thread, without starting the worker, so that the pictures can be
    // cached one at a time and the folder measured in between.
    std::optional<std::vector<CatalogEntry>> entries = w._fetch_github(&reason);
    QVERIFY2(entries && entries->size() == size_t(kEntries), qPrintable(reason));
    qint64 most = 0;
    for (CatalogEntry& e : *entries) {
      w._cache_plugin_image(e);
      // The highest use after any one picture is kept, because a check at the end alone would miss
      // a cache that grows past its bound and is trimmed later.
      most = std::max(most, _disk_cache_use(PLUGIN_CACHE_DIR()).bytes);
    }
    // The bounds limit what stays on disk, not what is fetched: each entry's picture was still
    // asked for once.
    QCOMPARE(hits.load(), kEntries);
    const DiskCacheUse use = _disk_cache_use(PLUGIN_CACHE_DIR());
    QVERIFY2(use.bytes <= CATALOG_PICTURE_CACHE_BYTES && most <= CATALOG_PICTURE_CACHE_BYTES,
             qPrintable(QStringLiteral("%1 bytes, at most %2").arg(use.bytes).arg(most)));
    QVERIFY(use.files <= CATALOG_PICTURE_CACHE_FILES);
    // What stays is the newest: the last entry's picture, not the first's.
    const QString last = json_text(entries->back(), "image");
    QVERIFY(!last.isEmpty() && QFileInfo(last).size() == CATALOG_IMAGE_MAX);
    QVERIFY(!QFileInfo::exists(_plugin_image_cache_path(entries->front())));
  }

  // A catalog names pictures on the local network (a router's page with its query, say): the
  // program never asks for them, directly or through a redirect from an allowed address.
  void pictures_never_reach_into_the_local_network() {
    std::atomic<int> lan_hits{0}, home_hits{0};
    httplib::Server lan;  // another loopback address than the catalog's: a device on the LAN
    lan.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++lan_hits;
      res.set_content("PNGDATA", "image/png");
    });
    // Bound before the thread starts, because the chosen port has to go into the address the
    // catalog names.
    const int lan_port = lan.bind_to_any_port("127.0.0.2");
    QVERIFY(lan_port > 0);
    std::thread lan_thread([&] { lan.listen_after_bind(); });
    const QString lan_url = QStringLiteral("http://127.0.0.2:%1/router-admin/reboot.cgi?now=1").arg(lan_port);
    std::string catalog;
    test::HttpFakeServer home([&](httplib::Server& s) {  // the catalog's own origin
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(catalog, "application/json");
      });
      s.Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
        ++home_hits;
        res.set_content("PNGDATA", "image/png");
      });
      // This address is on the catalog's own origin and so may be asked, but it sends the program
      // on to the other host. That only the first address was checked would show up in `lan_hits`.
      s.Get("/to-lan", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(lan_url.toStdString()); });
    });
    catalog = QStringLiteral(R"([
      {"id": "direct", "version": "1", "image": "%1"},
      {"id": "redirected", "version": "1", "image": "%2"},
      {"id": "home", "version": "1", "image": "%3"}])")
                  .arg(lan_url, home.url("/to-lan"), home.url("/pic.png"))
                  .toStdString();
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", home.url("/catalog.json"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    const FetchResult r = fetch_with_pictures();
    // Server and thread are ended before the first check, because a failing QCOMPARE returns from
    // the function, and destroying a thread that is still joinable ends the program. A new check
    // must not go between the thread's start and this join.
    lan.stop();
    lan_thread.join();
    QCOMPARE(r.entries.size(), size_t(3));
    // An empty image alone would not prove enough, since a request could have been sent and its
    // answer thrown away; the count shows that none arrived.
    QCOMPARE(lan_hits.load(), 0);
    QCOMPARE(r.entries[0]["image"], Json(""));
    QCOMPARE(r.entries[1]["image"], Json(""));
    QCOMPARE(json_text(r.entries[2], "image"), PLUGIN_CACHE_DIR() + "/home-1.png");
    // The redirecting path has its own handler and is not counted here, so the one hit is the
    // "home" entry's picture.
    QCOMPARE(home_hits.load(), 1);
  }

  // With a proxy set for the program, the catalog's answer comes from the proxy's host. A
  // picture on another port of that host (the router a network's proxy runs on, say) is not
  // the catalog's, and is never asked for; a picture from the catalog's own origin still is.
  void pictures_behind_a_proxy_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("http catalog, passed on by the proxy") << false;
    QTest::newRow("https catalog, tunnelled through CONNECT") << true;
  }
  void pictures_behind_a_proxy() {
    QFETCH(bool, tls);
    LoopbackProxy proxy;
    QVERIFY(proxy.ok());
    std::atomic<int> router_hits{0}, own_hits{0};
    httplib::Server router;  // a service on the proxy's host
    router.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++router_hits;
      res.set_content("PNGDATA", "image/png");
    });
    const int router_port = router.bind_to_any_port("127.0.0.3");
    QVERIFY(router_port > 0);
    std::thread router_thread([&] { router.listen_after_bind(); });
    std::string catalog;
    // One set of routes serves both rows, so the plain and the TLS server differ only in how they
    // are reached.
    auto routes = [&](httplib::Server& s) {
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(catalog, "application/json");
      });
      s.Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
        ++own_hits;
        res.set_content("PNGDATA", "image/png");
      });
    };
    std::unique_ptr<test::HttpFakeServer> plain;
    std::unique_ptr<test::HttpsFakeServer> secure;
    std::unique_ptr<test::ScopedTrust> trust;
    if (tls) {
      secure = std::make_unique<test::HttpsFakeServer>(routes);
      // The server's certificate comes from the test's own authority, which has to be trusted for
      // as long as the fetch runs.
      trust = std::make_unique<test::ScopedTrust>(secure->ca_cert());
    } else {
      plain = std::make_unique<test::HttpFakeServer>(routes);
    }
    auto at = [&](const QString& path) { return tls ? secure->url(path) : plain->url(path); };
    const QString router_url = QStringLiteral("http://127.0.0.3:%1/router-admin/reboot.cgi?now=1").arg(router_port);
    catalog = QStringLiteral(R"([
      {"id": "router", "version": "1", "image": "%1"},
      {"id": "own", "version": "1", "image": "%2"}])")
                  .arg(router_url, at("/pic.png"))
                  .toStdString();
    // Both rows use the same ids and versions. Without this, own-1.png from the first row would be
    // found in the second, nothing would be downloaded and `own_hits` would stay 0.
    QDir(PLUGIN_CACHE_DIR()).removeRecursively();
    // An exception list taken over from the surroundings could exempt loopback addresses and let
    // the catalog bypass the proxy, so both spellings are removed.
    ScopedEnv no_bypass("no_proxy", std::nullopt);
    ScopedEnv no_bypass_upper("NO_PROXY", std::nullopt);
    // Both variables name the same proxy: the http row uses the first and the https row the
    // second.
    ScopedEnv via_http("http_proxy", proxy.url());
    ScopedEnv via_https("https_proxy", proxy.url());
    ScopedEnv a("OSTREL_PLUGIN_CATALOG", at("/catalog.json"));
    ScopedEnv b("OSTREL_PLUGIN_CATALOG_FALLBACK", QString(""));
    const FetchResult r = fetch_with_pictures();
    router.stop();
    router_thread.join();
    // The catalog itself came through the proxy.
    const QString port = QString::number(QUrl(at("/")).port());
    // Exactly one request for the catalog server's host and port is expected. In the http row the
    // picture from that same origin would add a second line if it went this way, so it is fetched
    // directly, and the hit count below shows that it did arrive.
    QVERIFY2(proxy.asked().filter(QStringLiteral("127.0.0.1:") + port).size() == 1, qPrintable(proxy.asked().join("; ")));
    QCOMPARE(r.entries.size(), size_t(2));
    QCOMPARE(router_hits.load(), 0);
    QCOMPARE(r.entries[0]["image"], Json(""));
    QCOMPARE(json_text(r.entries[1], "image"), PLUGIN_CACHE_DIR() + "/own-1.png");
    QCOMPARE(own_hits.load(), 1);
  }

  void picture_addresses_data() {
    QTest::addColumn<QString>("home");  // the catalog's address
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("allowed");
    // The address column is handed to the check as it stands, so no row looks up a name or opens a
    // connection.
    const QString named = "https://plugins.example.org/catalog.json";
    QTest::newRow("public, https") << named << "https://cdn.example.net/p.png" << "93.184.216.34" << true;
    QTest::newRow("public, http elsewhere") << named << "http://cdn.example.net/p.png" << "93.184.216.34" << false;
    QTest::newRow("its own origin") << named << "https://plugins.example.org/p.png" << "93.184.216.34" << true;
    QTest::newRow("its own host over http") << named << "http://plugins.example.org/p.png" << "93.184.216.34" << false;
    // Being the catalog's own origin does not help a name that leads to a private address. The LAN
    // rows below are allowed because there the catalog's address itself names that host by number.
    QTest::newRow("its own origin on the LAN") << named << "https://plugins.example.org/p.png" << "192.168.1.1" << false;
    // A catalog on the local network, named by its address (a proxy in the path changes nothing).
    const QString lan = "http://192.168.1.20:8080/catalog.json";
    QTest::newRow("LAN catalog, its own origin") << lan << "http://192.168.1.20:8080/p.png" << "192.168.1.20" << true;
    QTest::newRow("LAN catalog, as IPv6") << lan << "http://192.168.1.20:8080/p.png" << "::ffff:192.168.1.20" << true;
    QTest::newRow("LAN catalog, another port") << lan << "http://192.168.1.20:80/p.png" << "192.168.1.20" << false;
    QTest::newRow("LAN catalog, another host") << lan << "http://192.168.1.1:8080/p.png" << "192.168.1.1" << false;
    // Without a catalog address there is no origin to match, so a private address is refused even
    // though the LAN catalog's row allows the same picture.
    QTest::newRow("unknown home") << "" << "http://192.168.1.20:8080/p.png" << "192.168.1.20" << false;
    const QString elsewhere = "https://a.example/p.png";
    QTest::newRow("private 10/8") << named << elsewhere << "10.0.0.1" << false;
    QTest::newRow("private 172.16/12") << named << elsewhere << "172.31.255.1" << false;
    QTest::newRow("just outside 172.16/12") << named << elsewhere << "172.32.0.1" << true;
    QTest::newRow("loopback") << named << elsewhere << "127.0.0.1" << false;
    QTest::newRow("link-local") << named << elsewhere << "169.254.169.254" << false;
    QTest::newRow("carrier-grade NAT") << named << elsewhere << "100.64.1.1" << false;
    QTest::newRow("unspecified") << named << elsewhere << "0.0.0.0" << false;
    QTest::newRow("broadcast") << named << elsewhere << "255.255.255.255" << false;
    QTest::newRow("IPv6 loopback") << named << elsewhere << "::1" << false;
    QTest::newRow("IPv6 link-local") << named << elsewhere << "fe80::1" << false;
    QTest::newRow("IPv6 unique local") << named << elsewhere << "fd12:3456::1" << false;
    QTest::newRow("private IPv4 written as IPv6") << named << elsewhere << "::ffff:192.168.0.1" << false;
    // The last 32 bits of the address carry the IPv4 one: a00:1 is 0a00:0001, which is 10.0.0.1.
    QTest::newRow("private IPv4 behind NAT64") << named << elsewhere << "64:ff9b::a00:1" << false;
    QTest::newRow("public IPv6") << named << elsewhere << "2a00:1450:4001:80b::200e" << true;
  }
  void picture_addresses() {
    QFETCH(QString, home);
    QFETCH(QString, url);
    QFETCH(QString, address);
    QFETCH(bool, allowed);
    QCOMPARE(_catalog_picture_allowed(CatalogHome{QUrl(home)}, QUrl(url), QHostAddress(address)), allowed);
  }

  void os_compatibility_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("ok");
    QTest::newRow("windows only") << R"({"platforms": ["Windows"]})" << false;
    QTest::newRow("all with blanks") << R"({"platforms": [" ALL "]})" << true;
    QTest::newRow("linux among others") << R"({"platforms": ["macos", "Linux"]})" << true;
    QTest::newRow("empty list") << R"({"platforms": []})" << true;
    QTest::newRow("no platforms") << R"({})" << true;
    // A text instead of a list is passed over like a missing list, so even "windows" shuts nobody
    // out here.
    QTest::newRow("not a list") << R"({"platforms": "windows"})" << true;
  }
  void os_compatibility() {
    QFETCH(QString, entry);
    QFETCH(bool, ok);
    // The expectations in the rows hold for Linux only, so the token is checked first.
    QCOMPARE(_current_os_token(), QString("linux"));
    QCOMPARE(_os_compatible(Json::parse(entry.toStdString())), ok);
  }

  void generation_and_linux_detection_data() {
    QTest::addColumn<QString>("manifest_widgets");  // JSON of the manifest's widgets, or ""
    QTest::addColumn<QString>("widget_json");       // widgets/w/widget.json, or ""
    QTest::addColumn<bool>("v2");
    QTest::newRow("unlisted, ostw 2") << "" << R"({"ostw": 2})" << true;
    QTest::newRow("unlisted, ostw text 2") << "" << R"({"ostw": "2"})" << true;
    QTest::newRow("ostw two") << "" << R"({"ostw": "two"})" << false;
    QTest::newRow("no ostw") << "" << R"({})" << false;
    QTest::newRow("listed object") << R"([{"id": "w"}])" << R"({"ostw": 3})" << true;
    QTest::newRow("listed text") << R"(["w"])" << R"({"ostw": 2})" << true;
    // Once the manifest lists widgets, only those are looked at: the folder w holds a generation 2
    // widget but is not listed, so it does not count.
    QTest::newRow("listed other widget") << R"([{"id": "other"}])" << R"({"ostw": 2})" << false;
    QTest::newRow("no widgets") << "" << "" << false;
  }
  void generation_and_linux_detection() {
    QFETCH(QString, manifest_widgets);
    QFETCH(QString, widget_json);
    QFETCH(bool, v2);
    QTemporaryDir dir;
    const QString pkg = dir.path() + "/p";
    // Made here so that the package folder exists even in rows that write no widget file.
    QDir().mkpath(pkg);
    if (!widget_json.isEmpty()) write_bytes(pkg + "/widgets/w/widget.json", widget_json.toUtf8());
    Json m = Json::object();
    if (!manifest_widgets.isEmpty()) m["widgets"] = Json::parse(manifest_widgets.toStdString());
    QCOMPARE(_pkg_is_v2(pkg, m), v2);
  }

  void linux_validation() {
    QTemporaryDir dir;
    const QString pkg = dir.path() + "/p";
    write_bytes(pkg + "/main.py", "print('hi')\n");
    write_bytes(pkg + "/lib/deep/helper.py", "x = 1\n");
    QVERIFY(_pkg_linux_ok(pkg, Json::object()));
    // The import sits two folders down, so a search of the top folder alone would let this package
    // pass.
    write_bytes(pkg + "/lib/deep/helper.py", "import winreg\n");
    QVERIFY(!_pkg_linux_ok(pkg, Json::object()));
    // A declared platform list decides alone.
    QVERIFY(_pkg_linux_ok(pkg, Json::parse(R"({"platforms": ["windows", "linux"]})")));
    // The helper still imports winreg at this point. The package accepted just above shows that a
    // declared list outweighs what the code says; this one shows that a list without Linux
    // refuses.
    QVERIFY(!_pkg_linux_ok(pkg, Json::parse(R"({"platforms": ["windows"]})")));
    // Only .py files are read, and the test is case-sensitive.
    write_bytes(pkg + "/lib/deep/helper.py", "import WinReg\n");
    // The text names a Windows interface, but in a file that is not Python, so it must not count
    // against the package.
    write_bytes(pkg + "/notes.txt", "uses ctypes.windll\n");
    QVERIFY(_pkg_linux_ok(pkg, Json::object()));
  }

  void local_scan() {
    QTemporaryDir base;
    const QString ex = base.path() + "/Plugin Examples";
    _reset_paths_for_tests(base.path());
    QVERIFY(_scan_bundled_catalog().empty());  // no folder at all
    auto pkg = [&](const QString& folder, const std::string& manifest) {
      write_bytes(ex + "/" + folder + "/plugin.json", QByteArray::fromStdString(manifest));
    };
    // The letters in front fix the order of the folders, which differs from the expected order of
    // the entries, so a scan that merely kept folder order would fail.
    pkg("a_zeta", R"({"id": "zeta", "name": "Zeta"})");
    pkg("b_alpha", R"({"id": "alpha", "name": "alpha", "version": "2.1", "author": "Me", "description": "d",
                      "icon": "fa5s.bell", "icon_color": "\u0023112233", "platforms": ["windows"]})");
    pkg("c_feat2", R"({"id": "feat2", "name": "Mid"})");
    pkg("d_feat1", R"({"id": "feat1", "name": "Zed"})");
    // This folder and the next three each lack something the list needs: the id is on the hidden
    // table, the id is missing, the manifest is not JSON, or it is no object. Together with the
    // folder that has no manifest, five of the ten drop out.
    pkg("e_hidden", R"({"id": "secret-demo"})");
    pkg("f_noid", R"({"name": "No id"})");
    pkg("g_bad", "{not json");
    pkg("h_array", "[]");
    pkg("i_Beta", R"({"id": "beta", "name": ""})");
    write_bytes(ex + "/j_nomanifest/main.py", "");
    write_bytes(ex + "/a_zeta/hero.jpg", "jpg");
    // As the results below show, the four tables give the category by id, the featured ids in
    // their order, the hidden ids and those marked as coming soon.
    _set_bundled_tables_for_tests({{"alpha", "Media"}}, {"feat1", "feat2"}, {"secret-demo"}, {"zeta"});
    const auto entries = _scan_bundled_catalog();
    // Emptied before the first check, because a failing check returns from the test and would
    // leave these tables to the tests after it.
    _set_bundled_tables_for_tests({}, {}, {}, {});
    // Featured entries come first, in the table's order and not by name: "Zed" stands before
    // "Mid". The rest follow by name regardless of case, "alpha", "i_Beta", "Zeta"; a
    // case-sensitive sort would put "Zeta" first.
    QCOMPARE(ids(entries), (QStringList{"feat1", "feat2", "alpha", "beta", "zeta"}));
    const Json& alpha = entries[2];
    QCOMPARE(alpha["version"], Json("2.1"));
    QCOMPARE(alpha["author"], Json("Me"));
    QCOMPARE(alpha["category"], Json("Media"));
    QCOMPARE(alpha["icon"], Json("fa5s.bell"));
    QCOMPARE(alpha["image_color"], Json("#112233"));
    QCOMPARE(alpha["platforms"], Json::array({"windows"}));
    // The manifest names only Windows. The entry is still listed, with the flag telling that it
    // does not run here.
    QCOMPARE(alpha["linux_ok"], Json(false));
    QCOMPARE(alpha["first_party"], Json(true));
    QCOMPARE(alpha["featured"], Json(false));
    QCOMPARE(alpha["plugin_filename"], Json("alpha"));
    QCOMPARE(alpha["_local_path"], Json(to_std(ex + "/b_alpha")));
    const Json& beta = entries[3];
    QCOMPARE(beta["name"], Json("i_Beta"));  // an empty name falls back to the folder
    // The manifest gives nothing but an id and an empty name, so this value and the ones below are
    // the scan's own defaults.
    QCOMPARE(beta["version"], Json("1.0.0"));
    QCOMPARE(beta["author"], Json("Ostrel Works"));
    QCOMPARE(beta["category"], Json("Utilities"));
    QCOMPARE(beta["image"], Json(""));
    QVERIFY(!beta.contains("platforms"));
    QCOMPARE(beta["linux_ok"], Json(true));
    // The manifest names no picture; the hero.jpg lying in the package folder is found and given
    // with its full path.
    QCOMPARE(entries[4]["image"], Json(to_std(ex + "/a_zeta/hero.jpg")));
    QCOMPARE(entries[4]["coming_soon"], Json(true));
    QCOMPARE(entries[0]["featured"], Json(true));
    _reset_paths_for_tests();
  }
};

OSTREL_QTEST_MAIN(TestMarketplaceCatalog)
#include "test_marketplace_catalog.moc"

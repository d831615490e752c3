/*
 * Checks the rules for matching audio sessions, scaling their peaks, ordering devices and names,
 * and caching listings, plus the answers of a plain AudioBackend. Everything runs on literal
 * values without a sound device. The cache tests hand in a clock that reads a local variable, so
 * adding to it lets time pass, and a counter in the fill function shows whether a call was
 * answered from the cache.
 */
#include "audio/audio_backend.h"
#include "audio/session_matching.h"
#include "audio/ttl_cache.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

class TestSessionMatching : public QObject {
  Q_OBJECT

 private slots:
  void clamping() {
    QCOMPARE(_clamp01(1.7), 1.0);
    QCOMPARE(_clamp01(-0.2), 0.0);
    QCOMPARE(_clamp01(0.3), 0.3);
    // Comparisons with NaN are false, so a plain pair of range checks would let it through.
    QCOMPARE(_clamp01(std::nan("")), 0.0);
  }

  void matching_data() {
    QTest::addColumn<QString>("process");
    QTest::addColumn<QStringList>("keywords");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("by_keyword");
    QTest::addColumn<bool>("by_name");
    // A keyword may match part of the process name, but a name must match the whole of it:
    // chromedriver.exe contains chrome, yet is not chrome.exe.
    QTest::newRow("keyword is a substring") << "chromedriver.exe" << QStringList{"chrome"} << "chrome.exe" << true << false;
    QTest::newRow("name ignores case") << "Chrome.EXE" << QStringList{"firefox"} << "chrome.exe" << false << true;
    QTest::newRow("process lower-cased for keywords") << "Spotify.exe" << QStringList{"spotify"} << "" << true << false;
    QTest::newRow("system sounds never match") << "" << QStringList{""} << "" << false << false;
    QTest::newRow("no keyword") << "vlc.exe" << QStringList{} << "VLC.exe" << false << true;
  }
  void matching() {
    QFETCH(QString, process);
    QFETCH(QStringList, keywords);
    QFETCH(QString, name);
    QFETCH(bool, by_keyword);
    QFETCH(bool, by_name);
    QCOMPARE(_session_matches_keywords(process, keywords), by_keyword);
    QCOMPARE(_session_matches_name(process, name), by_name);
  }

  // The arguments are peak, sync, mute state and session volume. The mute state is 1, 0 or -1 for
  // unreadable. An unreadable value falls back to the raw peak; multiplying by a volume of -1.0
  // would give -0.6, a negative level.
  void attenuation() {
    QCOMPARE(_attenuated_peak(0.6, false, 1, 0.5), 0.6);  // raw level, muted or not
    QCOMPARE(_attenuated_peak(0.6, true, 1, 0.5), 0.0);   // muted reads silence
    QCOMPARE(_attenuated_peak(0.6, true, 0, 0.5), 0.3);   // scaled by the session volume
    QCOMPARE(_attenuated_peak(0.6, true, -1, 0.5), 0.6);  // unreadable mute: raw
    QCOMPARE(_attenuated_peak(0.6, true, 0, -1.0), 0.6);  // unreadable volume: raw
  }

  void devices_sort_inputs_first() {
    // The two ids differ only in the third number of the prefix: 1 is an input, 0 an output.
    QCOMPARE(_device_flow(QStringLiteral("{0.0.1.00000000}.{abc}")), QStringLiteral("input"));
    QCOMPARE(_device_flow(QStringLiteral("{0.0.0.00000000}.{abc}")), QStringLiteral("output"));
    // Within each flow the names sort without regard to case. By character code "Zed mic" would
    // come before "a mic".
    const auto sorted = _sorted_devices({{"speakers", "o1", "output"},
                                         {"Zed mic", "i2", "input"},
                                         {"Alpha Out", "o2", "output"},
                                         {"a mic", "i1", "input"}});
    QStringList ids;
    for (const auto& d : sorted) ids << d.id;
    QCOMPARE(ids, (QStringList{"i1", "i2", "o2", "o1"}));
    // Only exact repeats are removed, so A.exe and a.exe both stay.
    QCOMPARE(_sorted_unique_names({"b.exe", "A.exe", "a.exe", "b.exe"}), (QStringList{"A.exe", "a.exe", "b.exe"}));
  }

  void listing_cache_rules() {
    double now = 100.0;
    TtlCache<QStringList> cache(_AUDIO_CACHE_TTL, [&] { return now; }, true);
    int calls = 0;
    QStringList live{"b.exe", "a.exe"};
    auto enumerate = [&]() -> std::optional<QStringList> {
      ++calls;
      return live;
    };
    // Without Core Audio: empty, nothing enumerated.
    QCOMPARE(_cached_session_listing(cache, false, enumerate), QStringList());
    // The availability check comes before the cache is filled, so the empty answer is not kept and
    // the next call enumerates.
    QCOMPARE(calls, 0);
    QCOMPARE(_cached_session_listing(cache, true, enumerate), (QStringList{"a.exe", "b.exe"}));
    // Within 30 s the same list, even though a new session appeared.
    live << "new.exe";
    // The list was stored at 100.0 and is now 29.9 s old. The further 0.2 s below makes it 30.1 s
    // old, past the lifetime.
    now += 29.9;
    QCOMPARE(_cached_session_listing(cache, true, enumerate), (QStringList{"a.exe", "b.exe"}));
    QCOMPARE(calls, 1);
    // A failed enumeration answers empty and keeps the old list for the next call.
    now += 0.2;
    auto failing = []() -> std::optional<QStringList> { return std::nullopt; };
    // The empty answer of a failure is not stored as a fresh list: the next call, at the same
    // clock time, enumerates again and finds new.exe.
    QCOMPARE(_cached_session_listing(cache, true, failing), QStringList());
    QCOMPARE(_cached_session_listing(cache, true, enumerate), (QStringList{"a.exe", "b.exe", "new.exe"}));
  }

  void backend_cache_lifetime_is_strict_and_monotonic() {
    double now = 0.0;
    TtlCache<int> cache(5.0, [&] { return now; });
    int fills = 0;
    // The value returned is the number of fills so far, so an unchanged value proves a cached
    // answer.
    auto fill = [&]() -> std::optional<int> { return ++fills; };
    QCOMPARE(*cache.get(fill), 1);
    now = 5.0;  // exactly the lifetime: still fresh
    QCOMPARE(*cache.get(fill), 1);
    now = 5.01;
    QCOMPARE(*cache.get(fill), 2);
    // Clearing forces a refill even though the value was stored at this very clock time.
    cache.clear();
    QCOMPARE(*cache.get(fill), 3);
  }

  void default_backend_fails_quietly() {
    AudioBackend b;
    b.set_master(0.5);
    // Setting a volume on the base class has no effect on what it reads back.
    QCOMPARE(b.get_master(), -1.0);
    QCOMPARE(b.get_master_mute(), false);
    // The plain mute query can only say false here; the state query tells unknown, -1, apart from
    // not muted, 0.
    QCOMPARE(b.get_master_mute_state(), -1);
    QCOMPARE(b.get_master_peak(), -1.0);
    QCOMPARE(b.get_mic_peak(), -1.0);
    QCOMPARE(b.get_app_peak_keywords({"x"}), -1.0);
    QCOMPARE(b.get_device_peak(QStringLiteral("id")), -1.0);
    // Off Windows there is no Core Audio: both editor listings are empty.
#if !defined(Q_OS_WIN)
    QVERIFY(_list_audio_sessions().isEmpty());
    QVERIFY(_list_audio_devices().empty());
#endif
  }
};

OSTREL_QTEST_CORE_MAIN(TestSessionMatching)
#include "test_session_matching.moc"

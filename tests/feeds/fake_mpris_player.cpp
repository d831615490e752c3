// A small MPRIS player for tests, on the session bus the environment names: it owns
// org.mpris.MediaPlayer2.<name> (argument 1, default "fakeplayer"), answers the properties
// playerctl reads and records the transport calls it gets. The test drives it through its
// own interface org.ostrel.FakePlayer on /control (SetTrack, SetStatus, SetPos, Calls).
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

// One State holds the track, status, position and call list that two D-Bus adaptors share: the
// test writes it through Control, and MPRIS clients read it through Player, whose transport slots
// add to the call list. Root needs no state and answers with constants. main puts the adaptors on
// two bus paths, claims the service name, prints "ready" and then serves requests from one event
// loop, so State needs no lock.
class State : public QObject {
  Q_OBJECT
 public:
  QString status = QStringLiteral("Playing");
  QVariantMap metadata;
  qlonglong position_us = 0;
  QStringList calls;
  void call(const QString& c) {
    calls << c;
    // Each call is also a line on stdout. The flush matters when stdout is a pipe, where the text
    // would otherwise sit in the buffer.
    std::printf("call %s\n", qPrintable(c));
    std::fflush(stdout);
  }
};

class Root : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ no)
  Q_PROPERTY(bool CanRaise READ no)
  Q_PROPERTY(bool HasTrackList READ no)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QStringList SupportedUriSchemes READ empty)
  Q_PROPERTY(QStringList SupportedMimeTypes READ empty)
 public:
  explicit Root(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool no() const { return false; }
  QString identity() const { return QStringLiteral("Fake Player"); }
  QStringList empty() const { return {}; }
 public slots:
  void Raise() {}
  void Quit() {}
};

// Property reads go straight to the shared State. No change signal is sent when it changes, so a
// client sees a new value only when it reads again.
class Player : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playback_status)
  Q_PROPERTY(QString LoopStatus READ loop_status)
  Q_PROPERTY(double Rate READ one)
  Q_PROPERTY(double MinimumRate READ one)
  Q_PROPERTY(double MaximumRate READ one)
  Q_PROPERTY(bool Shuffle READ no)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(double Volume READ one)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ yes)
  Q_PROPERTY(bool CanGoPrevious READ yes)
  Q_PROPERTY(bool CanPlay READ yes)
  Q_PROPERTY(bool CanPause READ yes)
  Q_PROPERTY(bool CanSeek READ yes)
  Q_PROPERTY(bool CanControl READ yes)
 public:
  Player(QObject* parent, State* s) : QDBusAbstractAdaptor(parent), _s(s) {}
  QString playback_status() const { return _s->status; }
  QString loop_status() const { return QStringLiteral("None"); }
  double one() const { return 1.0; }
  bool no() const { return false; }
  bool yes() const { return true; }
  QVariantMap metadata() const { return _s->metadata; }
  qlonglong position() const { return _s->position_us; }
 public slots:
  void Next() { _s->call(QStringLiteral("Next")); }
  void Previous() { _s->call(QStringLiteral("Previous")); }
  void Pause() { _s->call(QStringLiteral("Pause")); }
  // Of the transport slots only this one changes the status: "Playing" becomes "Paused", and any
  // other value, "Stopped" included, becomes "Playing".
  void PlayPause() {
    _s->call(QStringLiteral("PlayPause"));
    _s->status = _s->status == QLatin1String("Playing") ? QStringLiteral("Paused") : QStringLiteral("Playing");
  }
  void Stop() { _s->call(QStringLiteral("Stop")); }
  void Play() { _s->call(QStringLiteral("Play")); }
  // The offset is kept in the recorded text, so Seek(5000000) gives "Seek 5000000"; position_us
  // stays as it was.
  void Seek(qlonglong offset) { _s->call(QStringLiteral("Seek %1").arg(offset)); }
  void SetPosition(const QDBusObjectPath&, qlonglong pos) { _s->position_us = pos; }
  void OpenUri(const QString&) {}
 signals:
  void Seeked(qlonglong position);

 private:
  State* _s;
};

class Control : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.ostrel.FakePlayer")
 public:
  Control(QObject* parent, State* s) : QDBusAbstractAdaptor(parent), _s(s) {}
 public slots:
  void SetTrack(const QString& title, const QString& artist, const QString& album, const QString& art_url,
                qlonglong length_us) {
    // The map starts empty for each track, so a field passed as empty, or a length of 0, is absent
    // from the metadata instead of left over from the track before.
    QVariantMap m;
    // The counter gives every SetTrack a new id, /org/ostrel/track/1 first, even when the same
    // title is set twice. The QDBusObjectPath wrapper makes it travel as an object path, not a
    // string.
    m.insert(QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/ostrel/track/%1").arg(++_n))));
    if (!title.isEmpty()) m.insert(QStringLiteral("xesam:title"), title);
    // MPRIS defines the artist as a list of strings, hence the one-element list.
    if (!artist.isEmpty()) m.insert(QStringLiteral("xesam:artist"), QStringList{artist});
    if (!album.isEmpty()) m.insert(QStringLiteral("xesam:album"), album);
    if (!art_url.isEmpty()) m.insert(QStringLiteral("mpris:artUrl"), art_url);
    if (length_us > 0) m.insert(QStringLiteral("mpris:length"), length_us);
    _s->metadata = m;
  }
  void SetStatus(const QString& status) { _s->status = status; }
  void SetPos(qlonglong us) { _s->position_us = us; }
  // The list runs from process start and is not cleared by reading.
  QStringList Calls() { return _s->calls; }

 private:
  State* _s;
  int _n = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("fakeplayer");
  State state;
  // Declared after state, so they and their child adaptors are destroyed before the State those
  // point to.
  QObject mpris, control;
  new Root(&mpris);
  new Player(&mpris, &state);
  new Control(&control, &state);
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The name is claimed last, so a client that sees it appear finds both objects in place. A name
  // that another process already owns ends the program with 1.
  if (!bus.registerObject(QStringLiteral("/org/mpris/MediaPlayer2"), &mpris) ||
      !bus.registerObject(QStringLiteral("/control"), &control) ||
      !bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.") + name)) {
    std::fprintf(stderr, "fake player: cannot register on the session bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "fake_mpris_player.moc"

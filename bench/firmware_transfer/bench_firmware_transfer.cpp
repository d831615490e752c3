// Wall time of a firmware transfer with the production chunk size and gaps against the fake
// deck on a pseudo-terminal. Usage: bench_firmware_transfer [bytes] (default 4 MiB).
#include "device/cdc_reader.h"
#include "device/firmware_update_worker.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace ostrel;

int main(int argc, char** argv) {
  ostrel::test::TestEnv env;
  QCoreApplication app(argc, argv);
  const int size = argc > 1 ? QByteArray(argv[1]).toInt() : 4194304;
  ostrel::test::FakeDeck deck;
  if (!deck.start()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  auto reader = std::make_shared<CDCReader>(deck.path());
  reader->start();
  if (!deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000)) return 1;
  ostrel::test::wait_until([&] { return reader->_ser() != nullptr; }, 5000);

  QByteArray image(size, 'x');
  FirmwareUpdateWorker worker(reader, image);
  bool ok = false;
  QString message;
  QObject::connect(&worker, &FirmwareUpdateWorker::finished, [&](bool o, const QString& m) {
    ok = o;
    message = m;
  });
  QElapsedTimer t;
  t.start();
  worker.start();
  worker.wait();
  QCoreApplication::processEvents();
  const double s = t.elapsed() / 1000.0;
  std::printf("firmware %d bytes: %.2f s (%.1f KiB/s), %s: %s\n", size, s, size / 1024.0 / s, ok ? "ok" : "failed",
              qPrintable(message));
  // What the transfer waits on purpose (no goal: for the record): the gap after each chunk.
  const FirmwareTimings timings;
  const int chunks = (size + timings.chunk_size - 1) / timings.chunk_size;
  std::printf("  of which the gaps alone: %d chunks x %.0f ms = %.2f s\n", chunks, timings.chunk_gap * 1000.0,
              chunks * timings.chunk_gap);
  reader->requestInterruption();
  reader->quit();
  reader->wait(5000);
  deck.stop();
  return ok ? 0 : 1;
}

// ostrel-fake-deck: pretends to be an Ostrel Deck on a pseudo-terminal.
//
//   ostrel-fake-deck [--type R5K] [--version 1.4.0] [--serial SN] [--link PATH]
//
// Prints the terminal's path (and makes PATH a symbolic link to it with --link), answers the
// handshake, PING, VER, SN and every byte transfer like a deck, prints each line it receives
// ("<- ...") and each payload, and sends every line typed on standard input ("-> ..."), e.g.
// "SLIDER,1,50" or "MACRO:3:ON". Lines beginning with "!" are commands for the fake itself:
// !silent (stop answering), !talk (answer again), !unplug (close the terminal), !quit.
#include "support/fake_deck.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

using ostrel::test::FakeDeck;

namespace {
std::mutex g_out;
void say(const QString& s) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fprintf(stdout, "%s\n", s.toLocal8Bit().constData());
  std::fflush(stdout);
}
QString shorten(const QString& s) { return s.size() > 200 ? s.left(200) + QStringLiteral("... (%1 chars)").arg(s.size()) : s; }
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  auto value = [&](const QString& name, const QString& def) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : def;
  };
  if (args.contains("--help") || args.contains("-h")) {
    say("usage: ostrel-fake-deck [--type R5K] [--version 1.4.0] [--serial SN] [--link PATH]");
    return 0;
  }
  FakeDeck deck;
  deck.set_device_type(value("--type", "R5K"));
  deck.set_identity(value("--version", "1.4.0"), value("--serial", "OSTREL-FAKE-0001"));
  deck.set_line_hook([](const FakeDeck::Line& l) { say("<- " + shorten(l.text)); });
  deck.set_payload_hook([](const FakeDeck::Payload& p) {
    say(QStringLiteral("   payload for %1: %2 bytes in %3 s").arg(p.header).arg(p.data.size()).arg(p.t_end - p.t_start, 0, 'f', 3));
  });
  if (!deck.start()) {
    std::fprintf(stderr, "cannot open a pseudo-terminal\n");
    return 1;
  }
  const QString link = value("--link", QString());
  if (!link.isEmpty()) {
    QFile::remove(link);
    if (!QFile::link(deck.path(), link)) {
      std::fprintf(stderr, "cannot create the link %s\n", link.toLocal8Bit().constData());
      return 1;
    }
  }
  say("fake Ostrel Deck on " + deck.path() + (link.isEmpty() ? QString() : " (linked as " + link + ")"));
  say("type lines to send them to the program; !silent !talk !unplug !quit");

  std::string in;
  while (std::getline(std::cin, in)) {
    const QString line = QString::fromStdString(in).trimmed();
    if (line.isEmpty()) continue;
    if (line == "!quit") break;
    if (line == "!silent") { deck.set_silent(true); say("(silent)"); continue; }
    if (line == "!talk") { deck.set_silent(false); say("(answering)"); continue; }
    if (line == "!unplug") { deck.unplug(); say("(unplugged)"); continue; }
    deck.send_line(line);
    say("-> " + line);
  }
  if (!std::cin) {
    // Standard input closed (run in the background): keep the deck up until a signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  }
  deck.stop();
  if (!link.isEmpty()) QFile::remove(link);
  return 0;
}

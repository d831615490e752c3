#pragma once
// Acting on a modal dialog from within its own event loop.
#include <QApplication>
#include <QTimer>

#include <functional>

namespace ostrel::test {

// Runs `act` on the modal dialog of type Dialog that opens next.
template <class Dialog>
void when_dialog_opens(const std::function<void(Dialog*)>& act) {
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      act(d);
    }
  });
  poll->start();
}

}  // namespace ostrel::test

/*
 * Takes one Discord sign-in through its stages on a thread of its own. The flow and whoever
 * cancels it share one client, and aborting that client is how a waiting stage is ended from
 * outside. Each worker is in a process-wide list from construction to destruction, so quit can
 * reach sign-ins whose dialog is gone. Every way out of the flow emits one finished signal, and
 * the client is closed after it.
 */
#include "integrations/discord/discord_auth_worker.h"

#include "core/json.h"
#include "core/log.h"
#include "integrations/common/sign_in_workers.h"
#include "integrations/discord/discord_rpc_client.h"

#include <QDeadlineTimer>

namespace ostrel {

namespace {
SignInWorkers<_DiscordAuthWorker>& running() {
  static SignInWorkers<_DiscordAuthWorker> s;
  return s;
}
}  // namespace

_DiscordAuthWorker::_DiscordAuthWorker(const QString& client_id, const QString& client_secret, QObject* parent)
    : QThread(parent),
      _client_id(client_id),
      _client_secret(client_secret),
      _client(std::make_shared<DiscordRPCClient>(client_id, client_secret)) {
  // Comes last, once `_client` exists: from here on a stop from another thread may call cancel on
  // this worker.
  running().add(this);
}

_DiscordAuthWorker::~_DiscordAuthWorker() {
  // Takes the list's lock, so a stop_all that is still waiting on this worker finishes before the
  // object goes away.
  running().remove(this);
  // Never destroyed while running: whoever deletes it early still waits for the flow to end.
  cancel();
  wait();
}

// Does not wait for the thread; the destructor and stop_all do that themselves.
void _DiscordAuthWorker::cancel() { _client->abort(); }

void _DiscordAuthWorker::set_approval_timeout(double s) { _client->set_approval_timeout(s); }

bool _DiscordAuthWorker::_stop_all(int wait_ms) { return running().stop_all(wait_ms); }

void _DiscordAuthWorker::run() {
  const bool clean = run_contained([this] { _flow(); }, QStringLiteral("Discord sign-in"));
  // The flow reports a std::exception itself, so this covers anything else that is thrown.
  if (!clean) emit finished_err(QStringLiteral("Sign-in failed unexpectedly"));
  _client->close();
}

void _DiscordAuthWorker::_flow() {
  try {
    emit status(QStringLiteral("Checking if Discord is running\u2026"));
    if (!_client->check_discord_running()) {
      emit finished_err(QStringLiteral("Discord is not running"));
      return;
    }
    emit status(QStringLiteral("Waiting for approval in Discord\u2026"));
    const auto [code, auth_err] = _client->authorize();
    // The empty code decides that the stage failed; the error text only picks the wording. With no
    // text the user sees "[Authorize] Authorization failed". The token and authentication stages
    // fall back in the same way.
    if (code.isEmpty()) {
      emit finished_err(QStringLiteral("[Authorize] ") +
                        (auth_err.isEmpty() ? QStringLiteral("Authorization failed") : auth_err));
      return;
    }
    emit status(QStringLiteral("Exchanging token\u2026"));
    const auto [answer, token_err] = _client->exchange_token(code);
    const QString token = json_string(answer, "access_token");
    if (token.isEmpty()) {
      emit finished_err(QStringLiteral("[Token] ") +
                        (token_err.isEmpty() ? QStringLiteral("Token exchange failed") : token_err));
      return;
    }
    emit status(QStringLiteral("Authenticating\u2026"));
    const auto [ok, authn_err] = _client->authenticate(token);
    if (!ok) {
      emit finished_err(QStringLiteral("[Auth] ") +
                        (authn_err.isEmpty() ? QStringLiteral("Authentication failed") : authn_err));
      return;
    }
    // The token is handed over only after Discord has accepted it; storing it is left to the
    // receiver.
    emit finished_ok(token);
  } catch (const std::exception& e) {
    emit finished_err(QString::fromUtf8(e.what()));
  }
}

}  // namespace ostrel

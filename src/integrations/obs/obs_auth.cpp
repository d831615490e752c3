/*
 * Computes the answer to the password challenge OBS sends; the inner digest goes into the outer
 * one as Base64 text, not raw bytes.
 */
#include "integrations/obs/obs_auth.h"

#include <QCryptographicHash>

namespace ostrel {

QString _obs_auth_answer(const QString& password, const QString& salt, const QString& challenge) {
  const QByteArray secret =
      QCryptographicHash::hash((password + salt).toUtf8(), QCryptographicHash::Sha256).toBase64();
  const QByteArray answer =
      QCryptographicHash::hash(secret + challenge.toUtf8(), QCryptographicHash::Sha256).toBase64();
  return QString::fromLatin1(answer);
}

}  // namespace ostrel

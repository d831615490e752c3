/*
 * Builds a throwaway certificate chain by running the openssl tool three times: a self-signed CA,
 * a server key with a signing request, then the certificate that the CA signs. The last run reads
 * files left by both earlier ones. A failure ends the work with a message in the result's error,
 * but the paths are filled in regardless, so callers check error first.
 */
#include "support/test_tls.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace ostrel::test {

namespace {
bool run_openssl(const QStringList& args, const QString& dir, QString* error) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("openssl"), args);
  // A tool that cannot be started also lands here, with nothing after the colon in the message.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *error = QStringLiteral("openssl %1 failed: %2").arg(args.value(0), QString::fromUtf8(p.readAllStandardError()));
    return false;
  }
  return true;
}
}  // namespace

TestTls make_test_tls(const QString& dir, const QString& names) {
  TestTls t;
  QDir d(dir);
  t.ca_cert = d.filePath(QStringLiteral("ca.pem"));
  t.ca_key = d.filePath(QStringLiteral("ca.key"));
  t.server_cert = d.filePath(QStringLiteral("server.pem"));
  t.server_key = d.filePath(QStringLiteral("server.key"));
  const QString csr = d.filePath(QStringLiteral("server.csr"));
  const QString ext = d.filePath(QStringLiteral("server.ext"));
  QFile e(ext);
  if (!e.open(QIODevice::WriteOnly)) {
    t.error = QStringLiteral("cannot write %1").arg(ext);
    return t;
  }
  e.write("subjectAltName=" + names.toUtf8() +
          "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  QString common_name = QStringLiteral("localhost");
  for (const QString& n : names.split(QLatin1Char(',')))
    if (n.trimmed().startsWith(QLatin1String("DNS:"))) {
      common_name = n.trimmed().mid(4);
      break;
    }
  // Closing flushes the extensions to disk before the signing run reads them.
  e.close();
  // P-256 keys: an RSA key's prime search costs a few hundred milliseconds of CPU, and every
  // TLS fake of every test function makes two.
  const QStringList key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  if (!run_openssl(QStringList{"req", "-x509"} + key +
                       QStringList{"-days", "1", "-subj", "/CN=Ostrel Test CA", "-keyout", t.ca_key, "-out", t.ca_cert},
                   dir, &t.error))
    return t;
  if (!run_openssl(QStringList{"req"} + key + QStringList{"-subj", "/CN=" + common_name, "-keyout", t.server_key, "-out", csr},
                   dir, &t.error))
    return t;
  // Signing does not take extensions from the request by itself, so the subjectAltName comes in
  // through the extension file.
  run_openssl({"x509", "-req", "-in", csr, "-CA", t.ca_cert, "-CAkey", t.ca_key, "-CAcreateserial", "-days", "1",
               "-extfile", ext, "-out", t.server_cert},
              dir, &t.error);
  QFile::setPermissions(t.server_key, QFile::ReadOwner | QFile::WriteOwner);
  return t;
}

}  // namespace ostrel::test

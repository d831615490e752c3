#pragma once
// A throwaway certificate authority and a server certificate (for localhost and 127.0.0.1
// unless other names are given), made with the openssl tool in a test's temporary folder
// (never a committed key).
#include <QString>

namespace ostrel::test {

struct TestTls {
  QString ca_cert, ca_key, server_cert, server_key;
  QString error;  // empty on success
};

// Writes ca.pem, ca.key, server.pem, server.key into `dir` (ECDSA P-256, valid for a day):
// a fake loads the key as QSsl::Ec. `names` is the server certificate's subjectAltName list
// (its first DNS name is also its common name).
inline const char* const kTestTlsLocalNames = "DNS:localhost,IP:127.0.0.1";
TestTls make_test_tls(const QString& dir, const QString& names = QString::fromLatin1(kTestTlsLocalNames));

}  // namespace ostrel::test

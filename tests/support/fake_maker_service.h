#pragma once
// The maker's web service on a loopback HTTPS port with a throwaway certificate authority.
// It answers what the program's calls rely on: plugin verification vouches for the digests
// it was told about; sign-in, sign-in poll, catalog, plugin list, library report and update
// check answer the JSON a test sets (an empty object until then). Every request is recorded.
//
// The program trusts the authority through SSL_CERT_FILE (trust_in_process() for the test
// process, ca_env() for a started program).
#include "support/test_tls.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
class SSLServer;
}  // namespace httplib

namespace ostrel::test {

// A maker-account token as the sign-in hands it out: header, payload {email, exp one hour
// ahead}, signature (never checked by the program), each base64url without padding.
std::string account_token_for(const QString& email);

class FakeMakerService {
 public:
  struct Request {
    std::string method, path, query, body, user_agent, authorization;
  };

  // Makes the authority and certificate in `dir` and starts serving; ok() tells.
  explicit FakeMakerService(const QString& dir);
  ~FakeMakerService();
  FakeMakerService(const FakeMakerService&) = delete;
  FakeMakerService& operator=(const FakeMakerService&) = delete;

  bool ok() const { return _port > 0; }
  QString error() const { return _error; }
  QString base() const;  // https://127.0.0.1:<port>
  QString ca_file() const { return _tls.ca_cert; }
  // "SSL_CERT_FILE=<ca>" for a program started by a test.
  QString ca_env() const { return QStringLiteral("SSL_CERT_FILE=") + _tls.ca_cert; }
  // Points this process's HTTP client at the authority.
  void trust_in_process() const;

  // Plugin verification: vouch for a digest (name, version), answer success false, or fail
  // with an HTTP status.
  void vouch(const QString& digest, const QString& name, const QString& version);
  void set_verify_success(bool success);
  void set_verify_status(int status);
  // Every other endpoint: the reply body for a path below the base ("/api/plugins/catalog").
  void set_reply(const std::string& path, const std::string& json_body, int status = 200);
  // A reply computed from the request (sign-in answers that depend on what was sent); wins
  // over set_reply for its path. Runs on the server's thread.
  using Handler = std::function<std::pair<std::string, int>(const Request&)>;
  void set_handler(const std::string& path, Handler handler);

  std::vector<Request> requests() const;
  // The digests of every verification request, in order.
  std::vector<QStringList> verify_queries() const;
  void stop();

 private:
  Request record(const httplib::Request& r);

  TestTls _tls;
  QString _error;
  std::unique_ptr<httplib::SSLServer> _srv;
  std::thread _th;
  int _port = 0;
  mutable std::mutex _m;
  std::map<QString, std::pair<QString, QString>> _known;
  bool _success = true;
  int _status = 200;
  std::map<std::string, std::pair<std::string, int>> _replies;
  std::map<std::string, Handler> _handlers;
  std::vector<Request> _requests;
};

}  // namespace ostrel::test

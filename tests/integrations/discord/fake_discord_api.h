#pragma once
// Discord's OAuth2 token endpoint on a loopback port: records the last request and answers
// with a scripted status and body. The client's API base points at it from construction on.
#include "integrations/discord/discord_rpc_client.h"
#include "support/http_fake_server.h"

#include <mutex>
#include <string>

namespace ostrel::test {

class FakeDiscordTokenEndpoint {
 public:
  explicit FakeDiscordTokenEndpoint(std::string reply = R"({"access_token":"tok-1","token_type":"Bearer"})")
      : _reply(std::move(reply)) {
    _set_discord_api_base(_http.base());
  }

  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> l(_m);
    _status = status;
    _reply = std::move(body);
  }
  std::string body() const {
    std::lock_guard<std::mutex> l(_m);
    return _body;
  }
  std::string content_type() const {
    std::lock_guard<std::mutex> l(_m);
    return _type;
  }
  // Discord goes away: the next exchange meets a closed port.
  void stop() { _http.stop(); }

 private:
  mutable std::mutex _m;
  int _status = 200;
  std::string _reply, _body, _type;
  HttpFakeServer _http{[this](httplib::Server& s) {
    s.Post("/api/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(_m);
      _body = req.body;
      _type = req.get_header_value("Content-Type");
      res.status = _status;
      res.set_content(_reply, "application/json");
    });
  }};
};

}  // namespace ostrel::test

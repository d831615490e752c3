/*
 * Runs the Discord RPC client, the accessor that caches one client for the process, and the voice
 * worker against a fake Discord on local IPC sockets and a fake token endpoint. A client looks for
 * a listening slot, shakes hands, then sends framed JSON commands and picks out the answer to
 * each. Most tests install a hook on the fake to change, spoil or withhold single answers, and
 * then read back the frames it received. The cached client and its stored credentials outlive a
 * test function, so the tests that use them clear them at their end.
 */
#include "core/settings.h"
#include "fake_discord_api.h"
#include "fake_discord_ipc.h"
#include "core/quit_clock.h"
#include "core/secrets.h"
#include "integrations/discord/discord_ipc_stream.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/discord/discord_voice_worker.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <climits>
#include <httplib.h>

#include <QRegularExpression>
#include <QElapsedTimer>
#include <QtTest>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel;
using ostrel::test::discord_slot_path;
using ostrel::test::FakeDiscordConn;
using ostrel::test::FakeDiscordIpc;
using ostrel::test::wait_until;

namespace {

// An absent key gives an empty string; a value that is not an object, such as null, makes value()
// throw.
QString s(const Json& j, const char* k) { return QString::fromStdString(j.value(k, std::string())); }

// The last command frame the fake received with this cmd.
Json last_cmd(const FakeDiscordIpc& fake, const char* cmd) {
  // A copy, so both reverse iterators walk the same snapshot while the fake's thread may go on
  // receiving.
  const auto frames = fake.frames();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->is_object() && it->value("cmd", "") == cmd) return *it;
  // A null value when there is no such frame. Callers that index it with "args" then dump "null",
  // so their comparison fails instead of crashing.
  return Json();
}

// The is_object() test comes first because value() throws on anything else; each comparison adds 0
// or 1.
int count_cmd(const FakeDiscordIpc& fake, const char* cmd) {
  int n = 0;
  for (const auto& f : fake.frames()) n += f.is_object() && f.value("cmd", "") == cmd;
  return n;
}

// A client connected and handshaken to the fake.
std::unique_ptr<DiscordRPCClient> ready_client() {
  // authorize() connects, shakes hands and sends AUTHORIZE, so the fake has two frames from this
  // client afterwards. No token has been presented yet. A failure is only logged, and the caller's
  // own checks then fail.
  auto c = std::make_unique<DiscordRPCClient>("123", "sec");
  auto r = c->authorize();
  if (!r.second.isEmpty()) qWarning() << "authorize failed:" << r.second;
  return c;
}


}  // namespace

class TestDiscordRpcClient : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { set_credential_store(std::make_shared<ostrel::test::MemoryCredentialStore>()); }

  void pipePaths() {
    // Stands in for the process environment. A name that is not in the map gives an empty value,
    // the same as a variable set to nothing.
    auto env = [](QMap<QByteArray, QByteArray> vars) {
      return [vars](const char* name) { return vars.value(name); };
    };
    QCOMPARE(_discord_ipc_path(0, false, env({})), QString("/tmp/discord-ipc-0"));
    // XDG_RUNTIME_DIR wins over TMPDIR when both are set.
    QCOMPARE(_discord_ipc_path(4, false, env({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/x"}})),
             QString("/run/user/7/discord-ipc-4"));
    // An empty XDG_RUNTIME_DIR counts as unset, TMPDIR comes before TMP, and its trailing slash is
    // not doubled: "/tmp/t/" gives "/tmp/t/discord-ipc-1".
    QCOMPARE(_discord_ipc_path(1, false, env({{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/tmp/t/"}, {"TMP", "/y"}})),
             QString("/tmp/t/discord-ipc-1"));
    QCOMPARE(_discord_ipc_path(2, false, env({{"TEMP", "/z"}})), QString("/z/discord-ipc-2"));
    // With the flag set the path is a Windows named pipe, and the environment plays no part.
    QCOMPARE(_discord_ipc_path(9, true, env({{"XDG_RUNTIME_DIR", "/r"}})), QString("\\\\.\\pipe\\discord-ipc-9"));
    // The fakes listen where discord_slot_path() says, so the client has to work out the same path
    // from the real environment, or no other test here would connect.
    QCOMPARE(DiscordRPCClient::_pipe_path(3), discord_slot_path(3));
  }

  void frameOnTheWire() {
    const QByteArray f = DiscordRPCClient::_encode_frame(1, Json{{"cmd", "X"}});
    // The header is two little-endian 32-bit numbers, the opcode and the body length. The opcode
    // is 1, and the body {"cmd":"X"} has 11 bytes, hence 0x0b.
    QCOMPARE(f.left(8), QByteArray("\x01\x00\x00\x00\x0b\x00\x00\x00", 8));
    QCOMPARE(f.mid(8), QByteArray(R"({"cmd":"X"})"));
    QVERIFY(_discord_peer_trusted(1000, 1000));
    // The two user IDs have to be equal; 0, which is root, gets no exception.
    QVERIFY(!_discord_peer_trusted(0, 1000));
  }

  void slotScan() {
    DiscordRPCClient c("123", "");
    // Nothing listens yet, so both the probe and the real connect have to fail.
    QVERIFY(!c.check_discord_running());
    QVERIFY(!c._connect_pipe());
    {
      FakeDiscordIpc three(discord_slot_path(3));
      QVERIFY(c.check_discord_running());
      QVERIFY(!c.connected());  // the probe leaves the client unconnected
      // The probe opened a connection of its own and has to give it back.
      QVERIFY(wait_until([&] { return three.open_connections() == 0; }, 2000));
      QVERIFY(c._connect_pipe());
      // Two connections in total: the probe's and this one.
      QVERIFY(wait_until([&] { return three.connections() == 2; }, 2000));
      c.close();
      // With slots 2 and 3 both listening, the lower number is taken, so the count of slot 3 stays
      // at 2.
      FakeDiscordIpc two(discord_slot_path(2));
      QVERIFY(c._connect_pipe());
      QVERIFY(wait_until([&] { return two.connections() == 1; }, 2000));
      QCOMPARE(three.connections(), 2);
      c.close();
      c.close();  // closing twice does nothing
    }
  }

  void authorizeFramesAndCode() {
    FakeDiscordIpc fake(discord_slot_path(0));
    DiscordRPCClient c("123", "sec");
    const auto [code, err] = c.authorize();
    QCOMPARE(err, QString());
    QCOMPARE(code, QString("the-code"));
    const auto frames = fake.frames();
    const auto ops = fake.opcodes();
    QCOMPARE(int(frames.size()), 2);
    // Opcode 0 carries the handshake and opcode 1 a command.
    QCOMPARE(ops[0], 0u);
    // Dumps are compared as text, so the order of keys counts too; "v" has to come before
    // "client_id".
    QCOMPARE(frames[0].dump(), std::string(R"({"v":1,"client_id":"123"})"));
    QCOMPARE(ops[1], 1u);
    QCOMPARE(s(frames[1], "cmd"), QString("AUTHORIZE"));
    // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                .match(s(frames[1], "nonce"))
                .hasMatch());
    QCOMPARE(frames[1]["args"].dump(),
             std::string(R"({"client_id":"123","scopes":["rpc","rpc.voice.read","rpc.voice.write","identify"]})"));
    QVERIFY(c.connected());  // stays open for authenticate
    // Uses the connection that authorize() left open; a new one would need another handshake.
    const auto auth = c.authenticate("good-token");
    QVERIFY(auth.first);
    QCOMPARE(auth.second, QString());
  }

  void signInErrorTexts() {
    {
      // In its own block before the fake exists, so no slot is listening.
      DiscordRPCClient c("123", "");
      QCOMPARE(c.authorize().second, QString("Discord is not running"));
      QCOMPARE(c.authenticate("x").second, QString("Not connected"));
    }
    FakeDiscordIpc fake(discord_slot_path(0));
    // Each case gets a new client, because the handshake outcomes can only be seen on a new
    // connection. The hook is cleared before setup() so that the last case's answer does not leak
    // in, while the handshake reply stays as last set. The short approval timeout keeps the
    // unanswered case to about 0.3 s.
    auto with = [&](std::function<void()> setup) {
      fake.set_hook(nullptr);
      setup();
      DiscordRPCClient c("123", "");
      c.set_approval_timeout(0.3);
      return c.authorize().second;
    };
    QCOMPARE(with([&] { fake.set_handshake_reply(Json()); }), QString("No response from Discord"));
    QCOMPARE(with([&] { fake.set_handshake_reply({{"evt", "ERROR"}, {"data", {{"message", "Invalid Client ID"}}}}); }),
             QString("Invalid Client ID"));
    // An error without a message falls back to a fixed text.
    QCOMPARE(with([&] { fake.set_handshake_reply({{"evt", "ERROR"}, {"data", Json::object()}}); }),
             QString("Handshake failed"));
    // Back to a good handshake, as the cases below have to get as far as AUTHORIZE.
    fake.set_handshake_reply({{"cmd", "DISPATCH"}, {"evt", "READY"}});
    // Builds a hook that answers AUTHORIZE with the given data. Both arguments are captured by
    // value because the hook runs after this lambda has returned. A null evt leaves the event of a
    // normal answer in place.
    auto reply = [&](Json data, const char* evt) {
      fake.set_hook([data, evt](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
        if (cmd != "AUTHORIZE") return false;
        Json a = FakeDiscordIpc::answer(f, data);
        if (evt) a["evt"] = evt;
        conn.send(1, a);
        return true;
      });
    };
    QCOMPARE(with([&] { reply({{"message", "OAuth2 Error: user cancelled"}}, "ERROR"); }),
             QString("OAuth2 Error: user cancelled"));
    QCOMPARE(with([&] { reply(Json::object(), "ERROR"); }), QString("Authorization denied"));
    // A normal answer, not an error, but with no code in it.
    QCOMPARE(with([&] { reply(Json::object(), nullptr); }), QString("No auth code in response"));
    QCOMPARE(with([&] {
               // The hook claims the command and sends nothing, so the approval timeout is what
               // ends the wait.
               fake.set_hook([](FakeDiscordConn&, const QString& cmd, const Json&) { return cmd == "AUTHORIZE"; });
             }),
             QString("Timed out waiting for approval in Discord"));

    // authenticate's own outcomes
    fake.set_hook(nullptr);
    // The three refusals below go over this one connection, so a refused token must not break it.
    auto c = ready_client();
    QCOMPARE(c->authenticate("bad").second, QString("Invalid access token"));
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
      if (cmd != "AUTHENTICATE") return false;
      Json a = FakeDiscordIpc::answer(f, Json::object());
      a["evt"] = "ERROR";
      conn.send(1, a);
      return true;
    });
    QCOMPARE(c->authenticate("x").second, QString("Authentication rejected"));
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
      if (cmd != "AUTHENTICATE") return false;
      Json a = FakeDiscordIpc::answer(f, Json::object());
      // Still an answer to this request, but it names another command, so it must not pass for a
      // successful sign-in.
      a["cmd"] = "SOMETHING_ELSE";
      conn.send(1, a);
      return true;
    });
    QCOMPARE(c->authenticate("x").second, QString("Unexpected response from Discord"));
  }

  void tokenExchange() {
    test::FakeDiscordTokenEndpoint ep(R"({"access_token":"tok-1","token_type":"Bearer","refresh_token":"r"})");
    // The "&" in the secret has to arrive as %26. Sent as it is, it would end the field, giving
    // client_secret=s and a stray "cret".
    DiscordRPCClient c("123", "s&cret");
    auto [answer, err] = c.exchange_token("abc");
    QCOMPARE(err, QString());
    QCOMPARE(s(answer, "access_token"), QString("tok-1"));
    QCOMPARE(ep.content_type(), std::string("application/x-www-form-urlencoded"));
    QCOMPARE(QString::fromStdString(ep.body()),
             QString("client_id=123&client_secret=s%26cret&code=abc&grant_type=authorization_code"));

    // Each row takes away the better source of detail: first error_description, then error, then
    // the raw body, and with an empty body the status number.
    struct Case {
      int status;
      const char* body;
      const char* want;
    } cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Invalid code"})", "Token exchange failed: Invalid code"},
        {400, R"({"error":"invalid_client"})", "Token exchange failed: invalid_client"},
        {500, "upstream broke", "Token exchange failed: upstream broke"},
        {502, "", "Token exchange failed: HTTP 502"},
    };
    for (const auto& k : cases) {
      ep.answer(k.status, k.body);
      QCOMPARE(c.exchange_token("abc").second, QString(k.want));
    }
    // With no server there is no HTTP answer at all. The detail then comes from the transport, so
    // only the prefix is compared.
    ep.stop();
    QVERIFY(c.exchange_token("abc").second.startsWith("Token exchange failed: "));
  }

  void voiceCommands() {
    FakeDiscordIpc fake(discord_slot_path(0));
    auto c = ready_client();

    // Another user's volume runs from 0 to 200: 250 becomes 200, -5 becomes 0, and 37.9 is cut to
    // 37. Without a value the key is left out, so the user's volume is not touched.
    struct Vol {
      std::optional<double> in;
      const char* args;
    } vols[] = {{250, R"({"user_id":"u1","volume":200})"},
                {-5, R"({"user_id":"u1","volume":0})"},
                {37.9, R"({"user_id":"u1","volume":37})"},
                {std::nullopt, R"({"user_id":"u1"})"}};
    for (const auto& v : vols) {
      c->set_user_voice_settings("u1", v.in);
      // Read straight after the call with no wait, so this relies on the call not returning before
      // the fake has received the frame.
      QCOMPARE(last_cmd(fake, "SET_USER_VOICE_SETTINGS")["args"].dump(), std::string(v.args));
    }
    c->set_user_voice_settings("u1", 10, true);
    QCOMPARE(last_cmd(fake, "SET_USER_VOICE_SETTINGS")["args"].dump(),
             std::string(R"({"user_id":"u1","volume":10,"mute":true})"));

    fake.clear();
    c->set_voice_settings(std::nullopt, std::nullopt);
    // With neither value given there is nothing to change, and no frame goes out.
    QCOMPARE(int(fake.frames().size()), 0);
    // One's own input and output run from 0 to 100, half the range of other users, so 150 becomes
    // 100 and -1 becomes 0.
    c->set_voice_settings(150, -1);
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(),
             std::string(R"({"input":{"volume":100},"output":{"volume":0}})"));

    // Toggles read, then write the opposite; absent counts as false.
    fake.set_voice_settings({{"mute", true}, {"deaf", false}, {"mode", {{"echo_cancellation", true}}}});
    c->toggle_mute();
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(), std::string(R"({"mute":false})"));
    c->toggle_deafen();
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(), std::string(R"({"deaf":true})"));
    c->toggle_voice_mode("echo_cancellation");
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(),
             std::string(R"({"mode":{"echo_cancellation":false}})"));
    // The fake's mode has no noise_suppression, so it reads as false and is written as true.
    c->toggle_voice_mode("noise_suppression");
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(),
             std::string(R"({"mode":{"noise_suppression":true}})"));
    fake.set_voice_settings(Json::object());
    c->toggle_mute();
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(), std::string(R"({"mute":true})"));
    c->set_mute(false);
    QCOMPARE(last_cmd(fake, "SET_VOICE_SETTINGS")["args"].dump(), std::string(R"({"mute":false})"));

    // No channel is sent as an explicit null; leaving the key out, as with an absent volume, would
    // not say that.
    c->select_voice_channel(std::nullopt);
    QCOMPARE(last_cmd(fake, "SELECT_VOICE_CHANNEL")["args"].dump(), std::string(R"({"channel_id":null})"));
    c->select_voice_channel(QString("42"));
    QCOMPARE(last_cmd(fake, "SELECT_VOICE_CHANNEL")["args"].dump(), std::string(R"({"channel_id":"42"})"));
    c->select_text_channel("43");
    QCOMPARE(last_cmd(fake, "SELECT_TEXT_CHANNEL")["args"].dump(), std::string(R"({"channel_id":"43"})"));
    QCOMPARE(s(c->get_channel("44"), "channel_id"), QString("44"));  // the fake echoes the args
    c->set_activity("Game", "", "Playing");
    // The empty second argument leaves no key in the activity, and the pid is that of this
    // process.
    const Json act = last_cmd(fake, "SET_ACTIVITY")["args"];
    QCOMPARE(act["pid"].get<qint64>(), qint64(QCoreApplication::applicationPid()));
    QCOMPARE(act["activity"].dump(), std::string(R"({"type":0,"name":"Game","state":"Playing"})"));
  }

  void voiceUsers() {
    FakeDiscordIpc fake(discord_slot_path(0));
    auto c = ready_client();
    // Without a selected channel the result is an empty list and not an error.
    QVERIFY(c->get_voice_users().isEmpty());  // not in a voice channel
    fake.set_selected_channel({{"id", "9"},
                               {"voice_states",
                                {{{"nick", "Nicky"}, {"user", {{"id", "1"}, {"username", "nick_user"}}}, {"volume", 150}},
                                 {{"user", {{"id", "2"}, {"username", "plain"}}}},
                                 {{"nick", ""}, {"user", Json::object()}}}}});
    // Three users cover the fallbacks: a nick wins over the username, a missing nick uses the
    // username and a missing volume counts as 100, and with an empty nick and an empty user the
    // name is "Unknown" and the ID is empty.
    const auto users = c->get_voice_users();
    QCOMPARE(users.size(), 3);
    QCOMPARE(users[0].user_id, QString("1"));
    QCOMPARE(users[0].username, QString("Nicky"));
    QCOMPARE(users[0].volume, 150);
    QCOMPARE(users[1].username, QString("plain"));
    QCOMPARE(users[1].volume, 100);
    QCOMPARE(users[2].user_id, QString(""));
    QCOMPARE(users[2].username, QString("Unknown"));
    // Volumes the app could never hold are held at the ends of the range, not converted
    // into whatever the processor makes of them; fractions are cut.
    fake.set_selected_channel({{"voice_states",
                                {{{"volume", 1e300}}, {{"volume", 3e9}}, {{"volume", -1e300}}, {{"volume", 37.9}}}}});
    // 3e9 is above INT_MAX (2147483647) and so ends there just as 1e300 does. These entries have
    // no user at all, and are still listed.
    const auto odd = c->get_voice_users();
    QCOMPARE(odd.size(), 4);
    QCOMPARE(odd[0].volume, INT_MAX);
    QCOMPARE(odd[1].volume, INT_MAX);
    QCOMPARE(odd[2].volume, INT_MIN);
    QCOMPARE(odd[3].volume, 37);
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
      if (cmd != "GET_SELECTED_VOICE_CHANNEL") return false;
      Json a = FakeDiscordIpc::answer(f, {{"message", "nope"}});
      a["evt"] = "ERROR";
      conn.send(1, a);
      return true;
    });
    // An error answer is treated like having no channel: the list is empty and the channel null,
    // so the error's message never passes for channel data.
    QVERIFY(c->get_voice_users().isEmpty());
    QVERIFY(c->get_selected_voice_channel().is_null());
  }

  void answersAreMatchedToTheirCommand() {
    FakeDiscordIpc fake(discord_slot_path(0));
    auto c = ready_client();
    fake.set_voice_settings({{"mute", true}});
    // Before the real answer: a speaking event, another event, a late answer of an earlier
    // command, and the header sent in pieces.
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& f) {
      if (cmd != "GET_VOICE_SETTINGS") return false;
      conn.send(1, {{"cmd", "DISPATCH"}, {"evt", "SPEAKING_START"}, {"data", {{"user_id", "5"}}}});
      conn.send(1, {{"cmd", "DISPATCH"}, {"evt", "VOICE_SETTINGS_UPDATE"}, {"data", {{"mute", false}}}});
      // The same command as the one asked, so the nonce is the one thing that tells this late
      // answer from the real one.
      conn.send(1, {{"cmd", "GET_VOICE_SETTINGS"}, {"nonce", "stale"}, {"data", {{"mute", false}}}});
      const std::string body = FakeDiscordIpc::answer(f, {{"mute", true}}).dump();
      // The header is built by hand: opcode 1 in byte 0 and the length in bytes 4 and 5, low byte
      // first. Two length bytes are enough for a body under 64 KiB.
      QByteArray frame(8, '\0');
      frame[0] = 1;
      frame[4] = char(body.size() & 0xff);
      frame[5] = char(body.size() >> 8);
      // Three bytes, then the other five, then the body. The pauses make it likely that the client
      // meets each piece alone and has to keep reading until the frame is whole.
      conn.send_raw(frame.left(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      conn.send_raw(frame.mid(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      conn.send_raw(QByteArray::fromStdString(body));
      return true;
    });
    const Json vs = c->get_voice_settings();
    // The decoys say false and the real answer true, so taking the wrong frame would show.
    QCOMPARE(vs.dump(), std::string(R"({"mute":true})"));
  }

  // Four threads share one client and one connection, so an answer handed to the wrong caller
  // would carry another ID.
  void concurrentCallersGetTheirOwnAnswers() {
    FakeDiscordIpc fake(discord_slot_path(0));
    auto c = ready_client();
    // Counted here and compared after the joins, because a failing QCOMPARE inside the lambda
    // would return from the lambda and not from the test.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Unique across all 100 calls, for example "2-7" for the eighth call of the third
          // thread.
          const QString id = QStringLiteral("%1-%2").arg(t).arg(i);
          if (s(c->get_channel(id), "channel_id") != id) ++wrong;
        }
      });
    for (auto& th : threads) th.join();
    QCOMPARE(wrong.load(), 0);
  }

  void brokenPeers() {
    FakeDiscordIpc fake(discord_slot_path(0));
    // Closed in the middle of a frame: the empty result at once, and the stream is dropped.
    {
      auto c = ready_client();
      fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json&) {
        if (cmd != "GET_VOICE_SETTINGS") return false;
        // The header announces 0x40 = 64 bytes, but only the 7 bytes {"cmd": follow before the
        // close. The size 15 is given because the zero bytes would otherwise end the string early.
        conn.send_raw(QByteArray("\x01\x00\x00\x00\x40\x00\x00\x00{\"cmd\":", 15));
        conn.close_now();
        return true;
      });
      QElapsedTimer t;
      t.start();
      QCOMPARE(c->get_voice_settings().dump(), std::string("{}"));
      // The result has to come from noticing the close; a client that sat out the command's
      // timeout would return the same empty object.
      QVERIFY(t.elapsed() < test::deadline_below_ms(4000, 5000));  // not the command's 5 s
      QVERIFY(!c->connected());
      c->set_mute(true);  // quietly nothing
    }
    // A frame announcing more than the cap is refused without reading it.
    {
      fake.set_hook(nullptr);
      auto c = ready_client();
      fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json&) {
        if (cmd != "GET_CHANNEL") return false;
        conn.send_raw(QByteArray("\x01\x00\x00\x00\x00\x00\x00\x40", 8));  // 1 GiB
        return true;
      });
      // The length 0x40000000 has to be refused from the header alone, since the fake never sends
      // a body for it. The stream is dropped, as there is no telling where the next frame would
      // start.
      QVERIFY(c->get_channel("1").is_null());
      QVERIFY(!c->connected());
    }
    // Not JSON: a failure of that command only.
    {
      fake.set_hook(nullptr);
      auto c = ready_client();
      fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json&) {
        if (cmd != "GET_CHANNEL") return false;
        // The header is correct, with length 3, and the whole body arrives; it just doesn't parse.
        conn.send_raw(QByteArray("\x01\x00\x00\x00\x03\x00\x00\x00{{{", 11));
        return true;
      });
      QVERIFY(c->get_channel("1").is_null());
    }
    // A peer that stops half-way through a header cannot hold the caller past its deadline.
    {
      fake.set_hook(nullptr);
      auto c = ready_client();
      fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json&) {
        if (cmd != "GET_VOICE_SETTINGS") return false;
        // Three of the eight header bytes and then silence, with the connection left open, so no
        // close comes to wake the reader.
        conn.send_raw(QByteArray("\x01\x00\x00", 3));
        return true;
      });
      QElapsedTimer t;
      t.start();
      QCOMPARE(c->get_voice_settings().dump(), std::string("{}"));
      QVERIFY(t.elapsed() < test::deadline_ms(20000));  // the command's 5 s, not the peer's forever
    }
  }

  void endpointOfAnotherUserIsRefused() {
    if (::geteuid() != 0) QSKIP("needs root to listen as another user");
    const QByteArray path = discord_slot_path(0).toLocal8Bit();
    // The child writes one byte to this pipe once it is listening, so the parent does not try to
    // connect too early.
    int ready[2];
    QVERIFY(::pipe(ready) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // The structure was zeroed above, so the copied path ends in a zero byte as long as it is
      // shorter than sun_path.
      std::memcpy(a.sun_path, path.constData(), size_t(path.size()));
      ::unlink(path.constData());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(1);
      ::chmod(path.constData(), 0777);
      // The group goes first, because after giving up root the process may no longer change it.
      // Both come after bind(), which may need root's access to the directory, and before
      // listen(), since Linux records the credentials shown to a connecting client at that call.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      if (::listen(fd, 4) != 0) _exit(3);
      (void)!::write(ready[1], "r", 1);
      // The child must never return into the test framework; it sleeps until the parent kills it.
      for (;;) ::pause();
    }
    char b;
    QCOMPARE(::read(ready[0], &b, 1), ssize_t(1));
    DiscordRPCClient c("123", "");
    // One expected warning for each of the two attempts below, _connect_pipe() and authorize(), as
    // each ignoreMessage() call covers a single message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("belongs to another user"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("belongs to another user"));
    // The result is kept and checked after the cleanup, because a failing check returns at once
    // and would leave the child running and the socket in place.
    const bool refused = !c._connect_pipe() && c.authorize().second == "Discord is not running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::unlink(path.constData());
    ::close(ready[0]);
    ::close(ready[1]);
    QVERIFY(refused);
  }

  void accessorAndForget() {
    auto st = open_settings();
    FakeDiscordIpc fake(discord_slot_path(0));
    QVERIFY(!_get_discord_client(st.get()));
    st->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    auto a = _get_discord_client(st.get());
    QVERIFY(a);
    // Building the client presents the stored token once; later lookups must not do so again.
    QCOMPARE(count_cmd(fake, "AUTHENTICATE"), 1);
    const int frames = int(fake.frames().size());
    QCOMPARE(_get_discord_client(st.get()), a);
    QCOMPARE(int(fake.frames().size()), frames);  // no IPC the second time
    // Without settings the accessor compares no credentials and gives whatever client is cached.
    QCOMPARE(_get_discord_client(), a);

    // A refused token gives none and keeps the previous client.
    _set_secret("discord_access_token", "bad-token");
    // The new client is tried first and takes the old one's place only if it authenticates.
    QVERIFY(!_get_discord_client(st.get()));
    QCOMPARE(_get_discord_client(), a);
    _set_secret("discord_access_token", "good-token");
    fake.set_valid_token("good-token");
    // The stored token again matches the one the cached client was built with, so that client is
    // reused.
    QCOMPARE(_get_discord_client(st.get()), a);

    fake.set_valid_token("next-token");
    _set_secret("discord_access_token", "next-token");
    auto b = _get_discord_client(st.get());
    QVERIFY(b && b != a);
    // The cache has moved on to b, but a is still held here, and replacing it must not close it
    // under its holder.
    QVERIFY(a->connected());  // a holder keeps its client

    _del_secret("discord_access_token");
    QVERIFY(!_get_discord_client(st.get()));
    QCOMPARE(_get_discord_client(), b);

    // a and b hold the only connections left: the refused token's client has let its go (the
    // fake's thread may hear of that close late), and closing drops b's.
    QVERIFY(wait_until([&] { return fake.open_connections() == 2; }, 3000));
    _close_discord_client();
    QVERIFY(!_get_discord_client());
    QVERIFY(!b->connected());
    // The one left belongs to a, which the cache no longer knows and so doesn't close.
    QVERIFY(wait_until([&] { return fake.open_connections() == 1; }, 3000));
    st->remove("discord_client_id");
  }

  // Quit closes the client while a thread is still building one against a Discord that never
  // answers its handshake (and so holds the client lock): quit does not wait for that thread
  // past its own time.
  void quitDoesNotWaitForAClientStillBeingBuilt() {
    auto st = open_settings();
    st->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    FakeDiscordIpc fake(discord_slot_path(0));
    fake.set_handshake_reply(Json(), true);  // silence
    std::thread builder([] { _get_discord_client_for(QStringLiteral("123")); });
    // One connection means the builder has reached the handshake and holds the lock.
    QVERIFY(wait_until([&] { return fake.connections() == 1; }, 5000));
    // Has to run before the close, whose wait for the lock is limited by the time this clock
    // leaves.
    ostrel::_start_quit_clock();
    QElapsedTimer t;
    t.start();
    _close_discord_client();
    const qint64 close_ms = t.elapsed();
    // The clock is ended and reset and the thread joined before the first check on the time, so a
    // failure there leaves neither quit mode on nor a joinable thread behind.
    ostrel::_quit_waits_over();
    ostrel::_reset_quit_clock_for_tests();
    builder.join();  // its handshake gives up by itself
    QVERIFY2(close_ms < test::deadline_below_ms(1500, 10000), qPrintable(QString::number(close_ms)));  // not the 10 s handshake
    // The first close may have given up on the lock, so it is repeated now that the builder is
    // gone.
    _close_discord_client();
    _del_secret("discord_access_token");
    st->remove("discord_client_id");
  }

  void brokenCachedClientIsRebuilt() {
    auto st = open_settings();
    st->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    // Declared outside the block so that the client outlives the fake it is connected to.
    std::shared_ptr<DiscordRPCClient> first;
    {
      FakeDiscordIpc fake(discord_slot_path(0));
      first = _get_discord_client(st.get());
      QVERIFY(first);
    }  // the Discord app quits
    // Until something is sent, the client has no occasion to notice that its peer is gone.
    first->set_mute(true);  // fails quietly and notices the broken stream
    QVERIFY(!first->connected());
    QVERIFY(!_get_discord_client(st.get()));  // nothing to rebuild against
    QCOMPARE(_get_discord_client(), first);   // kept for callers without settings
    FakeDiscordIpc again(discord_slot_path(0));
    auto second = _get_discord_client(st.get());
    // The credentials have not changed, so it is the broken connection alone that causes the
    // rebuild.
    QVERIFY(second && second != first);
    QCOMPARE(_get_discord_client(), second);
    _close_discord_client();
    _del_secret("discord_access_token");
    st->remove("discord_client_id");
  }

  // A Discord that answers each command with a stream of frames that are not its answer: the
  // wait reads a bounded number of them, then drops the peer like a broken one, so the
  // slider's next volume goes out at once on a new connection instead of after the wait.
  void floodingPeerIsDropped_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("speaking events") << "speaking";
    QTest::newRow("answers to other commands") << "foreign";
    QTest::newRow("large events") << "large";
  }
  void floodingPeerIsDropped() {
    QFETCH(QString, kind);
    FakeDiscordIpc fake(discord_slot_path(0));
    // 200 KiB for each event in the large case, so the flood is heavy in bytes even when the
    // number of frames is small.
    const std::string pad(kind == "large" ? 200 * 1024 : 0, 'x');
    fake.set_hook([&](FakeDiscordConn& conn, const QString& cmd, const Json&) {
      if (cmd != "SET_VOICE_SETTINGS") return false;
      // Never stops by itself; the loop ends when send() fails, which takes the client closing its
      // side. A client that kept reading would keep it going.
      for (int i = 0;; ++i) {
        Json f = {{"cmd", "DISPATCH"}, {"evt", "SPEAKING_START"}, {"data", {{"user_id", "9"}}}, {"nonce", nullptr}};
        if (kind == "foreign")
          f = {{"cmd", "SET_VOICE_SETTINGS"}, {"evt", nullptr}, {"data", Json::object()}, {"nonce", "n" + std::to_string(i)}};
        if (kind == "large") f = {{"cmd", "DISPATCH"}, {"evt", "VOICE_STATE_UPDATE"}, {"data", {{"pad", pad}}}, {"nonce", nullptr}};
        if (!conn.send(1, f)) return true;  // the client went away
      }
    });
    auto st = open_settings();
    st->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    _DiscordVoiceWorker w;
    // Looks for the exact input volume among all the frames received, so a volume from an earlier
    // round can't pass for the new one.
    auto sent = [&](int v) {
      for (const auto& f : fake.frames())
        if (f.value("cmd", "") == "SET_VOICE_SETTINGS" && f["args"].dump() == Json{{"input", {{"volume", v}}}}.dump())
          return true;
      return false;
    };
    // Each round floods and drops its connection, so the next volume can go out only if the
    // accessor builds a new client first.
    for (int v : {10, 20, 30, 40}) {
      // The slider's way: the client from the settings (made again when it was dropped), then
      // the newest volume to the worker.
      auto client = _get_discord_client(st.get());
      QVERIFY(client);
      QElapsedTimer t;
      t.start();
      w.submit(0, DiscordVolumeJob::self_input(v));
      QVERIFY2(wait_until([&] { return sent(v); }, 10000), qPrintable(QString::number(v)));
      QVERIFY2(wait_until([&] { return !client->connected(); }, 10000), "the flooding peer was not dropped");
      // Not only at the end of the answer's 5 s wait.
      QVERIFY2(t.elapsed() < test::deadline_below_ms(3000, 5000), qPrintable(QString::number(t.elapsed())));
    }
    // One connection for each of the four volumes: every drop led to exactly one rebuild.
    QCOMPARE(fake.connections(), 4);
    _close_discord_client();
    _del_secret("discord_access_token");
    st->remove("discord_client_id");
  }

  void voiceWorker() {
    FakeDiscordIpc fake(discord_slot_path(0));
    _DiscordVoiceWorker w;
    // With an idle limit of 50 ms the worker's threads end soon after their last job, so
    // live_threads() reaching 0 shows that the jobs are done.
    w.set_idle_timeout(0.05);
    w.submit(0, DiscordVolumeJob::self_input(40));  // no cached client: dropped
    QVERIFY(wait_until([&] { return w.live_threads() == 0; }, 3000));
    QCOMPARE(int(fake.frames().size()), 0);

    auto st = open_settings();
    st->setValue("discord_client_id", "123");
    _set_secret("discord_access_token", "good-token");
    QVERIFY(_get_discord_client(st.get()));
    // Forgets the handshake and AUTHENTICATE frames, so the counts below cover the worker's jobs
    // alone.
    fake.clear();
    w.submit(0, DiscordVolumeJob::for_slider("__discord_input__", 40));
    // One's own output stops at 100, so 140 is sent as 100.
    w.submit(1, DiscordVolumeJob::self_output(140));
    // A slider at 60 becomes volume 120, because a user's range of 0 to 200 is twice the slider's.
    w.submit(2, DiscordVolumeJob::for_slider("77", 60));
    // A kind the worker does not know sends nothing, which is why four jobs make three frames
    // below.
    w.submit(3, DiscordVolumeJob{"other", "", 1});
    QVERIFY(wait_until([&] { return w.live_threads() == 0; }, 5000));
    QCOMPARE(count_cmd(fake, "SET_VOICE_SETTINGS"), 2);
    // The jobs have different keys and nothing here fixes their order, so both settings are
    // accepted in either order.
    int seen = 0;
    for (const auto& f : fake.frames()) {
      if (f.value("cmd", "") != "SET_VOICE_SETTINGS") continue;
      const std::string a = f["args"].dump();
      seen += a == R"({"input":{"volume":40}})" || a == R"({"output":{"volume":100}})";
    }
    QCOMPARE(seen, 2);
    QCOMPARE(last_cmd(fake, "SET_USER_VOICE_SETTINGS")["args"].dump(), std::string(R"({"user_id":"77","volume":120})"));
    QCOMPARE(int(fake.frames().size()), 3);
    _close_discord_client();
    _del_secret("discord_access_token");
    st->remove("discord_client_id");
  }
};

OSTREL_QTEST_CORE_MAIN(TestDiscordRpcClient)
#include "test_discord_rpc_client.moc"

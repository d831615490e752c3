/*
 * Builds plugin packages on disk and signs them with an Ed25519 key made at run time. Digests,
 * canonical text and zip archives come from Python scripts run as separate processes, and a script
 * that fails shows up as an empty result. sign_package() joins the pieces: it writes the
 * publisher, has the script digest the folder, signs that digest's text and writes the signature
 * back.
 */
#include "support/plugin_package_kit.h"

#include "support/test_env.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDebug>
#include <QProcess>
#include <QTemporaryDir>

namespace ostrel::test {

void write_bytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

QString read_text_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Backslashes are doubled before quotes are escaped; in the other order the backslash added for a
// quote would be doubled too. `a'b` becomes `'a\'b'`. Line breaks are not escaped, so `s` must be
// a single line.
QString python_literal(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

QByteArray manifest_json(const QString& id, const QString& entry, const std::string& extra_members) {
  nlohmann::ordered_json m = {{"manifest", 1},
                              {"id", id.toStdString()},
                              {"name", (id + " plugin").toStdString()},
                              {"version", "1.0.0"},
                              {"entry", entry.toStdString()}};
  // Text that is not valid JSON makes the parser throw.
  const auto extra = nlohmann::ordered_json::parse(extra_members);
  // A member that exists keeps its place and takes the new value, and a new one goes to the end:
  // `{"version": "2.0.0"}` changes the version without moving it.
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return QByteArray::fromStdString(m.dump(2));
}

void write_package(const QString& dir, const QString& id, const QString& python_source,
                   const std::string& extra_members) {
  write_bytes(dir + "/plugin.json", manifest_json(id, QStringLiteral("main.py"), extra_members));
  write_bytes(dir + "/main.py", python_source.toUtf8());
}

namespace {
QString run_oracle(const QString& mode, const QString& dir) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {source_dir() + QStringLiteral("/tests/support/package_digest_oracle.py"), mode, dir});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
}  // namespace

QString oracle_digest(const QString& package_dir) { return run_oracle(QStringLiteral("digest"), package_dir); }
QString oracle_canon(const QString& package_dir) { return run_oracle(QStringLiteral("canon"), package_dir); }

TestSigningKey::TestSigningKey() { _key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }

TestSigningKey::~TestSigningKey() {
  if (_key) EVP_PKEY_free(_key);
}

QString TestSigningKey::public_base64() const {
  unsigned char raw[32];
  // Goes in as the room in the buffer and comes back as the number of bytes written; a raw Ed25519
  // public key has 32.
  size_t n = sizeof raw;
  if (!_key || EVP_PKEY_get_raw_public_key(_key, raw, &n) != 1) return QString();
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), static_cast<int>(n)).toBase64());
}

QString TestSigningKey::sign_base64(const QByteArray& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 does its own hashing, so the digest type stays null and the whole message is signed in
  // a single call with no update steps.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key) == 1 &&
                  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.constData()),
                                 static_cast<size_t>(message.size())) == 1;
  // Freeing a null context does nothing, so a failed allocation needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  return ok ? QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sig), static_cast<int>(n)).toBase64())
            : QString();
}

void write_publisher_keys(const QString& config_root, const TestSigningKey& key, const QString& key_id) {
  nlohmann::json j = {{key_id.toStdString(), key.public_base64().toStdString()}};
  write_bytes(config_root + "/publisher_keys.json", QByteArray::fromStdString(j.dump()));
}

bool sign_package(const QString& package_dir, const TestSigningKey& key, const QString& publisher) {
  const QString path = package_dir + "/plugin.json";
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  auto m = nlohmann::ordered_json::parse(f.readAll().toStdString());
  f.close();
  m["publisher"] = publisher.toStdString();
  // The script reads the folder, not `m`, so the publisher must be on disk before the digest is
  // taken.
  write_bytes(path, QByteArray::fromStdString(m.dump(2)));
  const QString digest = oracle_digest(package_dir);  // `sig` is not part of what is signed
  // Stops on both "" (the script failed) and "None" (4 characters). The publisher has already been
  // written by then, but no new signature.
  if (digest.size() != 64) return false;
  // What is signed is the 64 characters of the digest as text, not the bytes they stand for.
  m["sig"] = key.sign_base64(digest.toLatin1()).toStdString();
  write_bytes(path, QByteArray::fromStdString(m.dump(2)));
  return true;
}

QByteArray make_zip(const std::string& spec) {
  // The folder is deleted when this function returns, so the archive is read into memory first.
  QTemporaryDir dir;
  const QString out = dir.path() + QStringLiteral("/a.zip");
  QProcess p;
  // Debian's interpreter by its path, as the digest oracle: a `python3` found on PATH may be a
  // version manager's shim that costs seconds a run on a loaded machine.
  p.start(QStringLiteral("/usr/bin/python3"), {source_dir() + QStringLiteral("/tests/support/make_zip.py"), out});
  p.write(QByteArray::fromStdString(spec));
  // Marks the end of the spec; a script reading its input to the end would otherwise wait until
  // the timeout.
  p.closeWriteChannel();
  if (!p.waitForFinished(120000) || p.exitCode() != 0) {
    qWarning() << "zip maker failed:" << p.readAllStandardError();
    return {};
  }
  QFile f(out);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

}  // namespace ostrel::test

#pragma once
// Plugin packages for tests: files written by the test, digests from an independent Python
// reading of the digest (the system interpreter's json and hashlib), and a throwaway Ed25519
// publisher key made at run time (never committed) whose public half the program is told to
// trust through the publisher keys file beside its settings file.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::test {

void write_bytes(const QString& path, const QByteArray& bytes);  // creates folders
// What a file holds as text; empty when it cannot be read.
QString read_text_file(const QString& path);
// `s` as a Python string literal in single quotes.
QString python_literal(const QString& s);
// plugin.json text of a manifest with the usual fields plus `extra` members (JSON text of
// an object, merged over the defaults).
QByteArray manifest_json(const QString& id, const QString& entry = QStringLiteral("main.py"),
                         const std::string& extra_members = "{}");
// A package folder with a manifest and an entry file holding `python_source`.
void write_package(const QString& dir, const QString& id, const QString& python_source,
                   const std::string& extra_members = "{}");

// The digest as the Python oracle computes it ("None" when it has none), or "" when
// the oracle could not run.
QString oracle_digest(const QString& package_dir);
// The canonical manifest text as the oracle writes it.
QString oracle_canon(const QString& package_dir);

// Writes a zip with Python's zipfile. `spec` is a JSON list of members: {"name", "text"} for
// a file, {"name", "link": target} for a symbolic-link member, {"name", "zeros": n} for n zero
// bytes (deflated), {"name", "random": n} for n random bytes (stored), {"dir": name} for a
// folder member. Answers the archive's bytes (empty when the maker failed).
QByteArray make_zip(const std::string& spec);

class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;
  bool ok() const { return _key != nullptr; }
  QString public_base64() const;
  QString sign_base64(const QByteArray& message) const;

 private:
  EVP_PKEY* _key = nullptr;
};

// Makes `key` the publisher `key_id`'s key for a program whose configuration root (the folder
// of its settings file) is `config_root`: the keys file the user places there.
void write_publisher_keys(const QString& config_root, const TestSigningKey& key,
                          const QString& key_id = QStringLiteral("ostrel-official-1"));
// Sets `publisher` and a signature (over the oracle's digest) in the package's plugin.json.
bool sign_package(const QString& package_dir, const TestSigningKey& key,
                  const QString& publisher = QStringLiteral("ostrel-official-1"));

}  // namespace ostrel::test

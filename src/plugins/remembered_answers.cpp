/*
 * Filters the stored JSON object down to its allow and deny answers, entry by entry, and sets the
 * file aside when anything else had to be left out.
 */
#include "plugins/remembered_answers.h"

#include "core/file_config.h"

#include <QDebug>

namespace ostrel {

Json _read_remembered_answers(const QString& path) {
  Json answers = Json::object();
  const Json file = _read_json_file(path, Json::value_t::object);
  if (!file.is_object()) return answers;
  bool dropped = false;
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (!it.value().is_object()) {
      dropped = true;
      continue;
    }
    for (auto c = it.value().begin(); c != it.value().end(); ++c) {
      if (c.value() == "allow" || c.value() == "deny") {
        // Indexing creates the inner object with its first valid answer, so an identity whose
        // entries were all dropped gets no key.
        answers[it.key()][c.key()] = c.value();
      } else {
        dropped = true;
      }
    }
  }
  if (dropped) {
    qWarning().noquote() << QStringLiteral("%1 holds entries that are not answers; the others are kept").arg(path);
    _keep_config_file_aside(path, true);
  }
  return answers;
}

}  // namespace ostrel

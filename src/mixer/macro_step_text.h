#pragma once
// The one-line texts of the macro builder's step list, and the labels of the step
// vocabularies as the list and the editors show them.
#include "core/json_fwd.h"
#include "macros/macro_vocabulary.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace ostrel {

// "Ctrl + Shift + S": each key with its first letter in capitals and the rest in small letters.
QString _combo_text(const QStringList& keys);

// The word with its first letter in capitals ("left" -> "Left").
QString _capitalised(const QString& word);

// A figure with one decimal, whatever the locale ("1.5").
QString _one_decimal(double v);

// The label of `id` in a flat vocabulary, or the id itself.
QString _vocab_label(const std::vector<VocabEntry>& vocab, const QString& id);

// The action labels the step list shows for Discord, OBS and Spotify steps (the flat lists,
// plus the grouped actions the flat list lacks).
const std::vector<VocabEntry>& _discord_step_labels();
const std::vector<VocabEntry>& _obs_step_labels();
const std::vector<VocabEntry>& _spotify_step_labels();

// The step list's description of a step (without its position).
QString _describe_step(const Json& step);

// The command editor's note: the command starts one program with its arguments, without a
// shell, so what only a shell understands has to be handed to one.
QString _command_step_note();

}  // namespace ostrel

#pragma once
// Parts of the PocketSphinx recogniser that are checked on their own: where
// models are looked up, how hint words get pronunciations, and how the
// decoder's hypotheses become transcripts.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/recognizer.h"

namespace brevalo::sphinx {

struct ModelFiles {
  std::filesystem::path acoustic;       // folder with mdef, means, variances, ...
  std::filesystem::path languageModel;  // *.lm.bin, *.lm.dmp or *.lm
  std::filesystem::path dictionary;     // *.dict or *.dic
};

// The locale code as model folders are named: its BCP 47 form ("de_DE.UTF-8"
// -> "de-DE"); empty for a code that names no language or cannot name a
// folder.
std::string modelLocale(const std::string& code);
// The folders that may hold the model for a locale code, most preferred
// first; empty for a code that cannot name a folder.
std::vector<std::filesystem::path> modelFolders(const std::string& localeCode);
// The model files in one such folder, or nothing when it lacks a part.
std::optional<ModelFiles> modelFilesIn(const std::filesystem::path& folder);
// The installed model for a locale code, or nothing.
std::optional<ModelFiles> findModel(const std::string& localeCode);

// The espeak-ng language used to pronounce hint words of a locale.
std::string espeakLanguage(const std::string& localeCode);
// Phones of the model for a word in espeak-ng's ASCII notation, separated by
// spaces; empty when a sound has no counterpart in modelPhones.
std::string modelPhonesFromEspeak(const std::string& espeakPhonemes,
                                  const std::string& espeakLanguage,
                                  const std::set<std::string>& modelPhones);
// The phones used by a pronunciation dictionary file.
std::set<std::string> dictionaryPhones(const std::filesystem::path& dictionary);

// Lower-case form of a hint word as the dictionary spells it, punctuation
// trimmed; empty when nothing is left.
std::string dictionaryForm(const std::string& word);
// A hypothesis of the decoder as words for people: no silence or noise
// markers, no pronunciation variant numbers.
std::string cleanTranscript(const std::string& hypothesis);

// The dictionary pronunciation of a word in a recogniser made by
// makeRecognizer; nothing for an unknown word. Only while that recogniser is
// decoding nothing.
std::optional<std::string> pronunciation(Recognizer& recognizer, const std::string& word);
// Whether a recogniser made by makeRecognizer has decoded all the audio given
// to it: on a loaded machine it may be seconds behind.
bool decodedAll(Recognizer& recognizer);

}  // namespace brevalo::sphinx

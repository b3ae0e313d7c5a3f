// Where recognition models are found. A locale has a recogniser exactly when a model folder for it
// is installed. The locale code is first brought to its BCP 47 form L as the platform's locale
// objects make it ("de_DE.UTF-8" and "DE-de" become "de-DE"); these folders are tried in order:
//   $XDG_DATA_HOME/brevalo-sprache/models/L   (default ~/.local/share/...)
//   D/brevalo-sprache/models/L for each D of $XDG_DATA_DIRS
//                                              (default /usr/local/share:/usr/share)
// and for "en-US" finally the Debian package pocketsphinx-en-us
// (/usr/share/pocketsphinx/model/en-us), so a user's own model wins.
// A model folder holds:
//   acoustic/   the acoustic model: mdef, means, variances,
//               transition_matrices, sendump or mixture_weights, and
//               usually noisedict and feat.params. Without a folder of that
//               name, the first subfolder (by name) holding an mdef is used.
//   *.lm.bin, *.lm.dmp or *.lm   the language model (in this order of
//               preference; the first by name of a kind).
//   *.dict or *.dic              the pronunciation dictionary (first by name).
// Nothing is ever downloaded.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/sphinx_recognizer_internal.h"
#include "platform/unicode.h"

namespace fs = std::filesystem;

namespace brevalo::sphinx {

namespace {

constexpr const char* kDebianEnglishModel = "/usr/share/pocketsphinx/model/en-us";

bool usableLocaleCode(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  if (code == "." || code == "..") return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '@' || c == '.';
  });
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The model definition in PocketSphinx's binary form or as text (version
// line "0.3" after comments). The library ends the process on one it cannot
// parse, so anything else is refused here.
bool isModelDefinition(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return false;
  if (line.rfind("BMDF", 0) == 0) return true;
  do {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    return line == "0.3";
  } while (std::getline(in, line));
  return false;
}

bool isAcousticModel(const fs::path& dir) {
  return isFile(dir / "mdef") && isModelDefinition(dir / "mdef") && isFile(dir / "means") &&
         isFile(dir / "variances") && isFile(dir / "transition_matrices") &&
         (isFile(dir / "sendump") || isFile(dir / "mixture_weights"));
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

std::vector<fs::path> modelFolders(const std::string& localeCode) {
  std::vector<fs::path> folders;
  if (!usableLocaleCode(localeCode)) return folders;
  const fs::path tail = fs::path("brevalo-sprache") / "models" / localeCode;

  // Relative entries are invalid in these variables and are ignored.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome && fs::path(dataHome).is_absolute()) {
    folders.push_back(fs::path(dataHome) / tail);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(fs::path(home) / ".local" / "share" / tail);
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty() && fs::path(dir).is_absolute()) folders.push_back(fs::path(dir) / tail);
  return folders;
}

std::optional<ModelFiles> modelFilesIn(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  const auto entries = sortedEntries(folder);

  ModelFiles files;
  if (isAcousticModel(folder / "acoustic")) {
    files.acoustic = folder / "acoustic";
  } else {
    for (const auto& entry : entries)
      if (fs::is_directory(entry, ec) && isAcousticModel(entry)) {
        files.acoustic = entry;
        break;
      }
  }
  for (const char* kind : {".lm.bin", ".lm.dmp", ".lm"}) {
    for (const auto& entry : entries)
      if (endsWith(lowerAscii(entry.filename().string()), kind) && isFile(entry)) {
        files.languageModel = entry;
        break;
      }
    if (!files.languageModel.empty()) break;
  }
  for (const auto& entry : entries) {
    const std::string name = lowerAscii(entry.filename().string());
    if ((endsWith(name, ".dict") || endsWith(name, ".dic")) && isFile(entry)) {
      files.dictionary = entry;
      break;
    }
  }
  if (files.acoustic.empty() || files.languageModel.empty() || files.dictionary.empty())
    return std::nullopt;
  return files;
}

std::optional<ModelFiles> findModel(const std::string& localeCode) {
  for (const auto& folder : modelFolders(localeCode))
    if (auto files = modelFilesIn(folder)) return files;
  if (localeCode == "en-US") {
    const fs::path debian(kDebianEnglishModel);
    ModelFiles files{debian / "en-us", debian / "en-us.lm.bin", debian / "cmudict-en-us.dict"};
    if (isAcousticModel(files.acoustic) && isFile(files.languageModel) && isFile(files.dictionary))
      return files;
  }
  return std::nullopt;
}

std::string espeakLanguage(const std::string& localeCode) {
  const std::string code = lowerAscii(localeCode);
  const auto cut = code.find_first_of("-_");
  const std::string language = code.substr(0, cut);
  const std::string region = cut == std::string::npos ? "" : code.substr(cut + 1, 2);
  if (language == "en") return region == "us" || region.empty() ? "en-us" : "en";
  return language;
}

std::string modelLocale(const std::string& code) {
  return usableLocaleCode(code) ? localeTag(code) : std::string();
}

}  // namespace brevalo::sphinx

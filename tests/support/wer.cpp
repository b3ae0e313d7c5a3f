/*
 * Scores a transcript against a reference text, and obtains such a transcript by running a
 * recogniser as a child process and collecting what it prints.
 */
#include "support/wer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace brevalo::test {

std::vector<std::string> lowerWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    std::transform(w.begin(), w.end(), w.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    words.push_back(w);
  }
  return words;
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = lowerWords(reference);
  const auto hyp = lowerWords(hypothesis);
  // An empty reference has no length to divide by: any extra word then counts as a full error.
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  // Keeps one row of the edit-distance table: after pass i, row[j] is the distance between the
  // first i reference words and the first j heard ones. "a b c" against "a x c" ends at 1, a rate
  // of 1/3.
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      diagonal = above;
    }
  }
  return double(row[hyp.size()]) / double(ref.size());
}

std::string transcribeEnglish(const std::string& wavPath) {
  const std::string command =
      "pocketsphinx_continuous -infile '" + wavPath + "' -logfn /dev/null 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string text;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
  pclose(pipe);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace brevalo::test

#pragma once
// Word error rate for recognition checks: word-level edit distance over the
// reference length, compared in lower case.

#include <string>
#include <vector>

namespace brevalo::test {

std::vector<std::string> lowerWords(const std::string& text);
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

// English transcript of a 16 kHz mono 16-bit WAV by the pocketsphinx_continuous
// tool (its own default model); empty when the tool fails.
std::string transcribeEnglish(const std::string& wavPath);

}  // namespace brevalo::test

/*
 * Builds a temporary data home whose model folder for the given locale links to the installed
 * English model, and deletes it on destruction.
 */
#include "support/stand_in_model.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brevalo::test {

StandInModel::StandInModel(const std::string& locale) {
  char pattern[] = "/tmp/brevalo-model-XXXXXX";
  // mkdtemp writes the folder's name over the X's, hence a writable array.
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory");
  root_ = pattern;
  dataHome_ = root_ + "/data";
  const fs::path folder = fs::path(dataHome_) / "brevalo-sprache" / "models" / locale;
  fs::create_directories(folder);
  const fs::path english = "/usr/share/pocketsphinx/model/en-us";
  fs::create_directory_symlink(english / "en-us", folder / "acoustic");
  fs::create_symlink(english / "en-us.lm.bin", folder / "stand-in.lm.bin");
  fs::create_symlink(english / "cmudict-en-us.dict", folder / "stand-in.dict");
}

StandInModel::~StandInModel() {
  std::error_code ignored;
  // Removes the links without following them, so the installed model stays; the error code keeps a
  // failed removal from throwing here.
  fs::remove_all(root_, ignored);
}

}  // namespace brevalo::test

#pragma once
// No German recognition model is packaged for Debian. Where a test needs the
// listener in its default German setting (the speech test always runs with
// "de-DE"), the English model stands in for it, linked into the folder a
// user's German model would go, in a temporary data home.

#include <string>

namespace brevalo::test {

class StandInModel {
 public:
  explicit StandInModel(const std::string& locale = "de-DE");
  ~StandInModel();
  StandInModel(const StandInModel&) = delete;
  StandInModel& operator=(const StandInModel&) = delete;
  // The value for XDG_DATA_HOME.
  const std::string& dataHome() const { return dataHome_; }

 private:
  std::string root_;
  std::string dataHome_;
};

}  // namespace brevalo::test

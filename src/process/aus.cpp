#include "process/aus.h"

#include <cmath>
#include <cstdio>

#include "process/exit.h"

namespace brevalo {

namespace {

EventSink& sink() {
  static EventSink current;
  return current;
}

bool allFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value)
      if (!allFinite(element)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> eventLine(const Ereignis& ereignis) {
  if (!allFinite(ereignis)) return std::nullopt;
  try {
    return ereignis.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void aus(const Ereignis& ereignis) {
  auto line = eventLine(ereignis);
  if (!line) return;
  if (sink()) {
    sink()(*line);
    return;
  }
  line->push_back('\n');
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fflush(stdout);
  // The parent is gone (closed pipe): nobody is left to serve, so end quietly
  // instead of working on for nobody.
  if (std::ferror(stdout)) exitProcess(0);
}

void setEventSink(EventSink newSink) { sink() = std::move(newSink); }

}  // namespace brevalo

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

namespace {

// False when standard output is gone.
bool schreiben(const Ereignis& ereignis) {
  auto line = eventLine(ereignis);
  if (!line) return true;
  if (sink()) {
    sink()(*line);
    return true;
  }
  line->push_back('\n');
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fflush(stdout);
  return !std::ferror(stdout);
}

}  // namespace

void aus(const Ereignis& ereignis) {
  // The parent is gone (closed pipe): nobody is left to serve, so end quietly
  // instead of working on for nobody.
  if (!schreiben(ereignis)) exitProcess(0);
}

void ausUndEnde(const Ereignis& ereignis, int status) {
  schreiben(ereignis);
  exitProcess(status);
}

void setEventSink(EventSink newSink) { sink() = std::move(newSink); }

}  // namespace brevalo

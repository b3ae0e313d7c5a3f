#pragma once
// The event stream: one compact JSON object per line on standard output.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace brevalo {

using Ereignis = nlohmann::json;

// Writes one event as one line and flushes it. An event that cannot be
// serialised (a number that is not finite, text that is not UTF-8) is dropped
// without a trace. Main thread only.
void aus(const Ereignis& ereignis);

// A fatal error: writes its event and ends the process with its status,
// which a parent that has gone away must not turn into 0.
[[noreturn]] void ausUndEnde(const Ereignis& ereignis, int status);

// The line without its line feed, or nothing when the event is dropped.
std::optional<std::string> eventLine(const Ereignis& ereignis);

// Where event lines go; standard output unless a test redirects them.
using EventSink = std::function<void(const std::string& line)>;
void setEventSink(EventSink sink);

}  // namespace brevalo

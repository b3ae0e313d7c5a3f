#pragma once

namespace brevalo {

// Thinking mode: reads one request to the end of standard input and answers
// that it cannot be served here. Never returns.
[[noreturn]] void denkenUndEnde();

}  // namespace brevalo

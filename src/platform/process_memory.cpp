/*
 * Caps glibc's malloc arenas at one, process-wide.
 */
#include "platform/process_memory.h"

#include <malloc.h>

namespace brevalo {

// Arenas already made stay in use: call before threads start.
void shareOneHeap() { mallopt(M_ARENA_MAX, 1); }

}  // namespace brevalo

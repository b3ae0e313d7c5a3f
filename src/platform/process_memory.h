#pragma once

namespace brevalo {

// One heap for all threads. The recogniser builds its search on one thread
// and rebuilds it on another; with a heap per thread the memory of the first
// build is never reused and stays resident next to the second.
void shareOneHeap();

}  // namespace brevalo

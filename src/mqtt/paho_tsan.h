#pragma once
// ThreadSanitizer and the Paho C++ library: see paho_tsan.cpp.

namespace tarnvale::mqtt {

// Referenced by the client so that the suppressions are linked into every
// program that uses it. Does nothing.
void linkPahoTsanSuppressions();

}  // namespace tarnvale::mqtt

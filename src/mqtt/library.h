#pragma once
// libmosquitto's process-wide set-up, done once before the first handle.

namespace tarnvale::mqtt {

// Safe from any thread; every call after the first does nothing.
void initMosquittoLibrary();

}  // namespace tarnvale::mqtt

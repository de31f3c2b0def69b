/*
 * Runs mosquitto_lib_init() through a function-local static, whose initialiser the language runs
 * once, even under concurrent calls.
 */
#include "mqtt/library.h"

#include <mosquitto.h>

namespace tarnvale::mqtt {

void initMosquittoLibrary() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

}  // namespace tarnvale::mqtt

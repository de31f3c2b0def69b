#pragma once
// Eclipse Paho MQTT C++. Its headers reach this module through a link that
// puts them ahead of the project's include root (see CMakeLists.txt), so the
// compiler no longer treats them as system headers: the warnings they raise
// under this project's flags are silenced here, for them only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated"
#include <mqtt/async_client.h>
#pragma GCC diagnostic pop

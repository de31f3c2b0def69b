// Echo responder on Eclipse Paho C++ (the library the service used before):
// the same echo as echo_mosquitto, through the consumer queue, with the
// in-flight window of 20 the broker allows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated"
#include <mqtt/async_client.h>
#pragma GCC diagnostic pop

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}
}  // namespace

int main() {
  mqtt::async_client client("tcp://127.0.0.1:1883", "echo-paho");
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_user_name(env("TARNVALE_TEST_MQTT_USER"));
  opts.set_password(env("TARNVALE_TEST_MQTT_PASS"));
  opts.set_max_inflight(20);
  client.start_consuming();
  try {
    client.connect(opts)->wait();
    client.subscribe("+/+/+/notify/boot", 2)->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_paho: %s\n", e.what());
    return 1;
  }
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  while (true) {
    auto m = client.consume_message();
    if (!m) continue;
    client.publish(mqtt::make_message(m->get_topic() + "/reply", m->get_payload(), 2, false));
  }
}

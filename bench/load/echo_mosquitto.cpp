// Echo responder on libmosquitto: every QoS 2 message on "+/+/+/notify/boot"
// comes back at QoS 2 on "<topic>/reply", as the service's replies would.
// One network thread, TCP_NODELAY, the broker's window of 20.
#include <mosquitto.h>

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
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("echo-mosquitto", true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, 20);
  mosquitto_username_pw_set(client, env("TARNVALE_TEST_MQTT_USER"), env("TARNVALE_TEST_MQTT_PASS"));
  mosquitto_message_callback_set(client, [](mosquitto* c, void*, const mosquitto_message* m) {
    const std::string topic = std::string(m->topic) + "/reply";
    mosquitto_publish(c, nullptr, topic.c_str(), m->payloadlen, m->payload, 2, false);
  });
  mosquitto_connect_callback_set(client, [](mosquitto* c, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(c, nullptr, "+/+/+/notify/boot", 2);
  });
  if (mosquitto_connect(client, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "echo_mosquitto: cannot connect\n");
    return 1;
  }
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  mosquitto_loop_forever(client, 1000, 1);
  return 0;
}

// The floor the service is measured against: one thread, libmosquitto and
// prepared statements straight through Connector/C, answering each boot with
// the service's three statements (read apply_from, read the boot row, write
// it) and a reply of the same shape.
//   bare_responder            (database account from TARNVALE_TEST_DB_*,
//                              broker account from TARNVALE_TEST_MQTT_*)
#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/bare_client.h"

namespace {

using tarnvale::bench::BareClient;
using tarnvale::bench::BareStatement;

// Members are built in declaration order, so the connection exists before the statements are
// prepared on it, and they are closed before it is.
struct Responder {
  BareClient db;
  BareStatement applyFrom{db.handle(), "SELECT dev_id, apply_from FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1"};
  BareStatement bootRow{db.handle(), "SELECT * FROM boot_msgs WHERE dev_id = ? ORDER BY dev_id LIMIT 1"};
  BareStatement updateBoot{db.handle(), "UPDATE boot_msgs SET uuid = ?, updated_at = NOW(3) WHERE dev_id = ?"};
  BareStatement insertBoot{db.handle(), "INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES (?, ?, NOW(3))"};

  // "<area>/devid/<id>/notify/boot" -> 2 (cloud), 0 (local), 2 (unknown).
  int admit(const std::string& devId, const std::string& uuidHex) {
    // A failed read and a device without a row both answer 2. The row is looked at only after a
    // successful run, since a failed one can leave the previous row in place.
    if (!applyFrom.run({devId}) || applyFrom.row().empty()) return 2;
    // Column 1 is apply_from. NULL becomes an empty text and so ends as code 0, like every value
    // other than "cloud".
    const auto from = applyFrom.row()[1].value_or("");
    if (!bootRow.run({devId})) return 4;
    // The parameter order follows each statement's placeholders: device then UUID for the insert,
    // UUID then device for the update.
    const bool ok = bootRow.row().empty() ? insertBoot.run({devId, uuidHex}) : updateBoot.run({uuidHex, devId});
    if (!ok) return 4;
    return from == "cloud" ? 1 : 0;
  }
};

// Set before the network loop starts and read by onMessage, which that loop calls on the main
// thread. Boots are therefore answered one at a time, and the database calls hold up the loop.
Responder* gResponder = nullptr;

void onMessage(mosquitto* client, void*, const mosquitto_message* m) {
  const std::string topic = m->topic;
  const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  // area/devid/<id>/notify/boot
  const auto first = topic.find('/');
  const auto second = topic.find('/', first + 1);
  const auto third = topic.find('/', second + 1);
  if (third == std::string::npos) return;
  // For "local/devid/D1/notify/boot" the slashes are at 5, 11 and 14, so this takes 2 characters
  // from position 12: "D1".
  const std::string devId = topic.substr(second + 1, third - second - 1);
  const auto at = payload.find("\"uuid\":\"");
  // The key with its quotes and colon is 8 characters and a hyphenated UUID 36, so a payload cut
  // short is dropped without a reply.
  if (at == std::string_view::npos || payload.size() < at + 8 + 36) return;
  const std::string uuid(payload.substr(at + 8, 36));
  std::string hex;
  // The database gets the 32 digits without hyphens, while the reply repeats the UUID as received.
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  const int code = gResponder->admit(devId, hex);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string reply =
      fmt::format(R"({{"uuid":"{}","timestamp":{},"role":"tarnvale","cmd":"dev_boot","data":{{"code":{}}}}})", uuid,
                  now, code);
  const std::string replyTopic = topic + "/reply";
  mosquitto_publish(client, nullptr, replyTopic.c_str(), static_cast<int>(reply.size()), reply.data(), 2, false);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main() {
  Responder responder;
  if (!responder.db.ok()) {
    std::fprintf(stderr, "bare_responder: cannot open the database\n");
    return 1;
  }
  gResponder = &responder;
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("bare-responder", true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, 20);
  mosquitto_username_pw_set(client, env("TARNVALE_TEST_MQTT_USER"), env("TARNVALE_TEST_MQTT_PASS"));
  mosquitto_message_callback_set(client, onMessage);
  mosquitto_connect_callback_set(client, [](mosquitto* c, void*, int rc) {
    // Subscribing here also covers reconnects, because a clean session forgets its subscriptions.
    // The filter has five levels, so the six-level "/reply" topics do not come back to this
    // client.
    if (rc == 0) mosquitto_subscribe(c, nullptr, "+/+/+/notify/boot", 2);
  });
  if (mosquitto_connect(client, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bare_responder: cannot connect to the broker\n");
    return 1;
  }
  // _Exit may be called from a signal handler. It ends the process at once, without running
  // destructors.
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  mosquitto_loop_forever(client, 1000, 1);
  return 0;
}

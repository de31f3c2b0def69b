#pragma once
// The broker client task and the process-wide MQTT client.
#include <string>
#include <vector>

#include "common/run_context.h"
#include "message.h"  // sibling: Paho has a header of the same name

namespace tarnvale::mqtt {

// The seven (filter, QoS, handler) entries, in subscription order. Set once
// by start-up before Run starts.
void setSubscriptions(std::vector<Subscription> table);

// Builds the client from config() and the subscription table, and sets the
// topic templates to "+". No connection is made. Called once, by Run (a
// client that exists is kept); false (after an error line) when the client
// library refuses the settings.
bool initMQTT();

// Body of the broker client task: every 3 seconds, connects when not
// connected, until `ctx` is cancelled; counts itself off `wg` last. Never
// disconnects.
void Run(RunContext& ctx, WaitGroup& wg);

// No before the first successful connection (and after a failed attempt of
// the loop), yes from then on, also while the client reconnects by itself.
bool isConnected();

// Publishes already encoded bytes without waiting: refuses a topic carrying
// a wildcard, then logs "<topic> <bytes>". Buffered while the client
// reconnects. Safe from any thread.
void publishEncoded(const std::string& topic, int qos, bool retained, const std::string& bytes);

// Destroys the process-wide client (disconnecting it) so that a test can
// start another scenario. Only once Run has returned and no pub is running.
void resetForTests();

}  // namespace tarnvale::mqtt

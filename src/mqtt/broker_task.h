#pragma once
// The broker client task and the process-wide MQTT client.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

// The seven (filter, QoS, handler) entries, in subscription order. Set once
// by start-up before the client is made.
void setSubscriptions(std::vector<Subscription> table);

// Builds the client from config() and the subscription table, and sets the
// topic templates to "+". No connection is made. A client that exists is
// kept. Fails when the client library refuses the settings.
MaybeError initMQTT();

// Body of the broker client task: every 3 seconds, connects when not
// connected, until `ctx` is cancelled; counts itself off `wg` last. Once a
// connection has stood, the client reconnects by itself. Never disconnects.
void Run(RunContext& ctx, WaitGroup& wg);

// No before the first successful connection (and after a failed attempt of
// the loop), yes from then on, also while the client reconnects by itself.
bool isConnected();

// Publishes already encoded bytes without waiting: refuses a topic carrying
// a wildcard, then logs "<topic> <bytes>". Kept while the client
// reconnects. Safe from any thread.
void publishEncoded(const std::string& topic, int qos, bool retained, const std::string& bytes);

// Waits until the broker has completed every publication handed over so
// far, or the deadline; true when none is left (also without a client).
bool waitForPublications(std::chrono::steady_clock::time_point deadline);

// The connection's socket (diagnostics, tests); -1 when there is none.
int brokerSocket();

// Destroys the process-wide client (disconnecting it) and its delivery
// worker so that a test can start another scenario. Only once Run has
// returned and no pub is running.
void resetForTests();

}  // namespace tarnvale::mqtt

#pragma once
// What each component is built from: the configuration record and the
// built-in settings. Only start-up reads the configuration; the components
// get these values.
#include <chrono>
#include <cstddef>

#include "config/config.h"
#include "db/settings.h"
#include "handlers/push_scheduler.h"
#include "mail/sender.h"
#include "mqtt/client_settings.h"
#include "mqtt/intake_budget.h"

namespace tarnvale::app {

mqtt::ClientSettings brokerSettings(const config::Config& cfg);
db::Settings databaseSettings(const config::Config& cfg);
// What the delivery lanes hold at most ("intakeLimit", "intakeBytes").
mqtt::IntakeBounds intakeBounds(const config::Config& cfg);
mail::SenderSettings mailSettings(const config::Config& cfg);
// The alert windows' quiet period ("alerts"/"quietSeconds"; 0: off).
std::chrono::seconds alertQuietPeriod(const config::Config& cfg);
// How many boots waiting together in a lane are recorded in one
// transaction: enough that a backlog costs one commit per batch, few enough
// that one batch's statements stay small.
std::size_t bootBatchLimit();
// The pacing of policy file pushes: three sends a second apart, 20 s at most;
// and how many run at once at most ("maxPushes").
handlers::PushSettings pushSettings(const config::Config& cfg);

}  // namespace tarnvale::app

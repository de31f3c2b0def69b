#include "app/service.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "app/health.h"
#include "app/settings.h"
#include "config/builtin.h"
#include "db/database.h"
#include "handlers/subscriptions.h"
#include "logging/logger.h"
#include "metrics/exporter.h"
#include "mqtt/broker_client.h"
#include "mqtt/default_handler.h"
#include "protocol/timestamp.h"
#include "store/schema.h"

namespace tarnvale::app {
namespace {

// The stop's bounds, from the stop signal on. Received messages are handled
// until the drain limit; then what is still queued is dropped and database
// calls under way are cut off, and the handlers get the straggler limit to
// leave (a worker still inside one is left behind). What finished then gets
// the flush limit, counted from the drain limit or from the end of the
// handlers if later, to reach the broker, let the rollout leases go and
// mail the queued alerts. Last, DISCONNECT gets a second to go out.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kStragglerLimit = std::chrono::seconds(1);
constexpr auto kFlushLimit = std::chrono::seconds(2);
// How long the broker may take to confirm the unsubscriptions, and how long
// no message may arrive before the intake counts as quiet.
constexpr auto kUnsubscribeLimit = std::chrono::seconds(2);
constexpr auto kQuietIntake = std::chrono::milliseconds(200);

// Cuts database calls off when a deadline of the stop passes while some of
// them may still be under way; disarmed when it goes.
class CutOffAtDeadline {
 public:
  CutOffAtDeadline(Clock& clock, Clock::time_point deadline, std::function<void()> cut)
      : thread_([&clock, deadline, cut = std::move(cut)](const std::stop_token& stop) {
          if (clock.sleepUntil(deadline, stop)) cut();
        }) {}

 private:
  std::jthread thread_;
};

// A handler's calls are bounded (database time-outs, no mail in handlers):
// one that runs longer than this is stuck.
constexpr auto kStuckLimit = std::chrono::seconds(90);

// Enough connections for every lane, a push task and a spare.
std::size_t poolSizeFor(std::uint32_t workers) { return std::max<std::size_t>(db::kPoolSize, workers + 2); }

// History is recorded only when the file asks for it.
store::HistoryRecording historyRecording(const config::Config& cfg) {
  store::HistoryRecording h;
  h.enabled = cfg.History.KeepDays > 0;
  return h;
}

// A rollout's lease outlives a missed renewal or two; an instance that died
// hands its rollouts over after this long.
rollout::DriverSettings rolloutSettings() {
  rollout::DriverSettings r;
  r.owner = rollout::instanceOwner();
  r.tick = std::chrono::milliseconds(500);
  r.leaseSeconds = 10;
  return r;
}

}  // namespace

Service::Service(const config::Config& cfg, Clock& clock)
    : clock_(clock), pool_(clock, poolSizeFor(cfg.Workers)), store_(pool_, historyRecording(cfg), clock) {}

Result<std::unique_ptr<Service>> Service::build(const config::Config& cfg, Clock& clock) {
  std::unique_ptr<Service> s(new Service(cfg, clock));
  db::Settings database = databaseSettings(cfg);
  database.diagnostics.metrics = &s->metrics_;
  database.diagnostics.clock = &clock;
  database.cutOff = s->databaseCutOff_;
  if (auto err = db::Open(s->pool_, database)) return {nullptr, err};
  if (auto err = store::checkSchema(s->pool_)) return {nullptr, err};
  if (cfg.History.KeepDays > 0) {
    if (auto err = store::checkHistorySchema(s->pool_)) return {nullptr, err};
    store::PruneSettings prune;
    prune.keepDays = cfg.History.KeepDays;
    s->historyPruner_ = std::make_unique<store::HistoryPruner>(database, std::move(prune), s->clock_);
  }
  auto rolloutTables = store::findTables(s->pool_, store::Feature::Rollouts);
  if (rolloutTables.error) return {nullptr, rolloutTables.error};
  // Rollouts are optional: a database made for the two tables alone, or an
  // account granted only those, runs everything else.
  const bool driveRollouts = rolloutTables.value.state == store::FeatureTables::State::Usable;
  if (rolloutTables.value.state == store::FeatureTables::State::Missing) {
    TV_INFO("rollouts: the database has no table rollouts; no rollout is driven");
  } else if (rolloutTables.value.state == store::FeatureTables::State::NotGranted) {
    TV_WARN("rollouts: no rollout is driven: {}", rolloutTables.value.advice);
  } else if (rolloutTables.value.state == store::FeatureTables::State::Outdated) {
    // An upgrade that adds a column serves the devices before the schema is brought up to date.
    TV_WARN("rollouts: no rollout is driven: {}; tarnvalectl schema install adds it", rolloutTables.value.advice);
  }
  s->alerts_ = std::make_unique<mail::AlertQueue>(std::make_unique<mail::SmtpSender>(mailSettings(cfg), clock),
                                                  s->metrics_, s->clock_, alertQuietPeriod(cfg));
  s->pushLocks_ = std::make_unique<store::DatabasePushLocks>(database);

  // Messages reach the lanes only once the client connects, after the lanes
  // exist; the handlers publish through the client made here.
  Service* self = s.get();
  auto sink = [self](mqtt::Message message) { self->intake(std::move(message)); };
  auto broker =
      mqtt::initMQTT(brokerSettings(cfg), handlers::subscriptionFilters(), std::move(sink), s->clock_, s->metrics_);
  if (broker.error) return {nullptr, broker.error};
  s->broker_ = std::move(broker.value);
  s->pushes_ = std::make_unique<handlers::PushScheduler>(s->clock_, pushSettings(cfg));

  s->context_ = std::make_unique<handlers::Context>(handlers::Context{s->store_, *s->broker_, *s->alerts_, *s->pushes_,
                                                                      *s->pushLocks_, s->clock_, s->metrics_,
                                                                      config::validModemRevisions});
  if (driveRollouts) {
    // A rollout's writes are recorded in the history as its own.
    store::HistoryRecording history = historyRecording(cfg);
    history.source = "rollout";
    db::Settings rolloutDatabase = database;
    rolloutDatabase.cutOff = s->rolloutCutOff_;
    s->rolloutPool_.configure(std::move(rolloutDatabase));
    s->rolloutDocuments_ = std::make_unique<store::DeviceStore>(s->rolloutPool_, history, clock);
    s->rolloutStore_ = std::make_unique<rollout::DatabaseRolloutStore>(s->rolloutPool_, std::move(history), clock);
    rollout::BrokerLink link{[self] { return self->broker_->connectedNow(); },
                             [self] { return self->broker_->connections(); }};
    s->rollouts_ = std::make_unique<rollout::RolloutDriver>(*s->rolloutStore_, *s->rolloutDocuments_, *s->context_,
                                                            std::move(link), s->clock_, s->metrics_, rolloutSettings());
  }
  s->lanes_ =
      std::make_unique<mqtt::Lanes>(cfg.Workers, handlers::subscriptionTable(*s->context_), mqtt::defaultMessageHandler,
                                    s->metrics_, clock, intakeBounds(cfg), bootBatchLimit());
  // The lanes hold at most the intake limit and the intake bytes: beyond
  // either the broker keeps the rest until they have drained below it.
  s->broker_->setIntakeGate([self](std::size_t heldByLibrary) { return self->lanes_->full(heldByLibrary); });
  if (cfg.Metrics.Enabled) {
    // The endpoint knows no broker and no database: the service hands it
    // the health check.
    metrics::EndpointOptions options{std::string(config::kVersion), [self] {
                                       return checkHealth(self->metrics_.snapshot().brokerConnected, self->pool_);
                                     }};
    auto exporter =
        metrics::Exporter::start(s->metrics_, s->clock_, cfg.Metrics.Address, cfg.Metrics.Port, std::move(options));
    if (exporter.error) return {nullptr, exporter.error};
    s->exporter_ = std::move(exporter.value);
  }
  return {std::move(s), std::nullopt};
}

void Service::start() {
  // Retention runs beside the lanes, on its own thread and connection.
  if (historyPruner_) historyPruner_->start();
  alerts_->start();
  pushes_->startTimer();
  if (rollouts_) rollouts_->start();
  broker_->start();
  status_.start([this] {
    // Alive: the network thread turns, and no handler has been stuck at one
    // message for longer than any bounded call takes.
    const auto now = clock_.now();
    return now - broker_->lastTurn() < kStuckLimit && lanes_->longestRun() < kStuckLimit;
  });
}

void Service::intake(mqtt::Message message) {
  std::lock_guard lock(intakeMu_);
  if (intakeOpen_) {
    lanes_->deliver(std::move(message));
  } else {
    ++lateMessages_;
  }
}

StopReport Service::stop() {
  if (stopped_) return stopReport_;
  stopped_ = true;
  status_.stop();
  // No rollout push starts from here on.
  if (rollouts_) rollouts_->requestStop();
  const auto deadline = clock_.now() + kDrainLimit;
  // A network thread held up inside the library is not waited for: the
  // drain goes on, and the disconnect ends it.
  broker_->stopConnecting(deadline);
  Clock::time_point flushDeadline;
  {
    // Whatever still waits on the database at the deadline (a handler, a
    // push letting its lock go, the pruner) fails then, whatever the
    // database does.
    // What is still queued then is dropped first, so that it does not meet
    // the cut-off one message after another.
    const CutOffAtDeadline cutOff(clock_, deadline, [this] {
      lanes_->dropQueued();
      cutOffDatabase();
    });
    // Messages the broker had already sent keep arriving until it has taken
    // the subscriptions back; every one that arrives was acknowledged to it
    // and is handled before the lanes close.
    broker_->stopIntake(std::min(deadline, clock_.now() + kUnsubscribeLimit));
    awaitQuietIntake(deadline);
    // A kept session keeps its subscriptions, and messages may still come:
    // from here on they are not taken, so that no handler publishes once the
    // client is gone.
    {
      std::lock_guard lock(intakeMu_);
      intakeOpen_ = false;
    }
    lanes_->drain(deadline);
    stopReport_.workersAbandoned = lanes_->stopWorkers(deadline + kStragglerLimit);
    // From here on what finished goes out, also when a worker was left
    // inside its handler: then nothing that handler can reach is torn down.
    flushDeadline = std::max(deadline, clock_.now()) + kFlushLimit;
    letRolloutsGo(flushDeadline);
    if (stopReport_.workersAbandoned == 0) pushes_.reset();  // stops the pushes under way: no more publications
    if (historyPruner_) historyPruner_->stop();
    // Its health check may be waiting on the database too; gone before the
    // connection goes: no health answer during the disconnect.
    exporter_.reset();
  }
  broker_->waitForPublications(flushDeadline);
  alerts_->drain(flushDeadline);
  broker_->disconnect();
  stopReport_.publicationsUnconfirmed = broker_->unfinishedPublications();
  stopReport_.mailsNotSent = alerts_->notSent();
  std::lock_guard lock(intakeMu_);
  stopReport_.messagesNotHandled = lanes_->notHandled() + lateMessages_;
  return stopReport_;
}

// The driver's leases go to another instance at once. A call of the driver
// still under way at `deadline`, and the release itself, are cut off then.
void Service::letRolloutsGo(Clock::time_point deadline) {
  if (!rollouts_) return;
  const CutOffAtDeadline cutOff(clock_, deadline, [this] { rolloutPool_.cutOff(); });
  rollouts_->stop();
}

void Service::cutOffDatabase() {
  pool_.cutOff();
  TV_WARN("stop: database calls still under way after {} s were cut off",
          std::chrono::duration_cast<std::chrono::seconds>(kDrainLimit).count());
}

void Service::awaitQuietIntake(Clock::time_point deadline) const {
  while (true) {
    const auto now = clock_.now();
    if (now >= deadline) return;
    if (now - broker_->lastMessageAt() >= kQuietIntake && lanes_->depth() == 0) return;
    clock_.sleepUntil(std::min(deadline, now + kQuietIntake / 4), {});
  }
}

RuntimeTargets Service::runtimeTargets() { return {alerts_.get()}; }

Service::~Service() {
  if (lanes_) stop();
}

}  // namespace tarnvale::app

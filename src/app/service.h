#pragma once
// The running service: every component, built from explicit settings and
// wired here, and every thread, owned here. Start-up builds it; shutdown
// stops it in order and lets it go.
#include <chrono>
#include <memory>
#include <mutex>

#include "app/reload.h"
#include "app/service_status.h"
#include "app/stop_report.h"
#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"
#include "db/pool.h"
#include "handlers/context.h"
#include "handlers/push_scheduler.h"
#include "mail/alert_queue.h"
#include "metrics/exporter.h"
#include "metrics/metrics.h"
#include "mqtt/broker_client.h"
#include "mqtt/lanes.h"
#include "rollout/rollout_driver.h"
#include "rollout/rollout_store.h"
#include "store/device_store.h"
#include "store/history_pruner.h"
#include "store/push_locks.h"

namespace tarnvale::app {

class Service {
 public:
  // Opens the database, makes the mail worker, the push scheduler, the
  // broker client and the delivery lanes. No connection to the broker is
  // made yet. Fails when the database cannot be opened or the client
  // library refuses its settings.
  static Result<std::unique_ptr<Service>> build(const config::Config& cfg, Clock& clock);

  // Starts connecting to the broker, the push timer and the status reports.
  void start();

  // Ends the attempts to connect (a client that connected keeps its
  // connection), takes no more messages, hands out those already received
  // until the drain limit, then cuts off the database calls still under way
  // and gives the handlers a moment to leave. Then, whether or not every
  // handler left, what finished still goes out within a bound of its own:
  // replies and other publications reach the broker, the rollout leases are
  // let go, the queued alerts are mailed; the client disconnects. Says what
  // was lost. With a worker still inside a handler (workersAbandoned) the
  // process must end without tearing anything down.
  StopReport stop();

  // What a reload changes in the running service (see reload.h).
  RuntimeTargets runtimeTargets();

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  Service(const config::Config& cfg, Clock& clock);
  void awaitQuietIntake(Clock::time_point deadline) const;
  void letRolloutsGo(Clock::time_point deadline);
  void cutOffDatabase();
  // The broker client's sink: hands a message to its lane until the stop
  // closes the intake.
  void intake(mqtt::Message message);

  Clock& clock_;
  metrics::Metrics metrics_;
  // Shared by every database connection of the service: the stop cuts them
  // off through it.
  std::shared_ptr<db::CutOff> databaseCutOff_ = std::make_shared<db::CutOff>();
  db::Pool pool_;
  store::DeviceStore store_;
  // The rollout driver's connection has a cut-off of its own: letting its
  // leases go comes after the drain limit.
  std::shared_ptr<db::CutOff> rolloutCutOff_ = std::make_shared<db::CutOff>();
  std::unique_ptr<store::HistoryPruner> historyPruner_;  // with history on
  std::unique_ptr<mail::AlertQueue> alerts_;
  std::unique_ptr<store::DatabasePushLocks> pushLocks_;  // outlives the pushes holding its locks
  std::unique_ptr<mqtt::BrokerClient> broker_;
  // Where the rollouts' tables exist. The driver outlives the pushes it
  // started: they tell it how they ended.
  // A connection of their own: a database that stops answering holds the
  // driver, never a connection the lanes need.
  db::Pool rolloutPool_{clock_, 1};
  std::unique_ptr<store::DeviceStore> rolloutDocuments_;
  std::unique_ptr<rollout::DatabaseRolloutStore> rolloutStore_;
  std::unique_ptr<rollout::RolloutDriver> rollouts_;
  std::unique_ptr<handlers::PushScheduler> pushes_;  // publishes through broker_
  std::unique_ptr<handlers::Context> context_;
  std::unique_ptr<mqtt::Lanes> lanes_;
  // Off unless configured; its health check reads the pool: it goes first.
  std::unique_ptr<metrics::Exporter> exporter_;
  ServiceStatus status_{clock_, metrics_};
  bool stopped_ = false;
  StopReport stopReport_;
  std::mutex intakeMu_;
  bool intakeOpen_ = true;        // guarded by intakeMu_
  std::size_t lateMessages_ = 0;  // taken after the intake closed; guarded by intakeMu_
};

}  // namespace tarnvale::app

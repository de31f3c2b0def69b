-- tarnvale database schema (MySQL 8 and MariaDB 10.11).
--
-- Run it once against the service's database (the built-in name is `test`):
--   mysql -u root test < deploy/schema.sql
-- The service creates, alters and migrates nothing: both tables (and, with
-- history on, `config_history`) must exist before it starts. The rollout
-- tables are optional, and looked for only at start-up: restart the service
-- after creating them (or `tarnvalectl schema install`). Rows of
-- `devices` are created by operators and other tools; the service only
-- writes the document and digest columns.
--
-- `dev_id` is the lookup key of every statement the service runs, so both
-- tables index it. The indexes are plain, not unique: they change no rule
-- about which rows may exist. Device ids match only as exact bytes: every
-- statement of the service and of tarnvalectl pairs the indexed comparison
-- `dev_id = ?`, which follows the column's collation (case-insensitive,
-- trailing spaces ignored by default), with a binary one,
-- `CAST(dev_id AS BINARY) = CAST(? AS BINARY)`, so that `a7`, `A7 ` and
-- `Á7` are devices other than `A7`, as they are to the broker.
--
-- `boot_msgs` deliberately has no primary key. On a server started with
-- sql_require_primary_key=ON, create it in a session with that variable off.

CREATE TABLE IF NOT EXISTS devices (
  id            BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  s_name        VARCHAR(255) NULL DEFAULT NULL,
  dev_id        VARCHAR(255) NULL DEFAULT NULL,
  model         VARCHAR(255) NULL DEFAULT NULL,
  area          VARCHAR(255) NULL DEFAULT NULL,
  s_role        VARCHAR(64)  NULL DEFAULT NULL,
  location      VARCHAR(255) NULL DEFAULT NULL,
  apply_from    VARCHAR(32)  NULL DEFAULT NULL, -- "cloud" or "local"
  updated_at    DATETIME(3)  NULL DEFAULT NULL, -- never written by the service
  kel           JSON NULL,                      -- kel.json
  kelmdm        JSON NULL,                      -- kelmdm.json
  kelnet        JSON NULL,                      -- kelnet.json
  keldev        JSON NULL,                      -- keldev.json
  fib           JSON NULL,                      -- fib.json (forwarding table)
  nat           JSON NULL,                      -- nat.json (address translation)
  firewall      JSON NULL,                      -- firewall.json
  kel_md5       VARCHAR(64) NULL DEFAULT NULL,  -- digests: 32 lowercase hex digits
  kelmdm_md5    VARCHAR(64) NULL DEFAULT NULL,
  kelnet_md5    VARCHAR(64) NULL DEFAULT NULL,
  keldev_md5    VARCHAR(64) NULL DEFAULT NULL,
  fib_md5       VARCHAR(64) NULL DEFAULT NULL,
  nat_md5       VARCHAR(64) NULL DEFAULT NULL,
  firewall_md5  VARCHAR(64) NULL DEFAULT NULL,
  notes         TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_devices_dev_id (dev_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS boot_msgs (
  dev_id      VARCHAR(255) NULL DEFAULT NULL,
  uuid        VARCHAR(64)  NULL DEFAULT NULL,   -- 32 lowercase hex digits
  updated_at  DATETIME(3)  NULL DEFAULT NULL,   -- set on every insert and update
  KEY idx_boot_msgs_dev_id (dev_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Configuration history, used only with "history": {"keepDays": N} (N > 0);
-- with history off the service neither needs nor touches it. One row per
-- document whose digest a configuration write changed, written in that
-- write's own transaction. `document` is the new text exactly as `devices`
-- returned it (its MD5 is `digest_after`), NULL when the document was
-- cleared; `digest_before` is NULL when the row had no digest yet.
-- `source` says who wrote it: "report" (a device's configuration report),
-- "ctl" (tarnvalectl device add or set with --doc) or "rollout" (a staged
-- rollout storing its new file, or putting the old one back for a failed
-- device). `changed_at` is the host's local time, like every DATETIME here. Rows
-- older than keepDays are deleted by the service in small batches.
CREATE TABLE IF NOT EXISTS config_history (
  id             BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  dev_id         VARCHAR(255) NOT NULL,
  doc_name       VARCHAR(32)  NOT NULL,         -- "fib.json", ...
  digest_before  VARCHAR(64)  NULL DEFAULT NULL,
  digest_after   VARCHAR(64)  NOT NULL,
  document       LONGTEXT     NULL,
  source         VARCHAR(64)  NOT NULL,         -- "report", "ctl" or "rollout" (above)
  changed_at     DATETIME(3)  NOT NULL,
  PRIMARY KEY (id),
  KEY idx_config_history_device (dev_id, changed_at),  -- one device, newest first
  KEY idx_config_history_changed_at (changed_at)       -- retention
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---- rollouts ----
-- Staged rollouts of a policy file (`tarnvalectl rollout ...`). A service
-- whose database lacks them drives no rollout. One row per rollout; its
-- devices in `rollout_devices`, in the order of their batches. The service
-- instance driving a rollout holds its lease (`lease_owner` until
-- `lease_expires`, the server's UTC time) and renews it while it lives;
-- another takes the rollout over once the lease has expired. Every write
-- of the driving instance checks the lease in its own transaction.
CREATE TABLE IF NOT EXISTS rollouts (
  id              BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name            VARCHAR(255) NOT NULL,
  doc_name        VARCHAR(32)  NOT NULL,         -- "fib.json", "nat.json" or "firewall.json"
  document        LONGTEXT     NOT NULL,         -- the new text
  digest          VARCHAR(64)  NOT NULL,         -- its MD5
  batch_size      INT UNSIGNED NOT NULL,
  max_failures    INT UNSIGNED NOT NULL DEFAULT 0,  -- percent of a batch
  restore_failed  TINYINT      NOT NULL DEFAULT 0,
  state           VARCHAR(16)  NOT NULL,         -- running, paused, stopped, aborted, done
  current_batch   INT UNSIGNED NOT NULL DEFAULT 0,
  lease_owner     VARCHAR(128) NULL DEFAULT NULL,
  lease_expires   DATETIME(3)  NULL DEFAULT NULL,
  created_at      DATETIME(3)  NOT NULL,
  updated_at      DATETIME(3)  NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_rollouts_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- `previous_document` and `previous_digest`: what the device stored before
-- the rollout wrote the new document (kept once, when `previous_saved` is
-- set), put back for a failed device with --restore-failed, and only while
-- the device's digest is still `written_digest`, the one the rollout's
-- write gave it. `note`: why a device failed, or what restore did.
-- `tarnvalectl schema install` adds the columns a table made by an earlier
-- version lacks.
CREATE TABLE IF NOT EXISTS rollout_devices (
  rollout_id         BIGINT UNSIGNED NOT NULL,
  position           INT UNSIGNED NOT NULL,      -- 0-based, the order of the batches
  batch              INT UNSIGNED NOT NULL,
  dev_id             VARCHAR(255) NOT NULL,
  state              VARCHAR(16)  NOT NULL,      -- pending, pushing, acknowledged, failed
  previous_document  LONGTEXT     NULL,
  previous_digest    VARCHAR(64)  NULL DEFAULT NULL,
  previous_saved     TINYINT      NOT NULL DEFAULT 0,
  written_digest     VARCHAR(64)  NULL DEFAULT NULL,
  note               VARCHAR(255) NULL DEFAULT NULL,
  PRIMARY KEY (rollout_id, position),
  KEY idx_rollout_devices_batch (rollout_id, batch)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

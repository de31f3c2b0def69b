-- A few devices for the demo and for trying the service by hand.
-- Load into a database that already holds deploy/schema.sql, e.g.
--   mysql -u root test < deploy/sample-devices.sql
-- Digests are left NULL: the service fills them when a device reports its
-- configuration.

INSERT INTO devices
  (s_name, dev_id, model, area, s_role, location, apply_from, updated_at,
   kel, kelmdm, kelnet, keldev, fib, nat, firewall, notes)
VALUES
  ('edge-a7', 'A7', 'KX-210', 'local', 'device', 'rack 1, shelf 2', 'cloud',
   '2024-01-15 09:30:00.000',
   '{}', '{}', '{"interfaces":[]}', '{"hostname":"edge-a7"}',
   '{"routes":[]}', '{"rules":[]}', '{"rules":[]}',
   'managed from the cloud'),
  ('edge-b3', 'B3', 'KX-210', 'local', 'device', 'rack 1, shelf 3', 'local',
   '2024-01-15 09:31:00.000',
   '{}', '{}', '{}', '{"hostname":"edge-b3"}',
   '{"routes":[]}', NULL, NULL,
   'managed on site'),
  ('agg-g2', 'G2', 'AS-900', 'east', 'aggserv', 'east hall', 'cloud',
   '2024-01-15 09:32:00.000',
   '{}', NULL, '{"interfaces":[]}', '{}',
   '{"routes":[]}', '{"rules":[]}', '{"rules":[]}',
   'aggregation server');

-- Schema of the stand-in database: the performance views that the agent reads, as plain
-- tables with the columns its statements use, and seed rows that every test can rely on.
-- Numbers are NUMERIC (exact, and divisions keep their fraction as on the monitored
-- server); texts are VARCHAR. Tests change copies of these tables of their own
-- (own_rows.sql) between collection passes; the tables here keep their seed rows.
--
-- Seeds (ids that tests refer to):
--   sessions 1 to 3 with current statements 11, 21, 31; statement 41 has no session;
--   transactions 1001 (holds two locks) and 1002 (waits for 1001), 1003 (remote, from the
--   replication REP_SITE_B, no first update), 1004 (ended: status 6, never listed);
--   tablespaces 0 and 1 (memory), 2 (disk system), 3 (undo), 4 (disk user);
--   replication REP_SITE_B running.

-- The clock of the monitored server: its local time in UTC+9, to the second. The
-- database-time statement subtracts nine hours again, so it yields the Unix time.
CREATE VIEW dual AS
  SELECT (now() AT TIME ZONE 'UTC' + interval '9 hours')::timestamp(0) AS sysdate;

CREATE TABLE v$version (
  product_version varchar(128)
);
INSERT INTO v$version VALUES ('7.1.0.1');

CREATE TABLE v$instance (
  working_time_sec numeric
);
INSERT INTO v$instance VALUES (864000);

CREATE TABLE v$sysstat (
  name varchar(128),
  value numeric
);
INSERT INTO v$sysstat VALUES
  ('logon current', 3),
  ('logon cumulative', 1250),
  ('data page read', 1200),
  ('data page write', 800),
  ('data page gets', 48000),
  ('undo page read', 40),
  ('undo page write', 30),
  ('undo page gets', 900),
  ('undo page create', 12),
  ('session terminated', 2),
  ('session commit', 5400),
  ('session rollback', 17),
  ('execute failure count', 4),
  ('prepare failure count', 1),
  ('rebuild count', 6),
  ('write redo log count', 7300),
  ('write redo log bytes', 1099511627776),
  ('byte received via inet', 52428800),
  ('byte sent via inet', 104857600),
  ('byte received via unix domain', 4096),
  ('byte sent via unix domain', 8192),
  ('semop count for receiving via ipc ', 10),
  ('semop count for sending via ipc ', 20),
  ('memory table cursor full scan count', 300),
  ('memory table cursor index scan count', 4500),
  ('disk table cursor full scan count', 25),
  ('disk table cursor index scan count', 650),
  ('query timeout', 0),
  ('idle timeout', 1),
  ('fetch timeout', 0),
  ('utrans timeout', 0),
  ('lock acquired count', 9100),
  ('lock released count', 9050);

CREATE TABLE v$session (
  id numeric,
  comm_name varchar(64),
  client_pid numeric,
  db_username varchar(64),
  idle_start_time numeric,
  session_state varchar(16),
  current_stmt_id numeric,
  task_state varchar(16),
  active_flag numeric
);
INSERT INTO v$session VALUES
  (1, 'order-service', 4321, 'APPUSER', 0, 'SERVICE', 11, 'EXECUTING', 1),
  (2, 'batch-loader', 4294967301, 'APPUSER', 1700000100, 'SERVICE', 21, 'WAITING', 1),
  (3, 'isql', 6010, 'SYS', 1700000200, 'SERVICE', 31, 'READY', 0);

CREATE TABLE v$statement (
  id numeric,
  session_id numeric,
  tx_id numeric,
  query varchar(32000)
);
INSERT INTO v$statement VALUES
  (11, 1, 1001, 'UPDATE orders SET qty = qty + 1 WHERE order_id = 7'),
  (21, 2, 1002, 'UPDATE orders SET qty = 0 WHERE order_id = 7'),
  (31, 3, 0, 'SELECT * FROM v$session'),
  (41, 9, 0, 'SELECT COUNT(*) FROM orders');

CREATE TABLE v$transaction (
  id numeric,
  first_update_time numeric,
  first_undo_next_lsn_fileno numeric,
  log_type numeric,
  status numeric
);
INSERT INTO v$transaction VALUES
  (1001, trunc(extract(epoch FROM now())) - 120, 12, 0, 0),
  (1002, trunc(extract(epoch FROM now())) - 30, -1, 0, 0),
  (1003, 0, -1, 1, 0),
  (1004, trunc(extract(epoch FROM now())) - 600, 11, 0, 6);

CREATE TABLE v$lock (
  trans_id numeric,
  table_oid numeric
);
INSERT INTO v$lock VALUES (1001, 3001), (1001, 3002), (1002, 3001), (1003, 3005), (1004, 3006);

CREATE TABLE v$lock_wait (
  trans_id numeric,
  wait_for_trans_id numeric
);
INSERT INTO v$lock_wait VALUES (1002, 1001);

CREATE TABLE v$repreceiver (
  rep_name varchar(40)
);
INSERT INTO v$repreceiver VALUES ('REP_SITE_B');

CREATE TABLE v$repreceiver_transtbl (
  rep_name varchar(40),
  local_tid numeric,
  remote_tid numeric
);
INSERT INTO v$repreceiver_transtbl VALUES ('REP_SITE_B', 1003, 88001);

CREATE TABLE v$memstat (
  name varchar(128),
  alloc_size numeric,
  alloc_count numeric,
  max_total_size numeric
);
INSERT INTO v$memstat VALUES
  ('Query_Execute', 104857600, 1200, 209715200),
  ('Storage_Memory_Manager', 314572800, 50, 524288000),
  ('Transaction_Table', 8388608, 10, 16777216);

-- Sizes and counts of disk tablespaces are in pages, as in v$datafiles.
CREATE TABLE v$tablespaces (
  id numeric,
  name varchar(64),
  state numeric,
  datafile_count numeric,
  total_page_count numeric,
  extent_page_count numeric,
  allocated_page_count numeric,
  page_size numeric,
  next_file_id numeric,
  type numeric
);
INSERT INTO v$tablespaces VALUES
  (0, 'SYS_TBS_MEM_DIC', 2, 0, 128, 1, 128, 32768, 0, 0),
  (1, 'SYS_TBS_MEM_DATA', 2, 0, 2048, 1, 2048, 32768, 0, 1),
  (2, 'SYS_TBS_DISK_DATA', 2, 1, 12800, 64, 9600, 8192, 1, 3),
  (3, 'SYS_TBS_DISK_UNDO', 2, 1, 6400, 64, 1280, 8192, 1, 7),
  (4, 'USER_DATA', 2, 2, 25600, 64, 19200, 8192, 2, 4);

CREATE TABLE v$datafiles (
  spaceid numeric,
  name varchar(512),
  nextsize numeric,
  maxsize numeric,
  initsize numeric,
  currsize numeric,
  autoextend numeric,
  iocount numeric,
  state numeric
);
INSERT INTO v$datafiles VALUES
  (2, '/data/velmar/system001.dbf', 1280, 0, 12800, 12800, 0, 1500, 2),
  (3, '/data/velmar/undo001.dbf', 1280, 25600, 6400, 6400, 1, 300, 2),
  (4, '/data/velmar/user001.dbf', 1280, 25600, 12800, 12800, 1, 9000, 2),
  (4, '/data/velmar/user002.dbf', 1280, 0, 12800, 12800, 0, 100, 2);

-- Segments of the undo tablespace, counted in extents.
CREATE TABLE v$udsegs (
  space_id numeric,
  total_extent_count numeric,
  page_count_in_extent numeric
);
INSERT INTO v$udsegs VALUES (3, 10, 64), (3, 5, 64);

CREATE TABLE v$tssegs (
  space_id numeric,
  total_extent_count numeric,
  page_count_in_extent numeric
);
INSERT INTO v$tssegs VALUES (3, 4, 64);

-- One row: the statements cross-join it.
CREATE TABLE v$database (
  db_name varchar(40),
  mem_max_db_size numeric
);
INSERT INTO v$database VALUES ('VELMAR', 4294967296);

-- Sizes in bytes; maxsize 140737488322560 means no limit of the tablespace's own.
CREATE TABLE v$mem_tablespaces (
  space_id numeric,
  autoextend_mode numeric,
  autoextend_nextsize numeric,
  autoextend_maxsize numeric,
  maxsize numeric,
  current_size numeric,
  dbfile_size numeric,
  alloc_page_count numeric,
  free_page_count numeric,
  restore_type numeric,
  high_limit_page numeric,
  page_count_per_file numeric,
  page_count_in_disk numeric,
  space_status numeric
);
INSERT INTO v$mem_tablespaces VALUES
  (0, 1, 4194304, 140737488322560, 140737488322560, 4194304, 4194304, 128, 16, 0, 0, 3200, 128, 2),
  (1, 1, 4194304, 2147483648, 2147483648, 67108864, 67108864, 2048, 512, 0, 65536, 3200, 2048, 2);

CREATE TABLE v$mem_tablespace_status_desc (
  status numeric,
  status_desc varchar(128)
);
INSERT INTO v$mem_tablespace_status_desc VALUES
  (1, 'OFFLINE'), (2, 'ONLINE'), (4, 'BACKUP'), (128, 'DROPPED'), (1024, 'DISCARDED');

-- Memory of each memory table, in bytes.
CREATE TABLE v$memtbl_info (
  tablespace_id numeric,
  table_oid numeric,
  fixed_alloc_mem numeric,
  fixed_used_mem numeric,
  var_alloc_mem numeric,
  var_used_mem numeric
);
INSERT INTO v$memtbl_info VALUES
  (0, 3001, 1048576, 524288, 262144, 131072),
  (0, 3002, 2097152, 1048576, 0, 0),
  (1, 3005, 8388608, 8000000, 4194304, 1000000);

CREATE TABLE v$property (
  name varchar(256),
  min varchar(256),
  max varchar(256),
  value1 varchar(256),
  value2 varchar(256),
  value3 varchar(256)
);
INSERT INTO v$property VALUES
  ('PORT_NO', '1024', '65535', '20300', NULL, NULL),
  ('MAX_CLIENT', '1', '65535', '1000', NULL, NULL),
  ('MEM_MAX_DB_SIZE', '2097152', '18446744073709551615', '4294967296', NULL, NULL),
  ('ADMIN_MODE', '0', '1', '0', NULL, NULL),
  ('LOGFILE_DIR', NULL, NULL, '/data/velmar/logs', '/data/velmar/logs2', NULL);

CREATE TABLE v$repsender (
  rep_name varchar(40),
  status numeric,
  sender_ip varchar(64),
  sender_port numeric,
  peer_ip varchar(64),
  peer_port numeric
);
INSERT INTO v$repsender VALUES ('REP_SITE_B', 1, '192.168.10.1', 35001, '192.168.10.2', 35000);

CREATE TABLE v$repgap (
  rep_name varchar(40),
  rep_gap numeric
);
INSERT INTO v$repgap VALUES ('REP_SITE_B', 42);

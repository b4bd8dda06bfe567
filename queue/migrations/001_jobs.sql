-- Jobs, their input lines with each line's result once known, and the
-- per-result totals kept beside them in the same transactions (a progress
-- request never scans a job's rows).
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  created BIGINT NOT NULL,
  finished BIGINT NOT NULL DEFAULT 0,
  total BIGINT NOT NULL,
  done BIGINT NOT NULL DEFAULT 0,
  csv BOOLEAN NOT NULL,
  options TEXT NOT NULL,
  -- every line was handed to the broker (in durable, persistent messages)
  published BOOLEAN NOT NULL DEFAULT false
);
CREATE TABLE lines (
  job TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  seq BIGINT NOT NULL,
  line_no INTEGER NOT NULL,
  input TEXT NOT NULL,
  done BOOLEAN NOT NULL DEFAULT false,
  address TEXT,
  state INTEGER,
  result INTEGER,
  result_text TEXT,
  comment TEXT,
  reason TEXT,
  log TEXT,
  catch_all BOOLEAN,
  reply_code INTEGER,
  enhanced_code TEXT,
  exchanger TEXT,
  PRIMARY KEY (job, seq)
);
CREATE INDEX lines_pending ON lines (job, seq) WHERE NOT done;
CREATE TABLE counts (
  job TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  result TEXT NOT NULL,
  reason TEXT NOT NULL,
  n BIGINT NOT NULL,
  PRIMARY KEY (job, result, reason)
);
CREATE INDEX jobs_unfinished ON jobs (created) WHERE state IN ('queued', 'running');

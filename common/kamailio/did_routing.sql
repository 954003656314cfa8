-- What Kamailio serves DID numbers from, derived from the dialplan table
-- (which stays the truth, exactly as `did import` writes it). Each
-- statement ends with ";" at the end of a line; zarn-lxc creates them
-- where it sets up or checks the schema, the test and demo set-ups load
-- this file as it is.
--
-- A rule of dialplan 1 with match operator 2 (shell-style wildcards) and a
-- tenant is an exact number when its pattern has none of * ? [, and a
-- prefix when it is digits followed by one *. Among rules with the same
-- pattern the first imported (lowest id) wins. Every other row, true
-- globs, other dialplan ids, operators' regular expressions, rules without
-- a tenant, stays with the dialplan module, tried in the order of its
-- priority and then of its id.

CREATE OR REPLACE VIEW zarn_did_exact AS SELECT number, tenant FROM (SELECT match_exp AS number, attrs AS tenant, ROW_NUMBER() OVER (PARTITION BY match_exp ORDER BY id) AS nth FROM dialplan WHERE dpid = 1 AND match_op = 2 AND attrs <> '' AND match_exp NOT REGEXP '[*?[]') AS ranked WHERE nth = 1;

CREATE OR REPLACE VIEW zarn_did_prefix AS SELECT prefix, tenant FROM (SELECT LEFT(match_exp, CHAR_LENGTH(match_exp) - 1) AS prefix, attrs AS tenant, ROW_NUMBER() OVER (PARTITION BY match_exp ORDER BY id) AS nth FROM dialplan WHERE dpid = 1 AND match_op = 2 AND attrs <> '' AND match_exp REGEXP '^[0-9]+[*]$') AS ranked WHERE nth = 1;

CREATE OR REPLACE VIEW zarn_did_glob AS SELECT id, dpid, nth AS pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs FROM (SELECT id, dpid, match_op, match_exp, match_len, subst_exp, repl_exp, attrs, ROW_NUMBER() OVER (PARTITION BY dpid ORDER BY pr, id) AS nth FROM dialplan WHERE NOT (dpid = 1 AND match_op = 2 AND attrs <> '' AND (match_exp NOT REGEXP '[*?[]' OR match_exp REGEXP '^[0-9]+[*]$'))) AS ranked;

-- The rule counts by tenant that list and check read, from this index
-- instead of from every row.
CREATE INDEX IF NOT EXISTS zarn_dialplan_tenant ON dialplan (dpid, attrs);

INSERT INTO version (table_name, table_version) VALUES ('zarn_did_glob', 2) ON DUPLICATE KEY UPDATE table_version = 2;

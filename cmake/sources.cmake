# The sources of the shared library and of the command layer, listed once
# for the tool's build and for the fuzz targets' (fuzz/CMakeLists.txt), as
# paths relative to the top of the tree.
set(ZARN_COMMON_SOURCES
  # Generic pieces that know nothing of tenants (rank 0).
  common/util/cli.cpp
  common/util/csv.cpp
  common/util/file.cpp
  common/util/hosts.cpp
  common/util/lock_file.cpp
  common/util/mysql.cpp
  common/util/process.cpp
  common/util/sha256.cpp
  common/util/table.cpp
  common/util/text.cpp
  common/util/ustar.cpp
  # The host: the seam, paths, rules, settings, the database, locks, run state (1).
  common/host/convert.cpp
  common/host/db.cpp
  common/host/host.cpp
  common/host/host_paths.cpp
  common/host/rules.cpp
  common/host/run_state.cpp
  common/host/settings.cpp
  common/host/system.cpp
  common/host/tenant_lock.cpp
  # Running host programs (2).
  common/common.cpp
  # LXD's client, its listing and the cluster (3).
  common/lxd/client.cpp
  common/lxd/cluster.cpp
  common/lxd/instance.cpp
  common/lxd/listing.cpp
  common/lxd/lxd_output.cpp
  common/lxd/tenant_nic.cpp
  # Kamailio beside the records: reloads, shared rows, the DID structures, what it has loaded (3).
  common/kamailio/did_routing.cpp
  common/kamailio/did_rows.cpp
  common/kamailio/kamailio_reload.cpp
  common/kamailio/loaded.cpp
  common/kamailio/tenant_table.cpp
  # A tenant's site, PBX settings and Kamailio records (4).
  common/apache.cpp
  common/kamalioFunc.cpp
  common/pbx.cpp
  # Several fronts (5).
  common/fronts/fronts.cpp
  # The container operations (6).
  common/container.cpp
  # Every tenant at once: read, compare, show, repair, rename, move (7).
  common/tenant/drift.cpp
  common/tenant/findings.cpp
  common/tenant/inventory.cpp
  common/tenant/move.cpp
  common/tenant/repair.cpp
  common/tenant/tenant_rename.cpp
  # Backups of whole tenants (8).
  common/backup/backup.cpp
  common/backup/backup_leftovers.cpp
  common/backup/imported_config.cpp
  common/backup/tenant_backup.cpp)

set(ZARN_CMD_SOURCES
  cmd/zarn-lxc/args.cpp
  cmd/zarn-lxc/backup.cpp
  cmd/zarn-lxc/check.cpp
  cmd/zarn-lxc/config.cpp
  cmd/zarn-lxc/delete.cpp
  cmd/zarn-lxc/did.cpp
  cmd/zarn-lxc/fronts.cpp
  cmd/zarn-lxc/httpcfg.cpp
  cmd/zarn-lxc/init.cpp
  cmd/zarn-lxc/kamailio.cpp
  cmd/zarn-lxc/launch.cpp
  cmd/zarn-lxc/list.cpp
  cmd/zarn-lxc/move.cpp
  cmd/zarn-lxc/pbxcfg.cpp
  cmd/zarn-lxc/rename.cpp
  cmd/zarn-lxc/res.cpp
  cmd/zarn-lxc/resources.cpp
  cmd/zarn-lxc/root.cpp
  cmd/zarn-lxc/start.cpp
  cmd/zarn-lxc/stop.cpp)

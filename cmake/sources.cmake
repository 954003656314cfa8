# The sources of the shared library and of the command layer, listed once
# for the tool's build and for the fuzz targets' (fuzz/CMakeLists.txt), as
# paths relative to the top of the tree.
set(ZARN_COMMON_SOURCES
  # Generic pieces that know nothing of tenants.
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
  # The seam, host utilities and pure parsers.
  common/host/system.cpp
  common/common.cpp
  common/host/convert.cpp
  common/host/db.cpp
  common/kamailio/did_routing.cpp
  common/tenant/drift.cpp
  common/host/host.cpp
  common/host/host_paths.cpp
  common/backup/imported_config.cpp
  common/tenant/inventory.cpp
  common/lxd/listing.cpp
  common/lxd/lxd_output.cpp
  common/host/rules.cpp
  common/host/run_state.cpp
  common/host/settings.cpp
  # The subsystems.
  common/apache.cpp
  common/backup/backup.cpp
  common/backup/backup_leftovers.cpp
  common/lxd/cluster.cpp
  common/lxd/instance.cpp
  common/container.cpp
  common/fronts/fronts.cpp
  common/kamailio/kamailio_reload.cpp
  common/kamailio/loaded.cpp
  common/kamalioFunc.cpp
  common/pbx.cpp
  common/host/tenant_lock.cpp
  common/lxd/tenant_nic.cpp
  common/kamailio/did_rows.cpp
  common/kamailio/tenant_table.cpp
  common/tenant/tenant_rename.cpp
  # Comparing them all, showing and repairing what differs; moving tenants.
  common/tenant/findings.cpp
  common/tenant/repair.cpp
  common/tenant/move.cpp
  # Backups of whole tenants.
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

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
  common/util/text.cpp
  common/util/ustar.cpp
  # The seam, host utilities and pure parsers.
  common/system.cpp
  common/common.cpp
  common/convert.cpp
  common/db.cpp
  common/did_routing.cpp
  common/drift.cpp
  common/front_changes.cpp
  common/host.cpp
  common/host_paths.cpp
  common/imported_config.cpp
  common/inventory.cpp
  common/lxd_output.cpp
  common/rules.cpp
  common/settings.cpp
  # The subsystems.
  common/apache.cpp
  common/backup.cpp
  common/backup_leftovers.cpp
  common/cluster.cpp
  common/container.cpp
  common/fronts.cpp
  common/kamailio_reload.cpp
  common/kamalioFunc.cpp
  common/pbx.cpp
  common/tenant_lock.cpp
  common/tenant_nic.cpp
  common/tenant_table.cpp
  common/tenant_rename.cpp
  # Comparing them all, and repairing.
  common/repair.cpp
  # Backups of whole tenants.
  common/tenant_backup.cpp)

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

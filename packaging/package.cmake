# The Debian package: cpack -G DEB in the build directory.
set(ZARN_DOC_DIR share/doc/zarn-lxc)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${ZARN_DOC_DIR})
# A commented example of the settings file: every key at its default.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc.conf DESTINATION ${ZARN_DOC_DIR}/examples)
# Where several fronts share the tenants, each front catches up after an
# outage with check --fix: at boot and every five minutes once the operator
# enables the timer (systemctl enable --now zarn-lxc-converge.timer).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc-converge.service
              ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc-converge.timer
        DESTINATION /lib/systemd/system)
# The metrics of check for the node exporter's textfile collector, every
# five minutes once the operator enables the timer (systemctl enable --now
# zarn-lxc-metrics.timer), written through a temporary file and a rename.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc-metrics.service
              ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc-metrics.timer
        DESTINATION /lib/systemd/system)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/zarn-lxc-metrics DESTINATION libexec/zarn-lxc)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${ZARN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn-lxc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZARN MT operations <ops@zarn.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tenant containers of a multi-tenant PBX host")
set(CPACK_PACKAGE_DESCRIPTION
    "zarn-lxc creates, starts, stops, resizes, renames and deletes the LXD\ncontainers of the tenants of a PBX host and keeps each tenant's entries\nin the host's Kamailio database and Apache sites in step. It also\nexports and imports the DID routing table as CSV.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "lxd, lxd-client, mariadb-server, kamailio, kamailio-mysql-modules, apache2, openssh-client")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)

# Debian packages (scripts/package): vornhost, the host program with the
# simulator, its service unit and an example site configuration; kr40-driver,
# the plug-in and its device profile, which a unit's monitoring host takes
# alone. Installed with CMAKE_INSTALL_PREFIX=/usr.
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)

install(TARGETS vornhost kr40-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vornhost)
# The host framework the plug-in is built against goes beside it; the
# programs find both there.
install(TARGETS kr40 vorn_host LIBRARY DESTINATION ${KR40_PLUGIN_DIR} COMPONENT kr40-driver)
# The device profile joins the plug-in where the tree has one.
if(EXISTS ${PROJECT_SOURCE_DIR}/kr40/kr40.profile.json)
  install(FILES kr40/kr40.profile.json DESTINATION ${KR40_PLUGIN_DIR} COMPONENT kr40-driver)
endif()

install(FILES packaging/site.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vornhost
  COMPONENT vornhost)
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/vornhost COMPONENT vornhost)
install(FILES packaging/vornhost.service DESTINATION /lib/systemd/system COMPONENT vornhost)
install(FILES packaging/vornhost.sysusers DESTINATION lib/sysusers.d RENAME vornhost.conf
  COMPONENT vornhost)
file(GLOB docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vornhost COMPONENT vornhost)

# Each package's copyright and changelog, as Debian keeps them.
set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${debian}/changelog > ${changelog_gz}
  DEPENDS ${debian}/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
foreach(package vornhost kr40-driver)
  install(FILES ${debian}/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vornhost kr40-driver)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "KR40 maintainers <maintainers@users.noreply.c-seed-5c07da8d.example>")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE vornhost)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/vornhost")

set(CPACK_DEBIAN_VORNHOST_PACKAGE_NAME vornhost)
set(CPACK_DEBIAN_VORNHOST_PACKAGE_SECTION net)
set(CPACK_DEBIAN_VORNHOST_PACKAGE_DEPENDS
  "kr40-driver (= ${PROJECT_VERSION}-1), adduser")
set(CPACK_COMPONENT_VORNHOST_DESCRIPTION "site host for KR40 air-conditioner units over Modbus
vornhost polls a site's KR40 precision air-conditioners over Modbus RTU
serial lines or Modbus TCP through their driver plug-in, keeps their
records in a history database, raises and clears their alarms and sends
them commands. Its sinks publish the site on an MQTT broker, serve
Prometheus metrics and a commissioning page. The package runs it as a
systemd service under a user of its own, and carries the unit simulator
kr40-sim for commissioning without a unit.")
set(CPACK_DEBIAN_VORNHOST_PACKAGE_CONTROL_EXTRA
  ${debian}/vornhost/postinst ${debian}/vornhost/prerm ${debian}/vornhost/postrm
  ${debian}/vornhost/conffiles)
set(CPACK_DEBIAN_VORNHOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_KR40-DRIVER_PACKAGE_NAME kr40-driver)
set(CPACK_DEBIAN_KR40-DRIVER_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_KR40-DRIVER_DESCRIPTION "driver plug-in for KR40 precision air-conditioner units
The KR40 device plug-in, loaded by a site host with dlopen: it reads the
unit's record over Modbus, renders its values, hands its alarm inputs to
the host's threshold engine and sends the unit's control commands. It is
installed in the host's plug-in directory with the unit's device profile.")
include(CPack)

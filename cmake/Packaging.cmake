# Debian package: `cpack -G DEB` in the build folder makes quillet_<version>_amd64.deb with
# the executables under /opt/quillet/bin, the systemd unit, the documentation and examples,
# and maintainer scripts that make the system user "quillet".
#
# The unit and the documentation go to system paths, so they are a component of their own
# that a plain `cmake --install` leaves out; the package takes every component.

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillet.service
  DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION /usr/share/doc/quillet COMPONENT system EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples
  DESTINATION /usr/share/doc/quillet COMPONENT system EXCLUDE_FROM_ALL)

# The unit as systemd reads it (ExecStart pointed at the built executable).
find_program(QUILLET_SYSTEMD_ANALYZE systemd-analyze)
if(QUILLET_SYSTEMD_ANALYZE AND QUILLET_TESTS AND NOT QUILLET_FUZZ)
  add_test(NAME packaging_unit_verify
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/verify_unit.sh $<TARGET_FILE:quillet>)
  set_tests_properties(packaging_unit_verify PROPERTIES LABELS unit TIMEOUT 60)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillet maintainers <quillet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Bridge between a point-of-sale host and its mobile card terminal")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/quillet)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified system)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

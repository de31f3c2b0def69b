# What `cmake --install` puts on a machine, and the Debian package CPack
# builds from the same set (`make package`).
# The install prefix is chosen at the top of the project (/usr by default).

# Debian 12 keeps packaged units under /lib/systemd/system.
set(TARNVALE_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

set(TARNVALE_INSTALL_SBIN "${CMAKE_INSTALL_FULL_SBINDIR}")
set(TARNVALE_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnvale.service.in ${PROJECT_BINARY_DIR}/deploy/tarnvale.service @ONLY)

# Debian ships manual pages compressed.
set(TARNVALE_MAN_PAGE ${PROJECT_BINARY_DIR}/deploy/tarnvale.8.gz)
add_custom_command(
  OUTPUT ${TARNVALE_MAN_PAGE}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/tarnvale.8 > ${TARNVALE_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/tarnvale.8
  VERBATIM)
add_custom_target(tarnvale_man_page ALL DEPENDS ${TARNVALE_MAN_PAGE})

install(TARGETS tarnvale RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_BINARY_DIR}/deploy/tarnvale.service DESTINATION ${TARNVALE_SYSTEMD_UNIT_DIR})
install(FILES ${TARNVALE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/deploy/schema.sql
  ${PROJECT_SOURCE_DIR}/deploy/tarnvale.json.example
  ${PROJECT_SOURCE_DIR}/docs/operations.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/scaling.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packaging and installing need the service and its man page, not the tests
# and benchmarks: `make package` builds those two targets, then runs cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VENDOR tarnvale)
set(CPACK_PACKAGE_CONTACT "tarnvale maintainers <tarnvale@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "management back end of a fleet of network appliances")
set(CPACK_PACKAGE_DESCRIPTION
    "tarnvale admits booting devices over MQTT, stores their configuration documents in MySQL, pushes policy files, audits modem revisions and sends alert mails.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

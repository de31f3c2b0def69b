# What `cmake --install` puts on a machine, and the Debian package CPack
# builds from the same set (`make package`).
# The install prefix is chosen at the top of the project (/usr by default).

# Debian 12 keeps packaged units under /lib/systemd/system.
set(TARNVALE_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

set(TARNVALE_INSTALL_SBIN "${CMAKE_INSTALL_FULL_SBINDIR}")
set(TARNVALE_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnvale.service.in ${PROJECT_BINARY_DIR}/deploy/tarnvale.service @ONLY)

# Debian ships manual pages and changelogs compressed (gzip -n: no time
# stamp, so the package is the same from build to build).
set(TARNVALE_COMPRESSED)
foreach(pair "docs/tarnvale.8:tarnvale.8.gz" "docs/tarnvalectl.8:tarnvalectl.8.gz"
             "deploy/debian/changelog:changelog.Debian.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/deploy/${target}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${PROJECT_BINARY_DIR}/deploy/${target}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND TARNVALE_COMPRESSED ${PROJECT_BINARY_DIR}/deploy/${target})
endforeach()
add_custom_target(tarnvale_man_page ALL DEPENDS ${TARNVALE_COMPRESSED})

install(TARGETS tarnvale tarnvalectl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The broker plugin that mosquitto-tarnvale.conf loads: private to it, so
# outside the linker's search path.
install(TARGETS tarnvale-share-guard LIBRARY DESTINATION lib/tarnvale)
install(FILES ${PROJECT_BINARY_DIR}/deploy/tarnvale.service DESTINATION ${TARNVALE_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_BINARY_DIR}/deploy/tarnvale.8.gz ${PROJECT_BINARY_DIR}/deploy/tarnvalectl.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${PROJECT_BINARY_DIR}/deploy/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/deploy/schema.sql
  ${PROJECT_SOURCE_DIR}/deploy/tarnvale.json.example
  ${PROJECT_SOURCE_DIR}/deploy/mosquitto-acl
  ${PROJECT_SOURCE_DIR}/deploy/mosquitto-tarnvale.conf
  ${PROJECT_SOURCE_DIR}/docs/operations.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/scaling.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packaging and installing need the service, tarnvalectl, the broker plugin
# and the compressed pages, not the tests and benchmarks: `make package`
# builds those targets, then runs cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VENDOR tarnvale)
set(CPACK_PACKAGE_CONTACT "tarnvale maintainers <tarnvale@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "management back end of a fleet of network appliances")
set(CPACK_PACKAGE_DESCRIPTION
    "tarnvale admits booting devices over MQTT, stores their configuration\ndocuments in MySQL, pushes policy files, audits modem revisions and sends\nalert mails. tarnvalectl registers the devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user; init-system-helpers gives the maintainer
# scripts deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

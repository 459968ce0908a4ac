# The Debian package of the service (CPack): `cmake --build --preset release --target package`
# writes build/release/vask-server_<version>-1_<arch>.deb.
#
# Layout on the target machine (docs/operations.md explains it to the operator):
#   /usr/bin/vask-server, /usr/bin/vask-device
#   /etc/vask-server/prod.example.yaml       conffile; the operator writes prod.yaml beside it
#   /lib/systemd/system/vask-server.service
#   /var/lib/vask-server/                    working directory of the unit
#       config -> /etc/vask-server           so that ./config/prod.yaml is the operator's file
#       logs   -> /var/log/vask-server       so that ./logs/<level>.log land under /var/log
#   /usr/share/doc/vask-server/operations.md
# The system user `vask-server` is created by postinst; postrm removes it with the logs on purge.
#
# Install destinations outside the prefix are absolute on purpose: a service's place in /etc,
# /var and the systemd tree does not move with CMAKE_INSTALL_PREFIX.

set(VASK_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS vask-server RUNTIME DESTINATION bin)
# The device CLI joins the package when the tree has it.
if(TARGET vask-device)
  install(TARGETS vask-device RUNTIME DESTINATION bin)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/config/prod.example.yaml DESTINATION /etc/vask-server)
install(FILES ${VASK_PKG_DIR}/vask-server.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md DESTINATION share/doc/vask-server)

# The working directory's two links, made in the build tree and installed as links.
set(VASK_PKG_LINKS ${CMAKE_CURRENT_BINARY_DIR}/packaging-links)
file(MAKE_DIRECTORY ${VASK_PKG_LINKS})
file(CREATE_LINK /etc/vask-server ${VASK_PKG_LINKS}/config SYMBOLIC)
file(CREATE_LINK /var/log/vask-server ${VASK_PKG_LINKS}/logs SYMBOLIC)
install(FILES ${VASK_PKG_LINKS}/config ${VASK_PKG_LINKS}/logs DESTINATION /var/lib/vask-server)
install(DIRECTORY DESTINATION /var/log/vask-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vask-server)
set(CPACK_PACKAGE_VENDOR "vask")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vask assistant back-end: speech and text over MQTT 5, logins over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "vask-server relays device speech to a streaming speech-recognition service and text to an
LLM bot through an MQTT 5 broker (EMQX), registers devices and pairs PCs with phones over
HTTP, and keeps users and devices in PostgreSQL and login state in Redis. It runs as the
systemd unit vask-server once /etc/vask-server/prod.yaml is written.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts 0755, conffiles list 0644, whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vask server team <server@vask.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries from dpkg-shlibdeps; the maintainer scripts need useradd/userdel (passwd).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VASK_PKG_DIR}/debian/conffiles
    ${VASK_PKG_DIR}/debian/postinst
    ${VASK_PKG_DIR}/debian/prerm
    ${VASK_PKG_DIR}/debian/postrm)

# `package_source` (also made by CPack) takes the source tree without builds and local state.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/run/")

include(CPack)

# The Debian package of the service (CPack): `cmake --build --preset release --target package`
# writes build/release/vask-server_<version>-1_<arch>.deb. tests/package/package_test.sh installs,
# upgrades and purges it, and runs lintian on it.
#
# Layout on the target machine (docs/operations.md explains it to the operator):
#   /usr/bin/vask-server, /usr/bin/vask-device
#   /etc/vask-server/prod.example.yaml       conffile; the operator writes prod.yaml beside it
#   /lib/systemd/system/vask-server.service
#   /var/lib/vask-server/                    working directory of the unit
#       config -> /etc/vask-server           so that ./config/prod.yaml is the operator's file
#       logs   -> ../../log/vask-server      so that ./logs/<level>.log land under /var/log
#   /usr/share/doc/vask-server/              operations.md, copyright, changelog.Debian.gz
#   /usr/share/man/man1/                     vask-server.1.gz, vask-device.1.gz
#   /usr/share/lintian/overrides/vask-server the lintian findings the package means to have
# The system user `vask-server` is created by postinst; postrm removes it with the logs on purge.
#
# Install destinations outside the prefix are absolute on purpose: a service's place in /etc,
# /var and the systemd tree does not move with CMAKE_INSTALL_PREFIX.

set(VASK_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VASK_PKG_BUILD ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(VASK_DEB_RELEASE 1)

# The device CLI joins the package when the tree has it.
set(VASK_PKG_PROGRAMS vask-server)
if(TARGET vask-device)
  list(APPEND VASK_PKG_PROGRAMS vask-device)
endif()
install(TARGETS ${VASK_PKG_PROGRAMS} RUNTIME DESTINATION bin)
# The packaged programs resolve every symbol at start, so that with the toolchain's RELRO their
# whole GOT is read-only (Debian's hardened "bindnow"); only these two links change.
foreach(program ${VASK_PKG_PROGRAMS})
  target_link_options(${program} PRIVATE LINKER:-z,now)
endforeach()
# With CPACK_STRIP_FILES the install step strips the programs; then drop the compiler's
# .comment and .note sections as well, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${VASK_PKG_PROGRAMS})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

install(FILES ${PROJECT_SOURCE_DIR}/config/prod.example.yaml DESTINATION /etc/vask-server)
install(FILES ${VASK_PKG_DIR}/vask-server.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${VASK_PKG_DIR}/debian/copyright
        DESTINATION share/doc/vask-server)
install(FILES ${VASK_PKG_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME vask-server)

# Compressed documents, made when the tree is configured (and again whenever a source changes):
# gzip -9n, as Debian wants them (best compression, no name or time stamp in the header).
function(vask_gzip source target)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()
file(MAKE_DIRECTORY ${VASK_PKG_BUILD})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VASK_PKG_DIR}/debian/changelog)
vask_gzip(${VASK_PKG_DIR}/debian/changelog ${VASK_PKG_BUILD}/changelog.Debian.gz)
install(FILES ${VASK_PKG_BUILD}/changelog.Debian.gz DESTINATION share/doc/vask-server)
# One manual page per program, its version filled in.
foreach(program ${VASK_PKG_PROGRAMS})
  configure_file(${VASK_PKG_DIR}/man/${program}.1 ${VASK_PKG_BUILD}/${program}.1 @ONLY)
  vask_gzip(${VASK_PKG_BUILD}/${program}.1 ${VASK_PKG_BUILD}/${program}.1.gz)
  install(FILES ${VASK_PKG_BUILD}/${program}.1.gz DESTINATION share/man/man1)
endforeach()

# The changelog's latest entry names the version being packaged; cpack refuses a package whose
# version has no entry (packaging/cpack-project.cmake).
file(STRINGS ${VASK_PKG_DIR}/debian/changelog VASK_CHANGELOG_HEAD LIMIT_COUNT 1)
string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*" "\\1" CPACK_VASK_CHANGELOG_VERSION "${VASK_CHANGELOG_HEAD}")
set(CPACK_PROJECT_CONFIG_FILE ${VASK_PKG_DIR}/cpack-project.cmake)

# The working directory's two links, made in the build tree and installed as links. A link
# within one top-level directory is relative (Debian policy 10.5), one across them absolute.
set(VASK_PKG_LINKS ${VASK_PKG_BUILD}/links)
file(MAKE_DIRECTORY ${VASK_PKG_LINKS})
file(CREATE_LINK /etc/vask-server ${VASK_PKG_LINKS}/config SYMBOLIC)
file(CREATE_LINK ../../log/vask-server ${VASK_PKG_LINKS}/logs SYMBOLIC)
install(FILES ${VASK_PKG_LINKS}/config ${VASK_PKG_LINKS}/logs DESTINATION /var/lib/vask-server)
install(DIRECTORY DESTINATION /var/log/vask-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vask-server)
set(CPACK_PACKAGE_VENDOR "vask")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vask assistant back-end: speech and text over MQTT 5, logins over HTTP")
# The extended description: lines of at most 80 characters (Debian policy 3.4.1).
set(CPACK_PACKAGE_DESCRIPTION
    "vask-server relays device speech to a streaming speech-recognition service
and text to an LLM bot through an MQTT 5 broker (EMQX), registers devices and
pairs PCs with phones over HTTP, and keeps users and devices in PostgreSQL and
login state in Redis. It runs as the systemd unit vask-server once
/etc/vask-server/prod.yaml is written. The package also holds vask-device, a
command-line device client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped of symbols and debugging data (and of .comment and .note: the install step above).
set(CPACK_STRIP_FILES ON)
# Maintainer scripts 0755, conffiles list 0644, whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VASK_DEB_RELEASE})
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

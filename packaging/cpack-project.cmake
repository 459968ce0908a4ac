# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
# The Debian changelog's latest entry must name the version being packaged: a new version needs
# its entry in packaging/debian/changelog first.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  if(NOT CPACK_VASK_CHANGELOG_VERSION STREQUAL version)
    message(FATAL_ERROR "packaging/debian/changelog: the latest entry is "
                        "${CPACK_VASK_CHANGELOG_VERSION}, the package is ${version}: add an entry")
  endif()
endif()

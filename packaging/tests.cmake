# The Debian package built, installed, used by a real Chromium and purged (testing/packages).
# It installs a package system-wide: as root only (CI's machine), skipped otherwise; one at a
# time, since apt and the all-users folders are the machine's. The package is built the same
# whatever the tree's build, so the sanitizer runs leave it out.
if(SANITIZE STREQUAL "")
  add_test(NAME Package.Debian
           COMMAND ${PROJECT_SOURCE_DIR}/testing/packages/deb-test ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/packages/debian)
  set_tests_properties(Package.Debian PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK system-packages)
endif()

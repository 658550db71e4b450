# The per-user Windows installer (packaging/windows/build-msi, with wixl from msitools) and its
# test under Wine (testing/packages/msi-test), when msitools is installed
# (scripts/install-deps --windows installs it).
find_program(BRELLOX_WIXL wixl)
find_program(BRELLOX_MSIBUILD msibuild)
if(BRELLOX_WIXL AND BRELLOX_MSIBUILD)
  set(brellox_msi ${PROJECT_BINARY_DIR}/brellox-companion-${BRELLOX_VERSION}.msi)
  add_custom_command(
    OUTPUT ${brellox_msi}
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi $<TARGET_FILE:brellox-companion>
            ${BRELLOX_VERSION} ${brellox_msi} ${CMAKE_STRIP}
    DEPENDS brellox-companion ${PROJECT_SOURCE_DIR}/packaging/windows/brellox-companion.wxs
            ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi
    COMMENT "Building the Windows installer ${brellox_msi}"
    VERBATIM)
  add_custom_target(brellox-companion-msi ALL DEPENDS ${brellox_msi})
  add_test(NAME Package.WindowsInstaller
           COMMAND ${PROJECT_SOURCE_DIR}/testing/packages/msi-test ${brellox_msi}
                   ${BRELLOX_VERSION} ${PROJECT_BINARY_DIR}/packages/msi)
  set_tests_properties(Package.WindowsInstaller PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
else()
  message(STATUS "msitools (wixl, msibuild) not found: no Windows installer")
endif()

# The linker writes the link time into the program's header; without it, two builds of one
# commit give the same program and so the same installer.
target_link_options(brellox-companion PRIVATE LINKER:--no-insert-timestamp)

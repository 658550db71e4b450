# The Windows build. Debian ships mingw builds of zlib only, so OpenSSL, curl (on Schannel),
# libarchive and RE2 come from scripts/build-windows-deps: static libraries built once per
# machine from Debian's own source packages into a cache folder outside the source tree.
# fmt, nlohmann-json and Boost are header-only and come from the build machine's packages.
# Libsecret has no Windows part: pairing secrets use DPAPI there.

if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_CROSSCOMPILING)
  message(WARNING "no Wine found: the Windows tests can be built but not run")
endif()

# Unicode Win32 calls, Windows 10 headers, and no min/max macros under the standard library's.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                        _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to find at run time.
add_link_options(-static -static-libgcc -static-libstdc++)
# g++ 12 for mingw emits C++23's inline type_info::operator== into every object that compares
# types, and libstdc++.a defines the same function once more; both copies compare names alike.
add_link_options(-Wl,--allow-multiple-definition)

find_package(Threads REQUIRED)

# --- Libraries built by scripts/build-windows-deps ---------------------------------------------
set(BRELLOX_WINDOWS_DEPS_DIR "" CACHE PATH
    "The folder scripts/build-windows-deps printed (empty: run it at configure time)")
if(NOT BRELLOX_WINDOWS_DEPS_DIR)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps
                  OUTPUT_VARIABLE deps_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE deps_rc)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps failed")
  endif()
  set(BRELLOX_WINDOWS_DEPS_DIR "${deps_dir}" CACHE PATH "" FORCE)
endif()
set(deps ${BRELLOX_WINDOWS_DEPS_DIR})
foreach(lib libcrypto.a libssl.a libcurl.a libarchive_static.a libre2.a)
  if(NOT EXISTS ${deps}/lib/${lib})
    message(FATAL_ERROR "${deps}/lib/${lib} is missing: run scripts/build-windows-deps")
  endif()
endforeach()
find_library(BRELLOX_MINGW_ZLIB NAMES libz.a z REQUIRED)

# Imported GLOBAL, so the components' own find_package calls find them already made.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${deps}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${deps}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# curl on Schannel: Windows' own TLS, certificate store and revocation checks, so HTTPS trusts
# exactly what the user's system trusts (a company's roots included), with no CA bundle to ship.
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${deps}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32;normaliz;wldap32;iphlpapi")

add_library(LibArchive::LibArchive STATIC IMPORTED GLOBAL)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION ${deps}/lib/libarchive_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${BRELLOX_MINGW_ZLIB};bcrypt;advapi32")

add_library(PkgConfig::RE2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${deps}/lib/libre2.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# The components ask for these packages by name; here their targets are the ones above.
set(brellox_find_stubs ${CMAKE_BINARY_DIR}/windows-find)
file(MAKE_DIRECTORY ${brellox_find_stubs})
foreach(pkg CURL LibArchive OpenSSL Boost)
  file(WRITE ${brellox_find_stubs}/Find${pkg}.cmake "set(${pkg}_FOUND TRUE)\n")
endforeach()
list(PREPEND CMAKE_MODULE_PATH ${brellox_find_stubs})

# --- Header-only libraries from the build machine -----------------------------------------------
# Only their folders are exposed, never the rest of /usr/include, whose C headers are not
# Windows ones.
set(brellox_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${brellox_host_include})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps --windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${brellox_host_include}/${dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${brellox_host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${brellox_host_include})
# Asio's sockets are Winsock's; mswsock holds AcceptEx and ConnectEx.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${brellox_host_include})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# GoogleTest from Debian's sources, built for Windows.
set(BRELLOX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${BRELLOX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()
include(GoogleTest)

# Test support: temporary folders only (the wire client drives a POSIX program).
add_library(brellox_testing STATIC testing/temp_dir.cpp)
target_include_directories(brellox_testing PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_compile_options(brellox_testing PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox_testing PUBLIC brellox_base GTest::gtest)

# Test support for Wine only (testing/wine/processprng.cpp says why): the bcryptprimitives.dll
# that scripts/test-windows puts beside the real claude.exe and codex.exe. Nothing installs it.
add_library(brellox_wine_processprng SHARED testing/wine/processprng.cpp
            testing/wine/bcryptprimitives.def)
set_target_properties(brellox_wine_processprng PROPERTIES OUTPUT_NAME bcryptprimitives PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/wine)
target_compile_options(brellox_wine_processprng PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox_wine_processprng PRIVATE advapi32)

# In dependency order, as src/CMakeLists.txt lists them.
set(BRELLOX_WINDOWS_COMPONENTS
    base catalog perr paths state diagnostics execx version events proc http httpd agent run
    claude fakeresponses codex clis install signin lockdown keys update mcpproxy server nm pairing
    proto registrar uninstall host)
foreach(component IN LISTS BRELLOX_WINDOWS_COMPONENTS)
  add_subdirectory(src/${component})
endforeach()
# A loopback MCP tool server, for the turns of the real-CLI tests.
add_library(brellox_mcp_test_server STATIC testing/mcp_test_server.cpp)
target_include_directories(brellox_mcp_test_server PUBLIC ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_SOURCE_DIR})
target_compile_options(brellox_mcp_test_server PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox_mcp_test_server PUBLIC brellox_base brellox_httpd)
# The update tests sign with the makers' signing library; the makers' program itself is a
# Linux tool.
add_library(brellox_signing STATIC tools/signing.cpp)
target_include_directories(brellox_signing PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_compile_options(brellox_signing PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox_signing PUBLIC brellox_update OpenSSL::Crypto)

# --- The program ---------------------------------------------------------------------------------
brellox_build_config(${PROJECT_BINARY_DIR}/src/generated "${BRELLOX_EXTENSION_IDS}")

# The program's manifest makes UTF-8 its ANSI code page (Windows 10 1903 and later): every narrow
# call — getenv of PATH or TEMP, the C runtime's file names — then spells a profile folder such as
# "C:\Users\Zoë" or one in CJK letters exactly, where the user's code page would turn them into
# question marks. Paths and the command line are read as UTF-16 anyway, for older systems.
enable_language(RC)
set(brellox_manifest_dir ${PROJECT_BINARY_DIR}/src/generated)
file(CONFIGURE OUTPUT ${brellox_manifest_dir}/brellox-companion.manifest @ONLY CONTENT [=[<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly manifestVersion="1.0" xmlns="urn:schemas-microsoft-com:asm.v1">
  <assemblyIdentity type="win32" name="io.brellox.companion" version="1.0.0.0"/>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
]=])
file(CONFIGURE OUTPUT ${brellox_manifest_dir}/brellox-companion.rc
     CONTENT "1 24 \"${brellox_manifest_dir}/brellox-companion.manifest\"\n")

# wmain: the command line in UTF-16 (-municode).
add_executable(brellox-companion src/main.cpp ${brellox_manifest_dir}/brellox-companion.rc)
target_include_directories(brellox-companion PRIVATE ${PROJECT_BINARY_DIR}/src/generated)
target_compile_options(brellox-companion PRIVATE ${BRELLOX_WARNINGS})
target_link_options(brellox-companion PRIVATE -municode)
target_link_libraries(brellox-companion PRIVATE brellox_host brellox_server brellox_keys)
set_target_properties(brellox-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})


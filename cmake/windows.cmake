# The Windows build: the platform layer and the components that need nothing beyond it and the
# standard library, with their tests. Debian has no Windows builds of OpenSSL, RE2, curl,
# libarchive or libsecret, so what needs them is left out here.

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

# fmt and nlohmann-json are used header-only from the build machine's packages. Only their two
# folders are exposed, never the rest of /usr/include, whose C headers are not Windows ones.
set(brellox_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${brellox_host_include})
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${brellox_host_include}/${dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${brellox_host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${brellox_host_include})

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

foreach(component base catalog perr events execx proc nm pairing)
  add_subdirectory(src/${component})
endforeach()
# Only the library: its tests set variables with setenv, which Windows lacks.
brellox_component(paths SOURCES src/paths/paths.cpp DEPS brellox_base)

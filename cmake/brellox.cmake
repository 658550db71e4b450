# brellox_component(NAME SOURCES ... DEPS ...): one static library brellox_NAME per
# component; its DEPS line is the component's dependency arrows.
# brellox_test(NAME SOURCES ... DEPS ...): the component's test binary, run by CTest.

set(BRELLOX_WARNINGS -Wall -Wextra)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s string concatenation at -O2 and
# above (fixed in 13); the warning stays on for every other compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND BRELLOX_WARNINGS -Wno-restrict)
endif()
if(BRELLOX_WERROR)
  list(APPEND BRELLOX_WARNINGS -Werror)
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
endif()

function(brellox_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brellox_${name} STATIC ${C_SOURCES})
  target_include_directories(brellox_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(brellox_${name} PRIVATE ${BRELLOX_WARNINGS})
  target_link_libraries(brellox_${name} PUBLIC ${C_DEPS})
endfunction()

function(brellox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(brellox_${name}_test ${T_SOURCES})
  target_compile_options(brellox_${name}_test PRIVATE ${BRELLOX_WARNINGS})
  target_link_libraries(brellox_${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine a test program is one CTest entry: the case listing that discovery parses
    # arrives with Windows line ends, and a Wine start per case would be slow.
    add_test(NAME brellox_${name}_test COMMAND brellox_${name}_test --gtest_color=no)
    set_tests_properties(brellox_${name}_test PROPERTIES TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(brellox_${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 300)
endfunction()

# brellox_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program under bench/.
function(brellox_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs "")
  foreach(src IN LISTS B_SOURCES)
    if(IS_ABSOLUTE ${src})
      list(APPEND srcs ${src})
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/bench/${src})
      list(APPEND srcs ${PROJECT_SOURCE_DIR}/bench/${src})
    else()
      list(APPEND srcs ${PROJECT_SOURCE_DIR}/${src})
    endif()
  endforeach()
  add_executable(bench_${name} ${srcs})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# brellox_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target under fuzz/.
function(brellox_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY BRELLOX_FUZZ_TARGETS fuzz_${name})
endfunction()

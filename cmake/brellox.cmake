# brellox_component(NAME SOURCES ... DEPS ...): one static library brellox_NAME per
# component; its DEPS line is the component's dependency arrows.
# brellox_test(NAME SOURCES ... DEPS ...): the component's test binary, run by CTest.

set(BRELLOX_WARNINGS -Wall -Wextra)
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
  gtest_discover_tests(brellox_${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 300)
endfunction()

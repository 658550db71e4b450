# The entry point: brellox-companion, with the build's version and allowed extension IDs.

# Writes build_config.h for a list of three extension IDs into dir.
function(brellox_build_config dir ids)
  list(LENGTH ids count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "BRELLOX_EXTENSION_IDS must list three extension IDs")
  endif()
  set(BRELLOX_ORIGINS_CXX "")
  foreach(id IN LISTS ids)
    string(LENGTH "${id}" len)
    if(NOT id MATCHES "^[a-p]+$" OR NOT len EQUAL 32)
      message(FATAL_ERROR "extension ID '${id}' is not 32 letters a-p")
    endif()
    string(APPEND BRELLOX_ORIGINS_CXX "    \"chrome-extension://${id}/\",\n")
  endforeach()
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build_config.h.in ${dir}/build_config.h @ONLY)
endfunction()

set(BRELLOX_PROGRAM_DEPS brellox_host brellox_server brellox_keys)

brellox_build_config(${CMAKE_CURRENT_BINARY_DIR}/generated "${BRELLOX_EXTENSION_IDS}")
add_executable(brellox-companion main.cpp)
target_include_directories(brellox-companion PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_options(brellox-companion PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox-companion PRIVATE ${BRELLOX_PROGRAM_DEPS})
set_target_properties(brellox-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

brellox_test(main SOURCES main_test.cpp DEPS brellox_testing brellox_pairing)
target_include_directories(brellox_main_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(brellox_main_test PRIVATE
  BRELLOX_PROGRAM="$<TARGET_FILE:brellox-companion>")
add_dependencies(brellox_main_test brellox-companion)

# The same program allowing the test extension under testing/browser, for a real browser to start.
set(BRELLOX_TEST_EXTENSION_ID ojadnbmboaklpofjbpcdcalfdcgdlejm)
list(GET BRELLOX_EXTENSION_IDS 1 brellox_id_2)
list(GET BRELLOX_EXTENSION_IDS 2 brellox_id_3)
brellox_build_config(${CMAKE_CURRENT_BINARY_DIR}/generated-browser-test
                     "${BRELLOX_TEST_EXTENSION_ID};${brellox_id_2};${brellox_id_3}")
add_executable(brellox-companion-browser-test main.cpp)
target_include_directories(brellox-companion-browser-test PRIVATE
  ${CMAKE_CURRENT_BINARY_DIR}/generated-browser-test)
target_compile_options(brellox-companion-browser-test PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox-companion-browser-test PRIVATE ${BRELLOX_PROGRAM_DEPS})
set_target_properties(brellox-companion-browser-test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/browser-test OUTPUT_NAME brellox-companion)
add_test(NAME Browser.EndToEnd
         COMMAND ${PROJECT_SOURCE_DIR}/testing/browser/run-handshake
                 $<TARGET_FILE:brellox-companion-browser-test> "${BRELLOX_TEST_CLIS}")
set_tests_properties(Browser.EndToEnd PROPERTIES TIMEOUT 300)

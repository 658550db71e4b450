# The entry point: brellox-companion, with the build's version and allowed extension IDs.

set(BRELLOX_PROGRAM_DEPS brellox_host brellox_server brellox_keys)

brellox_build_config(${CMAKE_CURRENT_BINARY_DIR}/generated "${BRELLOX_EXTENSION_IDS}")
add_executable(brellox-companion main.cpp)
target_include_directories(brellox-companion PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_options(brellox-companion PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox-companion PRIVATE ${BRELLOX_PROGRAM_DEPS})
brellox_program(brellox-companion)
set_target_properties(brellox-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

brellox_test(main SOURCES main_test.cpp main_files_test.cpp DEPS brellox_testing brellox_pairing)
target_include_directories(brellox_main_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(brellox_main_test PRIVATE
  BRELLOX_PROGRAM="$<TARGET_FILE:brellox-companion>")
add_dependencies(brellox_main_test brellox-companion)

# The test companion (its update key and version are test settings) allowing the test extension
# under testing/browser and examples/extension (the IDs their manifests' "key" give), for a real
# browser to start and update: the installed 2.0.0 and the 2.1.0 release a loopback host offers
# it, signed with brellox-sign. The script and the browser run on POSIX systems only.
if(NOT WIN32)
  set(BRELLOX_TEST_EXTENSION_ID ojadnbmboaklpofjbpcdcalfdcgdlejm)
  set(BRELLOX_EXAMPLE_EXTENSION_ID jelmofpkblkjnnocgaepbghdfimihpjb)
  list(GET BRELLOX_EXTENSION_IDS 1 brellox_id_2)
  brellox_build_config(${CMAKE_CURRENT_BINARY_DIR}/generated-browser-test
                       "${BRELLOX_TEST_EXTENSION_ID};${BRELLOX_EXAMPLE_EXTENSION_ID};${brellox_id_2}")
  foreach(variant IN ITEMS "brellox-companion-browser-test;2.0.0;browser-test"
                           "brellox-companion-browser-release;2.1.0;browser-release")
    list(GET variant 0 target)
    list(GET variant 1 version)
    list(GET variant 2 dir)
    add_executable(${target} server/test_companion_main.cpp)
    target_include_directories(${target} PRIVATE
      ${CMAKE_CURRENT_BINARY_DIR}/generated-browser-test)
    target_compile_options(${target} PRIVATE ${BRELLOX_WARNINGS})
    target_compile_definitions(${target} PRIVATE TEST_COMPANION_VERSION="${version}")
    target_link_libraries(${target} PRIVATE ${BRELLOX_PROGRAM_DEPS})
    brellox_program(${target})
    set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${dir} OUTPUT_NAME brellox-companion)
  endforeach()
  add_test(NAME Browser.EndToEnd
           COMMAND ${PROJECT_SOURCE_DIR}/testing/browser/run-handshake
                   $<TARGET_FILE:brellox-companion-browser-test>
                   $<TARGET_FILE:brellox-companion-browser-release> $<TARGET_FILE:brellox-sign>
                   "${BRELLOX_TEST_CLIS}")
  # The example extension's popup, photographed by the test's second run.
  set_tests_properties(Browser.EndToEnd PROPERTIES TIMEOUT 300
    ENVIRONMENT "BRELLOX_SCREENSHOT=${PROJECT_BINARY_DIR}/browser-test/example-popup.png")
endif()

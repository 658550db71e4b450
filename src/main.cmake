# The entry point: brellox-companion, with the build's version and allowed extension IDs.
list(LENGTH BRELLOX_EXTENSION_IDS brellox_id_count)
if(NOT brellox_id_count EQUAL 3)
  message(FATAL_ERROR "BRELLOX_EXTENSION_IDS must list three extension IDs")
endif()
set(BRELLOX_ORIGINS_CXX "")
foreach(id IN LISTS BRELLOX_EXTENSION_IDS)
  if(NOT id MATCHES "^[a-p]+$")
    message(FATAL_ERROR "extension ID '${id}' is not 32 letters a-p")
  endif()
  string(LENGTH "${id}" len)
  if(NOT len EQUAL 32)
    message(FATAL_ERROR "extension ID '${id}' is not 32 letters a-p")
  endif()
  string(APPEND BRELLOX_ORIGINS_CXX "    \"chrome-extension://${id}/\",\n")
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build_config.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_config.h @ONLY)

add_executable(brellox-companion main.cpp)
target_include_directories(brellox-companion PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_options(brellox-companion PRIVATE ${BRELLOX_WARNINGS})
target_link_libraries(brellox-companion PRIVATE
  brellox_base brellox_catalog brellox_perr brellox_paths brellox_nm brellox_proto
  brellox_diagnostics brellox_execx brellox_pairing brellox_registrar brellox_uninstall)
set_target_properties(brellox-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

brellox_test(main SOURCES main_test.cpp DEPS brellox_testing brellox_pairing)
target_include_directories(brellox_main_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(brellox_main_test PRIVATE
  BRELLOX_PROGRAM="$<TARGET_FILE:brellox-companion>"
  BRELLOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(brellox_main_test brellox-companion)

# The companion's own overhead on a turn: the built program with a stand-in claude, against the
# stand-in run directly.
if(NOT WIN32)
  add_executable(bench_server_fake_claude ${PROJECT_SOURCE_DIR}/bench/server_fake_claude.cpp)
  set_target_properties(bench_server_fake_claude PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  brellox_bench(server SOURCES server_bench.cpp DEPS brellox_testing brellox_pairing brellox_execx)
  target_include_directories(bench_server PRIVATE ${PROJECT_BINARY_DIR}/src/generated)
  target_compile_definitions(bench_server PRIVATE
    BRELLOX_PROGRAM="$<TARGET_FILE:brellox-companion>"
    BRELLOX_FAKE_CLAUDE="$<TARGET_FILE:bench_server_fake_claude>")
  add_dependencies(bench_server brellox-companion bench_server_fake_claude)
endif()

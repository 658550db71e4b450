# The built program against the limits of this machine: a minimal C host, /bin/true, a pipe copy
# through cat. BRELLOX_BEFORE_PROGRAM (environment, at run time) adds rows for another build of
# the companion, for side-by-side figures.
enable_language(C)
list(GET BRELLOX_EXTENSION_IDS 0 brellox_bench_extension_id)
add_executable(bench_wire_c_host ${PROJECT_SOURCE_DIR}/bench/wire_c_host.c)
set_target_properties(bench_wire_c_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench/helpers)
brellox_bench(wire SOURCES wire_bench.cpp DEPS brellox_base)
target_compile_definitions(bench_wire PRIVATE
  BRELLOX_PROGRAM="$<TARGET_FILE:brellox-companion>"
  BRELLOX_ORIGIN="chrome-extension://${brellox_bench_extension_id}/"
  BRELLOX_C_HOST="$<TARGET_FILE:bench_wire_c_host>")
add_dependencies(bench_wire brellox-companion bench_wire_c_host)

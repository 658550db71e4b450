brellox_bench(claude SOURCES claude_bench.cpp DEPS brellox_claude)
target_compile_definitions(bench_claude PRIVATE
  BRELLOX_CLAUDE_TESTDATA="${PROJECT_SOURCE_DIR}/src/claude/testdata")

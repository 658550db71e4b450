# A 200 MiB download with its SHA-256 from a loopback release host, against curl and sha256sum.
find_program(BRELLOX_BENCH_CURL curl)
find_program(BRELLOX_BENCH_SHA256SUM sha256sum)
brellox_bench(install SOURCES install_bench.cpp DEPS brellox_install_testing brellox_execx)
target_compile_definitions(bench_install PRIVATE
  BRELLOX_CURL="${BRELLOX_BENCH_CURL}" BRELLOX_SHA256SUM="${BRELLOX_BENCH_SHA256SUM}")

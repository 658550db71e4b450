brellox_bench(nm SOURCES nm_bench.cpp DEPS brellox_nm)

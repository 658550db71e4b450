brellox_bench(proc SOURCES proc_bench.cpp DEPS brellox_proc)

if(NOT WIN32)
  brellox_bench(http SOURCES http_bench.cpp DEPS brellox_http brellox_httpd brellox_http_testing)
endif()

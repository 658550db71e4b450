if(NOT WIN32)
  brellox_bench(mcpproxy SOURCES mcpproxy_bench.cpp
    DEPS brellox_mcpproxy brellox_http brellox_httpd brellox_http_testing)
endif()

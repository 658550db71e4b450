brellox_fuzz(mcpproxy SOURCES mcpproxy_fuzz.cpp DEPS brellox_mcpproxy)

brellox_fuzz(http SOURCES http_fuzz.cpp DEPS brellox_httpd)

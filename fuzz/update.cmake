# The update manifest: its canonical byte form and the manifest reader.
brellox_fuzz(update SOURCES update_fuzz.cpp DEPS brellox_update)

# The install component's parsers of outside input: release archives, and the vendors' release
# manifest, checksum file and release metadata.
brellox_fuzz(install_archive SOURCES install_archive_fuzz.cpp DEPS brellox_install)
brellox_fuzz(install_release SOURCES install_release_fuzz.cpp DEPS brellox_install)

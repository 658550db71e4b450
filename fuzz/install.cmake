# The install component's parsers of outside input: release archives, and the vendors' release
# manifest, checksum file and release metadata.
# The archive target writes its own archives from the input, so it links libarchive itself (the
# component loads it only when it unpacks).
find_package(LibArchive REQUIRED)
brellox_fuzz(install_archive SOURCES install_archive_fuzz.cpp
  DEPS brellox_install LibArchive::LibArchive)
brellox_fuzz(install_release SOURCES install_release_fuzz.cpp DEPS brellox_install)

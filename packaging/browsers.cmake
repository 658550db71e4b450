# The folders each Chrome-family browser on Linux reads host manifests from for all users, where
# the Debian package puts its manifests. Each entry is "browsers|folder". A browser looks in the
# user's own folder first (the registrar's targets), then in its all-users folder:
#
# - Chrome: /etc/opt/chrome/native-messaging-hosts (Chrome's native-messaging guide).
# - Chromium: /etc/chromium/native-messaging-hosts (the same guide; Debian's chromium reads it).
# - Edge: /etc/opt/edge/native-messaging-hosts (Edge's native-messaging guide, Linux).
# - Brave: its Linux builds read Chrome's folder, /etc/opt/chrome/native-messaging-hosts (where
#   other hosts' packages register for Brave); newer builds also read
#   /etc/opt/brave/native-messaging-hosts, so the package writes both.
# - Vivaldi: /etc/opt/vivaldi/native-messaging-hosts.
# Chrome, Edge, Brave and Vivaldi install under /opt and read /etc/opt; Debian's policy keeps
# its packages out of /etc/opt, hence the lintian override beside the package's rules.
set(BRELLOX_SYSTEM_MANIFEST_DIRS
    "Chrome and Brave|/etc/opt/chrome/native-messaging-hosts"
    "Chromium|/etc/chromium/native-messaging-hosts"
    "Edge|/etc/opt/edge/native-messaging-hosts"
    "Brave|/etc/opt/brave/native-messaging-hosts"
    "Vivaldi|/etc/opt/vivaldi/native-messaging-hosts")

# Where the package puts the program; the manifests name it, and /usr/bin holds a link to it.
set(BRELLOX_PACKAGED_LIBDIR "lib/brellox-companion")
set(BRELLOX_PACKAGED_PROGRAM "${CMAKE_INSTALL_PREFIX}/${BRELLOX_PACKAGED_LIBDIR}/brellox-companion")

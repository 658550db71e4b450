# The CLIs' own output: Claude Code's stream lines and Codex's model catalog.
brellox_fuzz(claude_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/claude_lines_fuzz.cpp DEPS brellox_claude)
brellox_fuzz(codex_catalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/codex_catalog_fuzz.cpp DEPS brellox_codex)
brellox_fuzz(codex_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/codex_lines_fuzz.cpp
  DEPS brellox_codex brellox_nm)

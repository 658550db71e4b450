# Compiles through ccache and Linux links through mold, when the machine has them (make test
# installs both). Neither changes what is built: ccache keys each result on the compiler, its
# flags and the preprocessed input, and mold is a drop-in for the system linker.
#
# CI runs in a fresh clone on the machine whose session built just before, so results must be
# found again from another folder: paths inside the tree are hashed relative to it (base_dir),
# the build folder itself is not hashed (hash_dir off), and the tree's prefix is mapped out of
# __FILE__ and the debug information so the cached objects do not name the folder they came from.
option(BRELLOX_CCACHE "Compile through ccache when it is installed" ON)
option(BRELLOX_MOLD "Link through mold when it is installed (Linux builds)" ON)

if(BRELLOX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(BRELLOX_CCACHE_PROGRAM ccache)
  if(BRELLOX_CCACHE_PROGRAM)
    if(DEFINED ENV{CCACHE_DIR})
      set(brellox_ccache_dir "$ENV{CCACHE_DIR}")
    else()
      set(brellox_ccache_dir "$ENV{HOME}/.cache/ccache")
    endif()
    # The size cap bounds the cache on a developer's disk; about five builds of the tree fit.
    set(brellox_launcher ${CMAKE_COMMAND} -E env "CCACHE_DIR=${brellox_ccache_dir}"
        "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=8G
        ${BRELLOX_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${brellox_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${brellox_launcher})
    add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
  endif()
endif()

if(BRELLOX_MOLD AND NOT WIN32)
  find_program(BRELLOX_MOLD_PROGRAM mold)
  if(BRELLOX_MOLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=mold" BRELLOX_HAVE_MOLD)
    if(BRELLOX_HAVE_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

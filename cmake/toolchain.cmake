# ccache and mold when the machine has them; both are pure speed-ups. A launcher given on the
# command line (scripts/build-profile.sh passes one) is kept.
find_program(KVORIL_CCACHE ccache)
if(KVORIL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The precompiled headers are rebuilt in every fresh build folder and define no macros of
  # their own that a unit could depend on; without these ccache would not cache their users.
  set(kvoril_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${KVORIL_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kvoril_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${kvoril_ccache})
endif()

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" KVORIL_HAS_MOLD)
if(KVORIL_HAS_MOLD)
  add_link_options("-fuse-ld=mold")
endif()

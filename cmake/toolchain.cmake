# ccache and mold when the machine has them; both are pure speed-ups.
find_program(KVORIL_CCACHE ccache)
if(KVORIL_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KVORIL_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${KVORIL_CCACHE}")
endif()

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" KVORIL_HAS_MOLD)
if(KVORIL_HAS_MOLD)
  add_link_options("-fuse-ld=mold")
endif()

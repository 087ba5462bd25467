# Hardening for every build, whatever its type: quodlet runs as root (or with
# CAP_SYS_TIME) and reads replies from the network, so a build by the plain
# cmake commands gets what a distribution's build flags would give it. Each
# flag is added only where this compiler and linker take it (-fcf-protection
# is x86 only; a cross compiler may lack others).
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# PIE: the programs are position-independent, so the kernel places them at a
# random address in every run.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ZORVEL_CXX_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()

# FORTIFY needs the optimiser (glibc warns without it). Flags that already set
# it, as a distribution's do, keep their level. The sanitizers check every
# access themselves and want the plain functions to intercept.
set(zorvel_flags " ${CMAKE_CXX_FLAGS} ")
if(NOT zorvel_flags MATCHES "_FORTIFY_SOURCE" AND NOT ZORVEL_SANITIZE AND NOT ZORVEL_FUZZ)
  if(zorvel_flags MATCHES "(^| )-O[1-3sgz]?( |$)")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  else()
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endif()

# Full RELRO: the relocations are resolved at start and then made read-only.
check_linker_flag(CXX "-Wl,-z,relro,-z,now" ZORVEL_LD_HAS_RELRO_NOW)
if(ZORVEL_LD_HAS_RELRO_NOW)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

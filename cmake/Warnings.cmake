# Project-wide warning and floating-point flags, applied through murmelo_warnings.
add_library(murmelo_warnings INTERFACE)
target_compile_options(murmelo_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  # Cue synthesis, resampling and metering are defined in exact 32-bit float steps: no contraction
  # into fused multiply-adds, no fast-math, no host-specific instruction sets.
  -ffp-contract=off)
if(MURMELO_WERROR)
  target_compile_options(murmelo_warnings INTERFACE -Werror)
endif()

# Adds a static library of the project's own code, with the warnings applied and src/ on the include path.
# Every such library is linked into the benchmark program.
function(murmelo_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE murmelo_warnings)
  set_property(GLOBAL APPEND PROPERTY MURMELO_LIBRARIES ${name})
endfunction()

# Adds one of the programs; the integration tests are built after all of them.
function(murmelo_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE murmelo_warnings)
  set_property(GLOBAL APPEND PROPERTY MURMELO_PROGRAMS ${name})
endfunction()

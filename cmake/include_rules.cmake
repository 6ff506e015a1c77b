# sorbel_check_includes(TARGET <name> ROOT <source root> AREAS <area>...)
#
# Makes <name>, a target that reads every source of the engine, secrets/, console/ and the
# programs and fails, naming the file, the line and the rule, when an include breaks the layer
# rules (cmake/check_includes.py says them). Targets that add_dependencies() on it compile only
# after it passed, so an upward include fails the build before any object is compiled rather
# than waiting for a review; the include roots of the areas stop most of these as well, but not
# an include of a program's header, nor a helper program's or a bridge's.
function(sorbel_check_includes)
  cmake_parse_arguments(CHECK "" "TARGET;ROOT" "AREAS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(globs "")
  foreach(top engine secrets console runner mcp duckdb-shell)
    list(APPEND globs ${CHECK_ROOT}/${top}/*.h ${CHECK_ROOT}/${top}/*.cpp)
  endforeach()
  file(GLOB_RECURSE checked_sources CONFIGURE_DEPENDS ${globs})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${CHECK_TARGET}.stamp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_includes.py)
  add_custom_command(OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${script} ${CHECK_ROOT} ${stamp} ${CHECK_AREAS}
    DEPENDS ${script} ${checked_sources}
    COMMENT "Checking includes against the layer rules"
    VERBATIM)
  add_custom_target(${CHECK_TARGET} ALL DEPENDS ${stamp})
endfunction()

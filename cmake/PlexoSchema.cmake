# plexo_schema(TARGET NAME name EMIT dir... [IMPORT dir...] [INCLUDES header...] [LIBS lib...])
# Generates the C++ of the schema packages below the EMIT folders (the IMPORT
# folders are only referred to) into the build tree and compiles it as the
# object library TARGET; its header is "plexo/schema/<name>.h" and declares
# one Plexo::Schema::Register<Key>Package function per package key. The
# object library TARGET_static holds the static initialiser that calls them
# before main: a program links it directly (an archive would drop it).
set(PLEXO_SCHEMA_GENERATOR ${CMAKE_SOURCE_DIR}/plexo/schema/generator/generate.py CACHE INTERNAL "")
set(PLEXO_SCHEMA_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated CACHE INTERNAL "")
# The system interpreter first: version-manager shims cost a start-up each run.
find_program(PLEXO_SCHEMA_PYTHON NAMES python3 PATHS /usr/bin /usr/local/bin NO_DEFAULT_PATH)
find_program(PLEXO_SCHEMA_PYTHON NAMES python3 REQUIRED)

function(plexo_schema target)
  cmake_parse_arguments(ARG "" "NAME" "EMIT;IMPORT;INCLUDES;LIBS" ${ARGN})
  set(out ${PLEXO_SCHEMA_INCLUDE_DIR}/plexo/schema)
  set(schema_files)
  foreach(dir ${ARG_EMIT} ${ARG_IMPORT})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.pschema ${dir}/*.pversions)
    list(APPEND schema_files ${found})
  endforeach()
  file(GLOB generator_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plexo/schema/generator/*.py)
  set(arguments --name ${ARG_NAME} --out ${out} --emit ${ARG_EMIT})
  if(ARG_IMPORT)
    list(APPEND arguments --import ${ARG_IMPORT})
  endif()
  if(ARG_INCLUDES)
    list(APPEND arguments --include ${ARG_INCLUDES})
  endif()
  execute_process(COMMAND ${PLEXO_SCHEMA_PYTHON} ${PLEXO_SCHEMA_GENERATOR} ${arguments} --list
                  OUTPUT_VARIABLE outputs ERROR_VARIABLE problems RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "${problems}")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${PLEXO_SCHEMA_PYTHON} ${PLEXO_SCHEMA_GENERATOR} ${arguments}
    DEPENDS ${schema_files} ${generator_files}
    COMMENT "Generating the ${ARG_NAME} schema"
    VERBATIM)
  add_custom_target(${target}_generate DEPENDS ${outputs})
  set(sources ${outputs})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  set(static_sources ${sources})
  list(FILTER sources EXCLUDE REGEX "_static\\.cpp$")
  list(FILTER static_sources INCLUDE REGEX "_static\\.cpp$")
  foreach(name ${target} ${target}_static)
    if(name STREQUAL target)
      add_library(${name} OBJECT ${sources})
    else()
      add_library(${name} OBJECT ${static_sources})
    endif()
    add_dependencies(${name} ${target}_generate)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${PLEXO_SCHEMA_INCLUDE_DIR})
    target_compile_options(${name} PRIVATE ${OVO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endforeach()
endfunction()

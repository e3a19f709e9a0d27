# plexo_schema(TARGET NAME name EMIT dir... [IMPORT dir...] [INCLUDES header...] [LIBS lib...])
# Generates the C++ of the schema packages below the EMIT folders (the IMPORT
# folders are only referred to) into the build tree and compiles it as the
# object library TARGET. Its headers:
#   plexo/schema/<name>/<registration>.h  one registration's typed classes and
#       type accessors; it includes the headers that its classes' bases and the
#       outer classes of the nested types it names need, and declares the rest,
#       so a unit includes only the headers of the registrations it uses;
#   plexo/schema/<name>.h  every registration's header and one
#       Plexo::Schema::Register<Key>Package function per package key.
# Each registration compiles as <name>/<registration>.cpp (type-name records,
# type table, callback, accessors); a large one also as <registration>.typedN.cpp
# and <registration>.genericN.cpp units of about TYPED_PER_UNIT typed and
# GENERIC_PER_UNIT other types (plexo/schema/generator/layout.py), which build in
# parallel. As the units follow the schema, editing a schema file configures
# again. Generated units keep line tables only (-g1) where the build has debug
# information. The generator prints each registration's totals when they change.
# An IMPORT folder that an earlier plexo_schema call emits is generated first and
# its registrations' headers are included one by one; INCLUDES names the headers
# of other imported folders. The object library TARGET_static holds the static
# initialiser that registers the package keys before main: a program links it
# directly (an archive would drop it).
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
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema_files} ${generator_files})
  set(arguments --name ${ARG_NAME} --out ${out} --emit ${ARG_EMIT})
  set(imports)
  set(import_targets)
  get_property(runs GLOBAL PROPERTY PLEXO_SCHEMA_RUNS)
  foreach(dir ${ARG_IMPORT})
    get_filename_component(dir ${dir} ABSOLUTE)
    set(entry ${dir})
    foreach(run ${runs})
      string(REPLACE "|" ";" run ${run})
      list(GET run 0 run_dir)
      if(run_dir STREQUAL dir)
        list(GET run 1 run_name)
        list(GET run 2 run_target)
        set(entry ${run_name}=${dir})
        list(APPEND import_targets ${run_target}_generate)
      endif()
    endforeach()
    list(APPEND imports ${entry})
  endforeach()
  if(imports)
    list(APPEND arguments --import ${imports})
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
  foreach(dir ${ARG_EMIT})
    get_filename_component(dir ${dir} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY PLEXO_SCHEMA_RUNS "${dir}|${ARG_NAME}|${target}")
  endforeach()
  set(sources ${outputs})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  set(static_sources ${sources})
  list(FILTER sources EXCLUDE REGEX "/${ARG_NAME}_static\\.cpp$")
  list(FILTER static_sources INCLUDE REGEX "/${ARG_NAME}_static\\.cpp$")
  foreach(name ${target} ${target}_static)
    if(name STREQUAL target)
      add_library(${name} OBJECT ${sources})
    else()
      add_library(${name} OBJECT ${static_sources})
    endif()
    add_dependencies(${name} ${target}_generate ${import_targets})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${PLEXO_SCHEMA_INCLUDE_DIR})
    # Most of the program's code is generated and runs rarely: optimised for size.
    target_compile_options(${name} PRIVATE ${OVO_WARNINGS} $<$<CONFIG:Debug,RelWithDebInfo>:-g1>
                           $<$<CONFIG:Release,RelWithDebInfo>:-Os>)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endforeach()
endfunction()

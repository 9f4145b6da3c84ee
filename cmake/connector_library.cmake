# connector_library(<target> DIR <folder under src> [DEPENDS <targets>...] [LINKS <external targets>...])
#
# One library per source folder (its *.cpp, not its subfolders), static unless
# CONNECTOR_LIBRARY_TYPE says SHARED. DEPENDS names the
# connector libraries it stands on; each must have been declared before, so the declaration
# order in src/CMakeLists.txt is the layering and a dependency that runs upward stops the
# configure step. The folders a library may include from (its own and those of everything
# below it) are recorded for the include check of check_layers.cmake.
function(connector_library target)
  cmake_parse_arguments(LIB "" "DIR" "DEPENDS;LINKS" ${ARGN})
  if(NOT LIB_DIR)
    message(FATAL_ERROR "connector_library(${target}): DIR is required")
  endif()
  set(allowed ${LIB_DIR})
  foreach(dep IN LISTS LIB_DEPENDS)
    get_property(known GLOBAL PROPERTY CONNECTOR_ALLOWED_${dep} SET)
    if(NOT known)
      message(FATAL_ERROR "layering: ${target} (${LIB_DIR}) depends on '${dep}', which is not a library "
                          "declared below it")
    endif()
    get_property(dep_allowed GLOBAL PROPERTY CONNECTOR_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY CONNECTOR_ALLOWED_${target} ${allowed})
  list(JOIN allowed "," allowed_text)
  set_property(GLOBAL APPEND PROPERTY CONNECTOR_LAYER_TABLE "${LIB_DIR}=${allowed_text}")
  set_property(GLOBAL APPEND PROPERTY CONNECTOR_LIBRARIES ${target})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${LIB_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${LIB_DIR}/*.hpp)
  set_property(GLOBAL APPEND PROPERTY CONNECTOR_CHECKED_FILES ${sources} ${headers})
  add_library(${target} ${CONNECTOR_LIBRARY_TYPE} ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${LIB_DEPENDS} ${LIB_LINKS})
endfunction()

# After the last connector_library: writes the layer table and makes every library's build
# wait for the include check, so an include that reaches a higher folder fails the build.
function(connector_layer_check)
  get_property(table GLOBAL PROPERTY CONNECTOR_LAYER_TABLE)
  get_property(files GLOBAL PROPERTY CONNECTOR_CHECKED_FILES)
  get_property(libraries GLOBAL PROPERTY CONNECTOR_LIBRARIES)
  set(table_file ${CMAKE_BINARY_DIR}/connector_layers.txt)
  list(JOIN table "\n" table_text)
  file(WRITE ${table_file}.tmp "${table_text}\n")
  file(COPY_FILE ${table_file}.tmp ${table_file} ONLY_IF_DIFFERENT)
  set(stamp ${CMAKE_BINARY_DIR}/connector_layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}/src -DTABLE=${table_file}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${table_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that no library includes a higher layer"
    VERBATIM)
  add_custom_target(connector_layer_check DEPENDS ${stamp})
  foreach(target IN LISTS libraries)
    add_dependencies(${target} connector_layer_check)
  endforeach()
endfunction()

# cmake -DSOURCE_ROOT=<src> -DTABLE=<file> -P check_layers.cmake
#
# TABLE holds one line per library folder: "<folder>=<folder it may include from>,...".
# Every quoted include of a file in a table folder must name a folder that this folder may
# include from, and every folder under SOURCE_ROOT that holds sources must be in the table.
# Fails (non-zero exit) with one line per violation.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_ROOT OR NOT TABLE)
  message(FATAL_ERROR "check_layers: SOURCE_ROOT and TABLE are required")
endif()
file(STRINGS ${TABLE} rows)
set(folders "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${row}")
  set(folder ${CMAKE_MATCH_1})
  string(REPLACE "," ";" allowed "${CMAKE_MATCH_2}")
  list(APPEND folders ${folder})
  set(ALLOWED_${folder} ${allowed})
endforeach()

set(violations "")
file(GLOB_RECURSE all_sources RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/*.cpp ${SOURCE_ROOT}/*.hpp)
foreach(rel IN LISTS all_sources)
  get_filename_component(folder ${rel} DIRECTORY)
  if(folder STREQUAL "")
    continue()  # the process entry stands above every library
  endif()
  if(NOT folder IN_LIST folders)
    list(APPEND violations "${rel}: folder '${folder}' holds sources but has no library in the layer table")
    continue()
  endif()
  file(STRINGS ${SOURCE_ROOT}/${rel} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    get_filename_component(included_folder ${CMAKE_MATCH_1} DIRECTORY)
    if(included_folder IN_LIST folders AND NOT included_folder IN_LIST ALLOWED_${folder})
      list(APPEND violations "${rel}: includes ${CMAKE_MATCH_1}, but ${folder} may not include from ${included_folder}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layer check failed:\n  ${text}")
endif()

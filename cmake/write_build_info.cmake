# Writes BUILD_INFO.json, the build's id, commit and time that ship beside the program:
#   cmake -DOUT=<file> -DSOURCE_DIR=<source tree> [-DPROGRAM=<built executable>] -P write_build_info.cmake
# Run by every build. The file is rewritten when the program was linked after it was written
# or the checkout's commit changed, so each build of a different program gets an id of its
# own while a build that changed nothing keeps the file as it is.
cmake_minimum_required(VERSION 3.25)

if(NOT OUT OR NOT SOURCE_DIR)
  message(FATAL_ERROR "write_build_info.cmake: OUT and SOURCE_DIR are required")
endif()

# The commit, only when SOURCE_DIR is itself the top of a git checkout (not a folder that
# happens to lie inside some other repository).
set(commit "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT top_failed)
    file(REAL_PATH "${top}" top_real)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top_real STREQUAL source_real)
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
                      OUTPUT_VARIABLE head RESULT_VARIABLE head_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT head_failed AND head MATCHES "^[0-9a-f]+$")
        set(commit "${head}")
      endif()
    endif()
  endif()
endif()

if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  string(JSON previous_commit ERROR_VARIABLE not_json GET "${previous}" build_commit)
  set(fresh TRUE)
  if(not_json OR NOT previous_commit STREQUAL commit)
    set(fresh FALSE)
  elseif(PROGRAM AND EXISTS "${PROGRAM}" AND "${PROGRAM}" IS_NEWER_THAN "${OUT}")
    set(fresh FALSE)
  endif()
  if(fresh)
    return()
  endif()
endif()

string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
string(TIMESTAMP stamp "%Y%m%dT%H%M%SZ" UTC)
string(RANDOM LENGTH 8 ALPHABET 0123456789abcdef nonce)
set(build_id "${stamp}-${nonce}")
if(NOT commit STREQUAL "unknown")
  string(SUBSTRING "${commit}" 0 12 short)
  set(build_id "${stamp}-${short}-${nonce}")
endif()

set(content "{\n  \"build_id\": \"${build_id}\",\n  \"build_commit\": \"${commit}\",\n  \"built_at\": \"${built_at}\"\n}\n")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")

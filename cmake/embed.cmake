# velmar_embed(<target> NAMESPACE <ns> FILES <name>=<path> ...)
#   Turns files of the source tree into std::string_view constants at build time.
#   Generates <target>.h declaring `extern const std::string_view <name>;` inside
#   namespace <ns>, and a .cpp holding the bytes; links as a static library.
#   Include it as "embedded/<target>.h".
function(velmar_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/embedded_gen)
  set(header ${outdir}/embedded/${target}.h)
  set(source ${outdir}/${target}.cpp)
  set(names)
  set(paths)
  foreach(entry IN LISTS ARG_FILES)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    list(APPEND names ${name})
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" names_arg "${names}")
  string(REPLACE ";" "|" paths_arg "${paths}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND}
      -DNAMESPACE=${ARG_NAMESPACE} -DTARGET=${target}
      "-DNAMES=${names_arg}" "-DPATHS=${paths_arg}"
      -DHEADER=${header} -DSOURCE=${source}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding files for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${outdir})
endfunction()

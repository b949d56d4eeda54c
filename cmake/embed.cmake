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

# velmar_embed_folder(<target> NAMESPACE <ns> NAME <name> FOLDER <dir>)
#   Embeds every file under <dir> (recursively) as one table of
#   base::EmbeddedFile {path, data}, sorted by path, for texts that come as a
#   folder tree (skills, class texts, personas). A path is the folder's own
#   name, "/", then the path inside it ("embedded/ethos.md"). The generated
#   header "embedded/<target>.h" declares only
#   `extern const std::span<const velmar::base::EmbeddedFile> <name>;` in
#   namespace <ns>; read it through base::EmbeddedTree. The folder is globbed
#   with CONFIGURE_DEPENDS, so added and removed files are seen on the next
#   build; a missing or empty folder gives an empty table.
function(velmar_embed_folder target)
  cmake_parse_arguments(ARG "" "NAMESPACE;NAME;FOLDER" "" ${ARGN})
  set(folder ${ARG_FOLDER})
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  endif()
  get_filename_component(root ${folder} NAME)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/embedded_gen)
  set(header ${outdir}/embedded/${target}.h)
  set(source ${outdir}/${target}.cpp)
  # The file list goes through a file (rewritten only when it changes), so a
  # removed file regenerates the table and long lists stay off the command line.
  set(listfile ${outdir}/${target}.files)
  string(REPLACE ";" "\n" list_content "${files}")
  set(old_content "")
  if(EXISTS ${listfile})
    file(READ ${listfile} old_content)
  endif()
  if(NOT old_content STREQUAL "${list_content}\n")
    file(WRITE ${listfile} "${list_content}\n")
  endif()
  set(deps)
  foreach(f IN LISTS files)
    list(APPEND deps ${folder}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND}
      -DNAMESPACE=${ARG_NAMESPACE} -DTARGET=${target} -DNAME=${ARG_NAME}
      -DFOLDER=${folder} -DROOT=${root} -DLIST=${listfile}
      -DHEADER=${header} -DSOURCE=${source}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_folder_generate.cmake
    DEPENDS ${deps} ${listfile} ${PROJECT_SOURCE_DIR}/cmake/embed_folder_generate.cmake
    COMMENT "Embedding folder ${root} for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${outdir})
  # Only for base/embedded_tree.h (a plain struct); nothing of base is linked in.
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
endfunction()

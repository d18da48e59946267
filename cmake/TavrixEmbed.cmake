# tavrix_embed_files(<name> [BROTLI] FILES <key>=<file>...)
#
# Generates ${CMAKE_CURRENT_BINARY_DIR}/generated/<name>.cpp and .hpp, which carry the files'
# bytes (Brotli compressed with BROTLI) behind `std::span<const EmbeddedFile> <name>()`, and sets
# <name>_SOURCES and <name>_INCLUDE_DIR in the caller's scope. The files are read at build time
# only; the program never opens them.
function(tavrix_embed_files name)
  cmake_parse_arguments(ARG "BROTLI" "" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${out_dir})
  set(depends)
  foreach(pair IN LISTS ARG_FILES)
    string(FIND "${pair}" "=" eq)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    list(APPEND depends ${path})
  endforeach()
  set(flags)
  if(ARG_BROTLI)
    set(flags --brotli)
  endif()
  add_custom_command(
    OUTPUT ${out_dir}/${name}.cpp ${out_dir}/${name}.hpp
    COMMAND tavrix_embed_files ${out_dir} ${name} ${flags} ${ARG_FILES}
    DEPENDS tavrix_embed_files ${depends}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${name}_SOURCES ${out_dir}/${name}.cpp PARENT_SCOPE)
  set(${name}_INCLUDE_DIR ${out_dir} PARENT_SCOPE)
endfunction()

# Loads shared libraries on first use instead of at start-up.
#
#   tallowick_lazy_link(<target> LIBRARIES <file or target>... [FUNCTION_POINTERS <name>...])
#
# Gives <target> (an executable) a small entry for every function the named libraries export. An entry jumps
# through a slot that starts empty; the first call through it loads the library (dlopen by its soname) and
# fills the slot, every later call jumps straight on. With the entries in the executable the linker no longer
# needs the libraries themselves (the target links with --as-needed), so the dynamic loader neither maps nor
# relocates them when the program starts. FUNCTION_POINTERS names variables of these libraries that hold a
# function (GnuTLS's gnutls_free): the executable gets a variable of that name whose function loads the
# library and calls what the library's variable holds. A variable of one of the libraries that is not listed
# there would bring the library back to start-up: the build checks that none of them is still needed.
set(_tallowick_lazy_link_dir ${CMAKE_CURRENT_LIST_DIR})

function(tallowick_lazy_link target)
  cmake_parse_arguments(PARSE_ARGV 1 LAZY "" "" "LIBRARIES;FUNCTION_POINTERS")
  set(_files)
  foreach(_library IN LISTS LAZY_LIBRARIES)
    if(TARGET ${_library})
      list(APPEND _files $<TARGET_FILE:${_library}>)
    else()
      list(APPEND _files ${_library})
    endif()
  endforeach()
  # The script takes its lists joined by "|" (a ";" would split its command-line argument).
  string(JOIN "|" _fileArgument ${_files})
  string(JOIN "|" _pointerArgument ${LAZY_FUNCTION_POINTERS})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy)
  add_custom_command(
    OUTPUT ${_out}/entries.S ${_out}/table.cpp ${_out}/libraries.txt
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF} "-DLIBRARIES=${_fileArgument}" "-DFUNCTION_POINTERS=${_pointerArgument}"
            -DOUTPUT=${_out} -P ${_tallowick_lazy_link_dir}/LazyLinkGenerate.cmake
    DEPENDS ${_files} ${_tallowick_lazy_link_dir}/LazyLinkGenerate.cmake
    COMMENT "Lazy entries for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out}/entries.S ${_out}/table.cpp ${_tallowick_lazy_link_dir}/../tools/lazylink/LazyLink.cpp)
  target_include_directories(${target} PRIVATE ${_tallowick_lazy_link_dir}/../tools/lazylink)
  set_source_files_properties(${_out}/entries.S ${_out}/table.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  # None of the libraries may stay among the program's start-up dependencies.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DPROGRAM=$<TARGET_FILE:${target}> -DSONAMES=${_out}/libraries.txt
            -DCHECK=ON -P ${_tallowick_lazy_link_dir}/LazyLinkGenerate.cmake
    VERBATIM)
endfunction()

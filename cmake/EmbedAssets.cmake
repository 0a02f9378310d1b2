# tessaroke_embed_assets(<target> <dist_dir>)
#
# Makes <target>, a static library holding every file of <dist_dir> as one brotli stream and
# the hashes of its scripts (tessaroke::shell::embedded_assets()). A host tool built from
# src/shell/embed/embed_assets.cpp writes the streams and a small source that pulls them in
# with .incbin, so several megabytes compile in no time. The generator runs again whenever
# the front-end build rewrites index.html or the tool itself changes.
#
# This file also runs in script mode (cmake -P) as the check that comes first in every build.

if(CMAKE_SCRIPT_MODE_FILE)
  # Checked at build time, not configure time: the front end may be built after configuring.
  if(NOT EXISTS "${INDEX}")
    message(FATAL_ERROR "front end not built: run make build (no ${INDEX})")
  endif()
  # The stamp moves only when index.html does, so an unchanged front end regenerates nothing.
  if("${INDEX}" IS_NEWER_THAN "${STAMP}")
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

set(TESSAROKE_EMBED_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tessaroke_embed_assets target dist_dir)
  get_filename_component(dist_dir "${dist_dir}" ABSOLUTE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(generator "${target}_generator")
  set(stamp "${out_dir}/index.html.stamp")
  set(source "${out_dir}/embedded_assets.cpp")
  file(MAKE_DIRECTORY "${out_dir}")

  add_executable(${generator} "${CMAKE_SOURCE_DIR}/src/shell/embed/embed_assets.cpp")
  target_link_libraries(${generator} PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads)

  # A missing index.html as a plain DEPENDS would stop the build generator with its own
  # message before anything runs; this check says what to do instead.
  add_custom_target(${target}_check
    COMMAND "${CMAKE_COMMAND}" "-DINDEX=${dist_dir}/index.html" "-DSTAMP=${stamp}"
            -P "${TESSAROKE_EMBED_ASSETS_SCRIPT}"
    BYPRODUCTS "${stamp}"
    VERBATIM)

  add_custom_command(
    OUTPUT "${source}"
    COMMAND ${generator} "${dist_dir}" "${out_dir}"
    DEPENDS ${generator} "${stamp}"
    COMMENT "Embedding the front end from ${dist_dir}"
    VERBATIM)

  add_library(${target} STATIC "${source}")
  add_dependencies(${target} ${target}_check)
  # Only the record types of shell/assets.h; nothing of tessaroke_lib is linked.
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
endfunction()

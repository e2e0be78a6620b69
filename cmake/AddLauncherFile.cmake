# AddLauncherFile.cmake -- add_launcher_file(): packs a bundle folder into a launcher file.
# SPDX-License-Identifier: MIT
#
#   add_launcher_file(<name>
#     BUNDLE_DIR <folder>          the bundle folder (relative: to the current source folder)
#     OUTPUT <file>                the launcher file (relative: to the current binary folder)
#     [IMAGE <file>]               the bare launcher image; default: CorvexiaLauncher::launcher_image
#     [MKLAUNCHER <program>]       the packaging tool; default: CorvexiaLauncher::mklauncher
#     [LEVEL <1-9>]                compression level; default 7
#     [DEPENDS <file-or-target>...])  what assembles the bundle folder
#
# Adds the target <name> (built by default) that runs mklauncher at build time whenever the
# image, the tool or one of the DEPENDS changed. A bundle folder inside the source tree is also
# watched file by file; one that the build assembles is known only through DEPENDS. Packing is
# reproducible: set SOURCE_DATE_EPOCH in the build's environment to stamp the members.
#
# The same file serves this source tree and the installed CMake package: here the default
# targets are aliases of the tool and the image that this build makes; after
# find_package(CorvexiaLauncher) they are the installed ones, imported.
function(add_launcher_file name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BUNDLE_DIR;OUTPUT;IMAGE;MKLAUNCHER;LEVEL" "DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_launcher_file(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_BUNDLE_DIR OR NOT ARG_OUTPUT)
    message(FATAL_ERROR "add_launcher_file(${name}): BUNDLE_DIR and OUTPUT are required")
  endif()

  get_filename_component(bundle "${ARG_BUNDLE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(depends ${ARG_DEPENDS})
  # A target named in DEPENDS is a dependency on its file: the launcher file is packed again
  # when the tool or the image changes, whether they are built here or installed.
  if(ARG_IMAGE)
    get_filename_component(image "${ARG_IMAGE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND depends "${image}")
  elseif(TARGET CorvexiaLauncher::launcher_image)
    set(image "$<TARGET_FILE:CorvexiaLauncher::launcher_image>")
    list(APPEND depends CorvexiaLauncher::launcher_image)
  else()
    message(FATAL_ERROR "add_launcher_file(${name}): no IMAGE given and no target "
                        "CorvexiaLauncher::launcher_image: call find_package(CorvexiaLauncher) first")
  endif()
  if(ARG_MKLAUNCHER)
    set(tool "${ARG_MKLAUNCHER}")
    if(IS_ABSOLUTE "${tool}")
      list(APPEND depends "${tool}")
    endif()
  elseif(TARGET CorvexiaLauncher::mklauncher)
    set(tool "$<TARGET_FILE:CorvexiaLauncher::mklauncher>")
    list(APPEND depends CorvexiaLauncher::mklauncher)
  else()
    message(FATAL_ERROR "add_launcher_file(${name}): no MKLAUNCHER given and no target "
                        "CorvexiaLauncher::mklauncher: call find_package(CorvexiaLauncher) first")
  endif()
  set(level_option)
  if(ARG_LEVEL)
    set(level_option "--level=${ARG_LEVEL}")
  endif()

  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${bundle}" NORMALIZE in_source)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${bundle}" NORMALIZE in_binary)
  if(in_source AND NOT in_binary AND IS_DIRECTORY "${bundle}")
    file(GLOB_RECURSE bundle_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${bundle}/*")
    list(APPEND depends ${bundle_files})
  endif()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${tool}" --quiet ${level_option} "${image}" "${bundle}" "${output}"
    DEPENDS ${depends}
    COMMENT "Packing the launcher file ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()

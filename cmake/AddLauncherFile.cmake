# AddLauncherFile.cmake -- add_launcher_file(): packs a bundle folder into a launcher file.
# SPDX-License-Identifier: MIT
#
#   add_launcher_file(<name>
#     BUNDLE_DIR <folder>          the bundle folder (relative: to the current source folder)
#     OUTPUT <file>                the launcher file (relative: to the current binary folder)
#     [IMAGE <file>]               the bare launcher image to pack behind
#     [MACHINE <machine>]          or the package's image for this machine (x86-64, aarch64)
#     [MKLAUNCHER <program>]       the packaging tool; default: CorvexiaLauncher::mklauncher
#     [LEVEL <1-9>]                compression level; default 7
#     [DEPENDS <file-or-target>...])  what assembles the bundle folder
#
# Adds the target <name> (built by default) that runs mklauncher at build time whenever an
# image, the tool or one of the DEPENDS changed. Without IMAGE or MACHINE, mklauncher packs with
# the image for the machine that the bundle's programs (its ELF files, at any depth) are built
# for, from the images that it was installed with; a bundle without any (scripts and data) gets
# the image for the machine that mklauncher runs on, with a note in the build's output. A bundle
# folder inside the source tree is also watched file by file; one that the build assembles is
# known only through DEPENDS. Packing is reproducible: each member keeps its own time, and
# SOURCE_DATE_EPOCH in the build's environment takes later times back to it.
#
# The same file serves this source tree and the installed CMake package: here the tool is the
# one this build makes, which finds this build's images; after find_package(CorvexiaLauncher) it
# is the installed one, imported, with the installed images. CorvexiaLauncher_IMAGES names the
# images (targets here, files once installed) that a launcher file is packed again after.
function(add_launcher_file name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BUNDLE_DIR;OUTPUT;IMAGE;MACHINE;MKLAUNCHER;LEVEL"
                        "DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_launcher_file(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_BUNDLE_DIR OR NOT ARG_OUTPUT)
    message(FATAL_ERROR "add_launcher_file(${name}): BUNDLE_DIR and OUTPUT are required")
  endif()
  if(ARG_IMAGE AND ARG_MACHINE)
    message(FATAL_ERROR "add_launcher_file(${name}): IMAGE or MACHINE, not both")
  endif()

  get_filename_component(bundle "${ARG_BUNDLE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(depends ${ARG_DEPENDS})
  # A target named in DEPENDS is a dependency on its file: the launcher file is packed again
  # when the tool or an image changes, whether they are built here or installed.
  set(image_args)
  if(ARG_IMAGE)
    get_filename_component(image "${ARG_IMAGE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND depends "${image}")
    set(image_args "${image}")
  elseif(DEFINED CorvexiaLauncher_IMAGES)
    list(APPEND depends ${CorvexiaLauncher_IMAGES})
    if(ARG_MACHINE)
      set(image_args --machine "${ARG_MACHINE}")
    endif()
  else()
    message(FATAL_ERROR "add_launcher_file(${name}): no IMAGE given and no images known "
                        "(CorvexiaLauncher_IMAGES): call find_package(CorvexiaLauncher) first")
  endif()
  if(ARG_MKLAUNCHER)
    set(tool "${ARG_MKLAUNCHER}")
    if(IS_ABSOLUTE "${tool}")
      list(APPEND depends "${tool}")
    endif()
  elseif(TARGET CorvexiaLauncher::mklauncher)
    # Named as a target, so that a build for another machine runs the tool under its emulator
    # (CMAKE_CROSSCOMPILING_EMULATOR), never as a program of this machine.
    set(tool CorvexiaLauncher::mklauncher)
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
    COMMAND "${tool}" --quiet ${level_option} ${image_args} "${bundle}" "${output}"
    DEPENDS ${depends}
    COMMENT "Packing the launcher file ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()

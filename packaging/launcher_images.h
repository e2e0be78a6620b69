// launcher_images.h -- the launcher images installed with mklauncher, one a machine, and the
// machine that a bundle's programs are built for, which picks the image.
// SPDX-License-Identifier: MIT
//
// A launcher image runs on one machine (x86-64 or aarch64), and so do the programs of a bundle:
// a launcher file whose image can't run where its client can is of no use. The images lie below
// one folder of the install prefix, each in a folder named after its machine
// ("aarch64/corvexia-launcher-image"); mklauncher finds that folder relative to its own, so that
// a relocated prefix or an unpacked package works as well as the install it came from.
#ifndef PACKAGING_LAUNCHER_IMAGES_H_
#define PACKAGING_LAUNCHER_IMAGES_H_

#include <cstdint>
#include <string>

/// The file name of an image in its machine's folder.
constexpr char kImageFileName[] = "corvexia-launcher-image";

/// The ELF machine (e_machine) of the launcher images that `name` names: the names that
/// machine_name gives ("x86-64", "aarch64"), and what uname -m and Debian call them ("x86_64",
/// "amd64", "arm64"). Returns 0 with `machine` set; -1 for a name of no such machine.
[[nodiscard]] int parse_image_machine(const std::string& name, std::uint16_t* machine);

/// The machine that the programs of the bundle folder `bundle_dir` are built for: each regular
/// ELF file in it, at any depth (links are not followed), names one. Returns 1 with `machine` set
/// when they all name the same; 0 when there is no ELF file at all (a bundle of scripts and
/// data); -1 with `error` set to one line when two name different machines ("the bundle's
/// programs are for different machines: bin/a is for x86-64, lib/b.so for aarch64"), or when a
/// folder or a file of the bundle can't be read.
[[nodiscard]] int bundle_machine(const std::string& bundle_dir, std::uint16_t* machine,
                                 std::string* error);

/// The machine that this mklauncher is built for and runs on (under an emulator, the emulated
/// one), as ELF names it (EM_X86_64, EM_AARCH64): the image for a bundle that names none.
std::uint16_t host_machine();

/// Checks that the image `image_path`, for `image_machine`, suits the programs of `bundle_dir`.
/// Returns 0 when it does, or when the bundle has no ELF program; -1 with `error` set to one line
/// "cannot use image <path>: the bundle's programs are for aarch64; the image is for x86-64", or
/// what bundle_machine found wrong.
[[nodiscard]] int check_image_machine(const std::string& image_path, std::uint16_t image_machine,
                                      const std::string& bundle_dir, std::string* error);

/// The folder of the images installed with the running program: its own folder, then the path
/// from the install's bin/ to the images' folder, as the build was configured. Empty when the
/// program's own path can't be read.
std::string installed_image_dir();

/// Finds the image for `machine` below `image_dir`: "<image_dir>/<machine name>/" +
/// kImageFileName, which must be an image for that machine. Returns 0 with `path` set; -1 with
/// `error` set to one line when there is none, or a file there is not the image it should be.
[[nodiscard]] int find_installed_image(const std::string& image_dir, std::uint16_t machine,
                                       std::string* path, std::string* error);

#endif  // PACKAGING_LAUNCHER_IMAGES_H_

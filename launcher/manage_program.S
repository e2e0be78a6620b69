/* manage_program.S -- the bytes of the bundle's own program, in the launcher image's file. */
/* SPDX-License-Identifier: MIT */
/* MANAGE_PROGRAM is the path of the built program, as a string (the build defines it).
 *
 * A section that is not loaded (no "a" flag): the bytes lie in the image's file, where
 * manage_program.cc finds them by the section's name, and are never part of the launch's memory,
 * not even as pages that the kernel maps in beside those the launch touches. */
        .section .corvexia_manage, "", %progbits
        .incbin MANAGE_PROGRAM

/* One byte that manage_program.cc reads, so that this object is linked in with it. */
        .section .rodata
        .globl manage_program_linked
manage_program_linked:
        .byte 1

        .section .note.GNU-stack, "", %progbits

// english.cc -- every message that the programs show in the user's language, in English as they
// write it: what each language's table translates, row for row.
// SPDX-License-Identifier: MIT
//
// The placeholders: {product} is the product's name; {path} and {folder} a path, on one line,
// between the quotation marks of the message's language; {reason} why the system refused (one of
// the reasons at the end, itself translated); {free} and {needed} whole megabytes; {percent} a
// whole number from 0 to 100; {problem} and {alternative} two sentences of the messages above. A
// new message gets a row here and one in every language's file, with the same placeholders.
#include <iterator>

#include "translations/tables.h"

// A long message is split over lines; each ends with a comma.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const char* const kEnglishMessages[] = {
    // ---- The summaries of the notices.
    // The summary of a notice: the launch stopped while installing.
    "Installing {product} failed",
    // The summary of a notice: the launch stopped at the desktop entry (the icon on the desktop,
    // the menu entry).
    "Putting {product} on the desktop failed",
    // The summary of a notice: everything was installed, but the file manager could not be asked to
    // open the folder.
    "Opening the {product} folder failed",
    // The summary of a warning: the application works, but its icon could not be put on the
    // desktop.
    "{product} is installed, but not on the desktop",
    // The summary of the progress notification of a long install.
    "Installing {product}",
    // The summary of the short notice at the end of a successful long install.
    "{product} is ready",

    // ---- The progress of a long install, and its end.
    // The body of the progress notification: the percentage unpacked, 0 to 100.
    "{percent} %",
    // The progress line on a terminal, rewritten in place as the percentage grows.
    "Installing {product}: {percent} %",
    // The body of the ready notice: the application's folder opens in the file manager.
    "Its folder opens now.",

    // ---- Why a launch failed and what to do: the body of a failure notice.
    // {path} is a program of the application, which is running and so cannot be replaced.
    "“{path}” is in use ({reason}): {product} is running. Close {product}, then start the launcher "
    "file again.",
    // {folder} is the temporary folder ("/tmp"); {free} and {needed} are whole megabytes.
    "The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
    "MB there for a moment. Free some space there (delete large files you no longer need from it, "
    "or restart the computer, which empties it), then start the launcher file again.",
    // {folder} is the temporary folder ("/tmp").
    "The temporary folder “{folder}” is full ({reason}): installing {product} needs room there for "
    "a moment. Free some space there (delete large files you no longer need from it, or restart "
    "the computer, which empties it), then start the launcher file again.",
    // {path} is the folder of the launcher file; {free} and {needed} are whole megabytes.
    "“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
    "space on the disk, or move the launcher file to a folder with more room, then start the "
    "launcher file again.",
    "There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
    "launcher file again.",
    // {path} is the folder of the launcher file, or a file or folder in it.
    "“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
    "such as your Downloads folder, and start it there.",
    "“{path}” cannot be written ({reason}).",
    // {path} is a temporary file in the temporary folder.
    "The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
    "file again.",
    // {path} is a file where the application needs a folder.
    "“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
    "start the launcher file again.",
    "“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
    "“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
    "the launcher file again.",
    "The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
    "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
    "No new process could be started ({reason}). Close some programs, then start the launcher file "
    "again.",
    "The launch stopped ({reason}).", "The launcher could not use “{path}” ({reason}).",
    // {folder} is the application's folder.
    "{product} is installed in “{folder}”; open that folder to start it.",
    "The folder of the launcher file could not be found.",
    // {folder} is the folder of the launcher file.
    "The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
    "download it again.",
    "The launcher file may be damaged. Download it again.",
    // {path} is a file of the application (its desktop entry template) or the launcher file.
    "“{path}” is incomplete or damaged. Download the launcher file again.",
    "The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
    "changed. Download the launcher file again.",
    "The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
    "changed. Move the launcher file into a folder of its own and start it there, or download it "
    "again.",
    "The new version of {product} replaces the folder “{path}”, which holds files you added: "
    "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
    "{files} and {count} more",
    // {path} is a folder on the way to the launcher file whose name is not UTF-8 (made on a system
    // of another character set), which no desktop entry can name.
    "The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
    "{product} from there. Rename the folder, or move the launcher file into another folder, then "
    "start the launcher file again.",
    // {path} is a folder on the way to the launcher file that other users can change, so that they
    // could swap the installed program.
    "Other users of this computer can change “{path}”, and so could change {product} once it is "
    "installed there. Move the launcher file into a folder of your own, such as your Downloads "
    "folder or your home folder, and start it again.",
    // {path} is a folder on the way to the launcher file whose owner and permissions could not be
    // read.
    "“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
    "such as your Downloads folder or your home folder, and start it again.",

    // ---- The warning that the application is installed but its entry is not on the desktop.
    // The first sentence of the warning that the icon is not on the desktop: why. {folder} is the
    // desktop folder.
    "There is no desktop folder “{folder}” ({reason}).",
    // {path} is a file where a folder on the way to the desktop folder must be.
    "“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
    "The desktop folder “{folder}” is no folder ({reason}).",
    // {path} is a folder at the name of the desktop entry (the icon's file).
    "The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
    "The desktop folder “{folder}” cannot be written ({reason}).",
    "There is no room in the desktop folder “{folder}” ({reason}).",
    "The entry could not be put into the desktop folder “{folder}” ({reason}).",
    // The second sentence of that warning: where the application starts from. {folder} is its
    // folder.
    "{product} can be started from the applications menu, or from its folder “{folder}”.",
    // The same, where there is no applications menu to put it in.
    "{product} can be started from its folder “{folder}”.",
    // The two sentences of that warning, one after the other.
    "{problem} {alternative}",

    // ---- Removing the application, from its desktop action.
    // The name of the desktop action (a right-click on the entry) that removes the application.
    "Remove {product}",
    // The question before a removal, and what it does; its two answers.
    "Remove {product}?",
    "{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
    "menu entry. Your settings and files stay.",
    "Remove", "Keep",
    // The summaries of the notices after a removal, or when it did not happen.
    "{product} was removed", "{product} was not removed",
    // What stays after a removal: the user's own data ({path}, {folder}), and the launcher file.
    "Your settings stay in “{path}”.", "Your files stay in “{folder}”.",
    "Start the launcher file again to install {product} again.",
    // Why a removal did not happen, and how to remove by hand. {folder} is the application's
    // folder; {desktop} and {menu} are its entries on the desktop and in the menu.
    "{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
    "Delete the folder “{folder}” to remove it.",
    "This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
    "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
    // {path} is what could not be removed.
    "“{path}” could not be removed ({reason}). Nothing was changed.",
    "“{path}” could not be removed ({reason}).",

    // ---- Going back to the version before the last update, from its desktop action.
    // The name of the desktop action.
    "Go back to the previous version",
    // The notice after going back ({folder} is the application's folder), and when it did not.
    "{product} went back to its previous version",
    "The version of {product} from before its last update is back in “{folder}”. Your settings "
    "and files stay.",
    "{product} did not go back", "There is no earlier version of {product} to go back to.",
    // {path} is what could not be put back.
    "“{path}” could not be put back ({reason}).",

    // ---- The reasons the system gives, as the C library words them in English (strerror);
    // {reason} in the messages above is one of these.
    "Operation not permitted",            // EPERM
    "No such file or directory",          // ENOENT
    "Input/output error",                 // EIO
    "Resource temporarily unavailable",   // EAGAIN
    "Cannot allocate memory",             // ENOMEM
    "Permission denied",                  // EACCES
    "Device or resource busy",            // EBUSY
    "File exists",                        // EEXIST
    "Invalid cross-device link",          // EXDEV
    "Not a directory",                    // ENOTDIR
    "Is a directory",                     // EISDIR
    "Invalid argument",                   // EINVAL
    "Too many open files in system",      // ENFILE
    "Too many open files",                // EMFILE
    "Text file busy",                     // ETXTBSY
    "File too large",                     // EFBIG
    "No space left on device",            // ENOSPC
    "Read-only file system",              // EROFS
    "Too many links",                     // EMLINK
    "File name too long",                 // ENAMETOOLONG
    "Too many levels of symbolic links",  // ELOOP
    "Directory not empty",                // ENOTEMPTY
    "Disk quota exceeded",                // EDQUOT
    "Stale file handle",                  // ESTALE
};
// NOLINTEND(bugprone-suspicious-missing-comma)

const std::size_t kEnglishMessageCount = std::size(kEnglishMessages);

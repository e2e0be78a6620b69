// fr.cc -- the messages in French.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in French. GNOME's French:
// "vous", « … » around names, a no-break space (\u00a0) inside the guillemets and before ":", a
// narrow one (\u202f) before ";" and "%", "dossier", "bureau", "lanceur" for the desktop entry; the
// launcher file is the "fichier d’installation".
#include <iterator>

#include "translations/tables.h"

namespace {

constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "L’installation de {product} a échoué"},
    {"Putting {product} on the desktop failed", "Impossible de placer {product} sur le bureau"},
    {"Opening the {product} folder failed", "Impossible d’ouvrir le dossier de {product}"},
    {"{product} is installed, but not on the desktop",
     "{product} est installé, mais pas sur le bureau"},
    {"Installing {product}", "Installation de {product}"},
    {"{product} is ready", "{product} est prêt"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}\u202f%"},
    {"Installing {product}: {percent} %", "Installation de {product}\u00a0: {percent}\u202f%"},
    {"Its folder opens now.", "Son dossier s’ouvre maintenant."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "«\u00a0{path}\u00a0» est en cours d’utilisation ({reason})\u00a0: {product} est en cours "
     "d’exécution. Fermez {product}, puis relancez le fichier d’installation."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "Le dossier temporaire «\u00a0{folder}\u00a0» dispose de {free}\u00a0Mo libres, et "
     "l’installation de {product} y nécessite momentanément {needed}\u00a0Mo. Libérez de l’espace "
     "dans ce dossier (supprimez-en les gros fichiers dont vous n’avez plus besoin, ou redémarrez "
     "l’ordinateur, ce qui le vide), puis relancez le fichier d’installation."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "Le dossier temporaire «\u00a0{folder}\u00a0» est plein ({reason})\u00a0: l’installation de "
     "{product} y nécessite momentanément de l’espace. Libérez de l’espace dans ce dossier "
     "(supprimez-en les gros fichiers dont vous n’avez plus besoin, ou redémarrez l’ordinateur, ce "
     "qui le vide), puis relancez le fichier d’installation."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "«\u00a0{path}\u00a0» dispose de {free}\u00a0Mo libres, et l’installation de {product} y "
     "nécessite {needed}\u00a0Mo. Libérez de l’espace sur le disque ou déplacez le fichier "
     "d’installation dans un dossier disposant de plus d’espace, puis relancez-le."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "Il n’y a plus d’espace pour «\u00a0{path}\u00a0» ({reason}). Libérez de l’espace sur le "
     "disque, puis relancez le fichier d’installation."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "«\u00a0{path}\u00a0» n’est pas accessible en écriture ({reason}). Déplacez le fichier "
     "d’installation dans un dossier où vous pouvez écrire, comme votre dossier Téléchargements, "
     "et lancez-le depuis cet endroit."},
    {"“{path}” cannot be written ({reason}).",
     "«\u00a0{path}\u00a0» n’est pas accessible en écriture ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "Le fichier temporaire «\u00a0{path}\u00a0» fait obstacle ({reason}). Patientez un instant, "
     "puis relancez le fichier d’installation."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "«\u00a0{path}\u00a0» fait obstacle ({reason})\u00a0: {product} a besoin d’un dossier à cet "
     "endroit. Déplacez-le ou renommez-le, puis relancez le fichier d’installation."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "«\u00a0{path}\u00a0» fait obstacle ({reason}). Déplacez-le ou renommez-le, puis relancez le "
     "fichier d’installation."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "«\u00a0{path}\u00a0» est un dossier là où {product} a besoin d’un fichier ({reason}). "
     "Déplacez-le ou renommez-le, puis relancez le fichier d’installation."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "Le lecteur de «\u00a0{path}\u00a0» ne peut pas contenir de fichiers aussi gros ({reason}). "
     "Déplacez le fichier d’installation sur un lecteur formaté en exFAT, NTFS ou ext4, puis "
     "relancez le fichier d’installation."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "Impossible de démarrer un nouveau processus ({reason}). Fermez quelques programmes, puis "
     "relancez le fichier d’installation."},
    {"The launch stopped ({reason}).", "L’installation s’est interrompue ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "Le fichier d’installation n’a pas pu utiliser «\u00a0{path}\u00a0» ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} est installé dans «\u00a0{folder}\u00a0»\u202f; ouvrez ce dossier pour le lancer."},
    {"The folder of the launcher file could not be found.",
     "Le dossier du fichier d’installation est introuvable."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "Impossible d’extraire l’application dans «\u00a0{folder}\u00a0». Le fichier d’installation "
     "est peut-être endommagé\u00a0: téléchargez-le à nouveau."},
    {"The launcher file may be damaged. Download it again.",
     "Le fichier d’installation est peut-être endommagé. Téléchargez-le à nouveau."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "«\u00a0{path}\u00a0» est incomplet ou endommagé. Téléchargez à nouveau le fichier "
     "d’installation."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "Le fichier d’installation ne contient pas {product} en entier\u00a0: «\u00a0{path}\u00a0» y "
     "manque. Rien n’a été modifié. Téléchargez à nouveau le fichier d’installation."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "Le fichier d’installation remplacerait «\u00a0{path}\u00a0», qui ne fait pas partie de "
     "{product}. Rien n’a été modifié. Placez le fichier d’installation dans un dossier à lui et "
     "lancez-le là, ou téléchargez-le à nouveau."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "La nouvelle version de {product} remplace le dossier «\u00a0{path}\u00a0», qui contient des "
     "fichiers que vous avez ajoutés\u00a0: {files}. Rien n’a été modifié. Déplacez-les ailleurs, "
     "puis relancez le fichier d’installation."},
    {"{files} and {count} more", "{files} et {count} autres"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "Le nom du dossier «\u00a0{path}\u00a0» n’est pas du texte UTF-8\u00a0: le bureau et le menu "
     "ne peuvent donc pas lancer {product} depuis cet emplacement. Renommez le dossier ou déplacez "
     "le fichier d’installation dans un autre dossier, puis relancez le fichier d’installation."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "D’autres utilisateurs de cet ordinateur peuvent modifier «\u00a0{path}\u00a0» et pourraient "
     "donc modifier {product} une fois installé à cet endroit. Déplacez le fichier d’installation "
     "dans un dossier qui vous appartient, comme votre dossier Téléchargements ou votre dossier "
     "personnel, puis relancez-le."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "«\u00a0{path}\u00a0» n’a pas pu être vérifié ({reason}). Déplacez le fichier d’installation "
     "dans un dossier qui vous appartient, comme votre dossier Téléchargements ou votre dossier "
     "personnel, puis relancez-le."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "Le dossier du bureau «\u00a0{folder}\u00a0» n’existe pas ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "«\u00a0{path}\u00a0» bloque l’accès au dossier du bureau «\u00a0{folder}\u00a0» ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "Le dossier du bureau «\u00a0{folder}\u00a0» n’est pas un dossier ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "Le dossier du bureau «\u00a0{folder}\u00a0» contient un dossier «\u00a0{path}\u00a0» à "
     "l’emplacement du lanceur ({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "Le dossier du bureau «\u00a0{folder}\u00a0» n’est pas accessible en écriture ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "Il n’y a plus d’espace dans le dossier du bureau «\u00a0{folder}\u00a0» ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "Impossible de placer le lanceur dans le dossier du bureau «\u00a0{folder}\u00a0» "
     "({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} peut être lancé depuis le menu des applications ou depuis son dossier "
     "«\u00a0{folder}\u00a0»."},
    {"{product} can be started from its folder “{folder}”.",
     "{product} peut être lancé depuis son dossier «\u00a0{folder}\u00a0»."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "Supprimer {product}"},
    {"Remove {product}?", "Supprimer {product}\u00a0?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} et tout le contenu de son dossier «\u00a0{folder}\u00a0» seront supprimés, ainsi "
     "que son icône sur le bureau et son entrée de menu. Vos réglages et vos fichiers sont "
     "conservés."},
    {"Remove", "Supprimer"},
    {"Keep", "Conserver"},
    {"{product} was removed", "{product} a été supprimé"},
    {"{product} was not removed", "{product} n’a pas été supprimé"},
    {"Your settings stay in “{path}”.", "Vos réglages restent dans «\u00a0{path}\u00a0»."},
    {"Your files stay in “{folder}”.", "Vos fichiers restent dans «\u00a0{folder}\u00a0»."},
    {"Start the launcher file again to install {product} again.",
     "Relancez le fichier d’installation pour installer {product} à nouveau."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "{product} dans «\u00a0{folder}\u00a0» a été installé par un lanceur qui n’a gardé aucune "
     "liste de ce qu’il a installé. Supprimez le dossier «\u00a0{folder}\u00a0» pour le retirer."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "Ce bureau ne permet pas de vous demander d’abord, rien n’a donc été supprimé. Pour supprimer "
     "{product} à la main, supprimez son dossier «\u00a0{folder}\u00a0» et ses lanceurs "
     "«\u00a0{desktop}\u00a0» et «\u00a0{menu}\u00a0»."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "«\u00a0{path}\u00a0» n’a pas pu être supprimé ({reason}). Rien n’a été modifié."},
    {"“{path}” could not be removed ({reason}).",
     "«\u00a0{path}\u00a0» n’a pas pu être supprimé ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Revenir à la version précédente"},
    {"{product} went back to its previous version", "{product} est revenu à sa version précédente"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "La version de {product} d’avant sa dernière mise à jour est de retour dans « {folder} ». Vos "
     "réglages et vos fichiers restent."},
    {"{product} did not go back", "{product} n’est pas revenu en arrière"},
    {"There is no earlier version of {product} to go back to.",
     "Il n’y a pas de version antérieure de {product} à laquelle revenir."},
    {"“{path}” could not be put back ({reason}).",
     "« {path} » n’a pas pu être remis en place ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Opération non permise"},                             // EPERM
    {"No such file or directory", "Aucun fichier ou dossier de ce type"},             // ENOENT
    {"Input/output error", "Erreur d’entrée/sortie"},                                 // EIO
    {"Resource temporarily unavailable", "Ressource temporairement non disponible"},  // EAGAIN
    {"Cannot allocate memory", "Impossible d’allouer de la mémoire"},                 // ENOMEM
    {"Permission denied", "Permission non accordée"},                                 // EACCES
    {"Device or resource busy", "Périphérique ou ressource occupé"},                  // EBUSY
    {"File exists", "Le fichier existe"},                                             // EEXIST
    {"Invalid cross-device link", "Lien entre périphériques non valable"},            // EXDEV
    {"Not a directory", "N’est pas un dossier"},                                      // ENOTDIR
    {"Is a directory", "Est un dossier"},                                             // EISDIR
    {"Invalid argument", "Argument non valable"},                                     // EINVAL
    {"Too many open files in system", "Trop de fichiers ouverts dans le système"},    // ENFILE
    {"Too many open files", "Trop de fichiers ouverts"},                              // EMFILE
    {"Text file busy", "Fichier exécutable occupé"},                                  // ETXTBSY
    {"File too large", "Fichier trop volumineux"},                                    // EFBIG
    {"No space left on device", "Aucun espace disponible sur le périphérique"},       // ENOSPC
    {"Read-only file system", "Système de fichiers accessible en lecture seule"},     // EROFS
    {"Too many links", "Trop de liens"},                                              // EMLINK
    {"File name too long", "Nom de fichier trop long"},                             // ENAMETOOLONG
    {"Too many levels of symbolic links", "Trop de niveaux de liens symboliques"},  // ELOOP
    {"Directory not empty", "Le dossier n’est pas vide"},                           // ENOTEMPTY
    {"Disk quota exceeded", "Quota d’espace disque dépassé"},                       // EDQUOT
    {"Stale file handle", "Descripteur de fichier obsolète"},                       // ESTALE
};

}  // namespace

// Rows and count both come from the same array, so they cannot disagree: a new row in kRows is
// counted at the next build. The count is of rows, not of strings, so a message and its French
// text add one. The values are matched to the members of MessageTable by position, which is why
// the empty braces stand in second place: they give that member its default value and keep the
// rows and the count in the places after it. kRows is out of reach by name from other files, so
// its rows are reached through this table.
const MessageTable kFrenchMessages = {"fr", {}, kRows, std::size(kRows)};

// es.cc -- the messages in Spanish.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Spanish. GNOME's Spanish:
// "usted", «…» around names, "carpeta", "escritorio", "lanzador" for the desktop entry; the
// launcher file is the "archivo de instalación".
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs each English message with its Spanish text and offers the pairs as one table under the
// code "es". The English half is the key, so it has to equal the string in kEnglishMessages byte
// for byte, curly quotes included; where a literal is split over lines makes no difference, since
// adjacent literals join. Placeholders keep their English names in both halves, though the Spanish
// may place them elsewhere in the sentence. Some rows fill others: "Permission denied" becomes
// "Permiso denegado", which as {reason} gives "No se puede escribir en «{path}» (Permiso
// denegado).", so the reasons carry no full stop of their own.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "No se pudo instalar {product}"},
    {"Putting {product} on the desktop failed", "No se pudo añadir {product} al escritorio"},
    {"Opening the {product} folder failed", "No se pudo abrir la carpeta de {product}"},
    {"{product} is installed, but not on the desktop",
     "{product} está instalado, pero no en el escritorio"},
    {"Installing {product}", "Instalando {product}"},
    {"{product} is ready", "{product} está listo"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent} %"},
    {"Installing {product}: {percent} %", "Instalando {product}: {percent} %"},
    {"Its folder opens now.", "Ahora se abrirá su carpeta."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "«{path}» está en uso ({reason}): {product} se está ejecutando. Cierre {product} y vuelva a "
     "iniciar el archivo de instalación."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "La carpeta temporal «{folder}» tiene {free} MB libres y la instalación de {product} necesita "
     "{needed} MB en ella durante un momento. Libere espacio en ella (elimine los archivos grandes "
     "que ya no necesite o reinicie el equipo, lo que la vacía) y vuelva a iniciar el archivo de "
     "instalación."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "La carpeta temporal «{folder}» está llena ({reason}): la instalación de {product} necesita "
     "espacio en ella durante un momento. Libere espacio en ella (elimine los archivos grandes que "
     "ya no necesite o reinicie el equipo, lo que la vacía) y vuelva a iniciar el archivo de "
     "instalación."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "«{path}» tiene {free} MB libres y la instalación de {product} necesita {needed} MB en ella. "
     "Libere espacio en el disco o mueva el archivo de instalación a una carpeta con más espacio y "
     "vuelva a iniciarlo."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "No hay espacio para «{path}» ({reason}). Libere espacio en el disco y vuelva a iniciar el "
     "archivo de instalación."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "No se puede escribir en «{path}» ({reason}). Mueva el archivo de instalación a una carpeta "
     "en la que pueda escribir, como su carpeta Descargas, e inícielo allí."},
    {"“{path}” cannot be written ({reason}).", "No se puede escribir en «{path}» ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "El archivo temporal «{path}» estorba ({reason}). Espere un momento y vuelva a iniciar el "
     "archivo de instalación."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "«{path}» estorba ({reason}): {product} necesita una carpeta en ese lugar. Muévalo o cámbiele "
     "el nombre y vuelva a iniciar el archivo de instalación."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "«{path}» estorba ({reason}). Muévalo o cámbiele el nombre y vuelva a iniciar el archivo de "
     "instalación."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "«{path}» es una carpeta donde {product} necesita un archivo ({reason}). Muévala o cámbiele "
     "el nombre y vuelva a iniciar el archivo de instalación."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "La unidad de «{path}» no puede guardar archivos tan grandes ({reason}). Mueva el archivo de "
     "instalación a una unidad formateada con exFAT, NTFS o ext4 y vuelva a iniciar el archivo de "
     "instalación."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "No se pudo iniciar un proceso nuevo ({reason}). Cierre algunos programas y vuelva a iniciar "
     "el archivo de instalación."},
    {"The launch stopped ({reason}).", "La instalación se detuvo ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "El archivo de instalación no pudo usar «{path}» ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} está instalado en «{folder}»; abra esa carpeta para iniciarlo."},
    {"The folder of the launcher file could not be found.",
     "No se pudo encontrar la carpeta del archivo de instalación."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "No se pudo desempaquetar la aplicación en «{folder}». Puede que el archivo de instalación "
     "esté dañado: descárguelo de nuevo."},
    {"The launcher file may be damaged. Download it again.",
     "Puede que el archivo de instalación esté dañado. Descárguelo de nuevo."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "«{path}» está incompleto o dañado. Descargue de nuevo el archivo de instalación."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "El archivo de instalación no contiene {product} completo: le falta «{path}». No se ha "
     "cambiado nada. Descargue de nuevo el archivo de instalación."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "El archivo de instalación reemplazaría «{path}», que no forma parte de {product}. No se ha "
     "cambiado nada. Mueva el archivo de instalación a una carpeta propia e inícielo allí, o "
     "descárguelo de nuevo."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "La nueva versión de {product} reemplaza la carpeta «{path}», que contiene archivos que usted "
     "añadió: {files}. No se ha cambiado nada. Muévalos a otro lugar y vuelva a iniciar el archivo "
     "de instalación."},
    {"{files} and {count} more", "{files} y {count} más"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "El nombre de la carpeta «{path}» no es texto UTF-8, por lo que el escritorio y el menú no "
     "pueden iniciar {product} desde allí. Cambie el nombre de la carpeta o mueva el archivo de "
     "instalación a otra carpeta y vuelva a iniciar el archivo de instalación."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "Otros usuarios de este equipo pueden modificar «{path}» y, por tanto, podrían modificar "
     "{product} una vez instalado allí. Mueva el archivo de instalación a una carpeta propia, como "
     "su carpeta Descargas o su carpeta personal, y vuelva a iniciarlo."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "No se pudo comprobar «{path}» ({reason}). Mueva el archivo de instalación a una carpeta "
     "propia, como su carpeta Descargas o su carpeta personal, y vuelva a iniciarlo."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "No existe la carpeta del escritorio «{folder}» ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "«{path}» bloquea el camino a la carpeta del escritorio «{folder}» ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "La carpeta del escritorio «{folder}» no es una carpeta ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "La carpeta del escritorio «{folder}» contiene una carpeta «{path}» donde va el lanzador "
     "({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "No se puede escribir en la carpeta del escritorio «{folder}» ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "No hay espacio en la carpeta del escritorio «{folder}» ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "No se pudo poner el lanzador en la carpeta del escritorio «{folder}» ({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} se puede iniciar desde el menú de aplicaciones o desde su carpeta «{folder}»."},
    {"{product} can be started from its folder “{folder}”.",
     "{product} se puede iniciar desde su carpeta «{folder}»."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "Quitar {product}"},
    {"Remove {product}?", "¿Quitar {product}?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "Se quitarán {product} y todo lo que hay en su carpeta «{folder}», junto con su icono en el "
     "escritorio y su entrada en el menú. Su configuración y sus archivos se conservan."},
    {"Remove", "Quitar"},
    {"Keep", "Conservar"},
    {"{product} was removed", "Se quitó {product}"},
    {"{product} was not removed", "No se quitó {product}"},
    {"Your settings stay in “{path}”.", "Su configuración se conserva en «{path}»."},
    {"Your files stay in “{folder}”.", "Sus archivos se conservan en «{folder}»."},
    {"Start the launcher file again to install {product} again.",
     "Vuelva a iniciar el archivo de instalación para instalar {product} de nuevo."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "{product} en «{folder}» lo instaló un instalador que no guardó la lista de lo que instaló. "
     "Elimine la carpeta «{folder}» para quitarlo."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "Este escritorio no permite preguntarle antes, así que no se quitó nada. Para quitar "
     "{product} a mano, elimine su carpeta «{folder}» y sus lanzadores «{desktop}» y «{menu}»."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "No se pudo quitar «{path}» ({reason}). No se cambió nada."},
    {"“{path}” could not be removed ({reason}).", "No se pudo quitar «{path}» ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Volver a la versión anterior"},
    {"{product} went back to its previous version", "{product} volvió a su versión anterior"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "La versión de {product} anterior a su última actualización está de nuevo en «{folder}». Sus "
     "ajustes y archivos se conservan."},
    {"{product} did not go back", "{product} no volvió atrás"},
    {"There is no earlier version of {product} to go back to.",
     "No hay ninguna versión anterior de {product} a la que volver."},
    {"“{path}” could not be put back ({reason}).", "No se pudo restaurar «{path}» ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Operación no permitida"},                            // EPERM
    {"No such file or directory", "No existe el archivo o la carpeta"},               // ENOENT
    {"Input/output error", "Error de entrada/salida"},                                // EIO
    {"Resource temporarily unavailable", "Recurso no disponible temporalmente"},      // EAGAIN
    {"Cannot allocate memory", "No se puede asignar memoria"},                        // ENOMEM
    {"Permission denied", "Permiso denegado"},                                        // EACCES
    {"Device or resource busy", "Dispositivo o recurso ocupado"},                     // EBUSY
    {"File exists", "El archivo ya existe"},                                          // EEXIST
    {"Invalid cross-device link", "Enlace entre dispositivos no válido"},             // EXDEV
    {"Not a directory", "No es una carpeta"},                                         // ENOTDIR
    {"Is a directory", "Es una carpeta"},                                             // EISDIR
    {"Invalid argument", "Argumento no válido"},                                      // EINVAL
    {"Too many open files in system", "Demasiados archivos abiertos en el sistema"},  // ENFILE
    {"Too many open files", "Demasiados archivos abiertos"},                          // EMFILE
    {"Text file busy", "Archivo ejecutable ocupado"},                                 // ETXTBSY
    {"File too large", "Archivo demasiado grande"},                                   // EFBIG
    {"No space left on device", "No queda espacio en el dispositivo"},                // ENOSPC
    {"Read-only file system", "Sistema de archivos de solo lectura"},                 // EROFS
    {"Too many links", "Demasiados enlaces"},                                         // EMLINK
    {"File name too long", "Nombre de archivo demasiado largo"},  // ENAMETOOLONG
    {"Too many levels of symbolic links", "Demasiados niveles de enlaces simbólicos"},  // ELOOP
    {"Directory not empty", "La carpeta no está vacía"},                                // ENOTEMPTY
    {"Disk quota exceeded", "Cuota de disco superada"},                                 // EDQUOT
    {"Stale file handle", "Descriptor de archivo obsoleto"},                            // ESTALE
};

}  // namespace

// The array's own type supplies the count, so a row added to or taken from kRows changes it
// without an edit here; std::size needs the array itself and would not compile on a plain pointer.
// kRows is local to this file but has static storage, so a reference to it stays good for the
// whole run. The empty braces leave the second member at its default value, and the order of the
// four values must follow the order of the members in MessageTable. A const at namespace scope is
// local to its file unless an earlier declaration says extern, so other files depend on such a
// declaration.
const MessageTable kSpanishMessages = {"es", {}, kRows, std::size(kRows)};

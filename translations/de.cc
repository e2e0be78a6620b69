// de.cc -- the messages in German.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in German. GNOME's German:
// the formal "Sie", „…“ around names, "Ordner", "Schreibtisch", "Starter" for the desktop entry;
// the launcher file is the "Installationsdatei".
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs English messages with their German wording as constant data and publishes the pairs as a
// single table tagged "de". The English text in a row serves as the key and the German text beside
// it as the value, so the two halves of a row have to change together. Names in braces are slots
// for values known only at run time, and they stay untranslated on both sides. Some rows are whole
// notices, while others are pieces meant to sit inside another row's slot, such as the system's
// reasons. Nothing here runs or changes: the rows are fixed at compile time and reached through
// the table at the end.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "{product} konnte nicht installiert werden"},
    {"Putting {product} on the desktop failed",
     "{product} konnte nicht auf dem Schreibtisch abgelegt werden"},
    {"Opening the {product} folder failed",
     "Der Ordner von {product} konnte nicht geöffnet werden"},
    {"{product} is installed, but not on the desktop",
     "{product} ist installiert, aber nicht auf dem Schreibtisch"},
    {"Installing {product}", "{product} wird installiert"},
    {"{product} is ready", "{product} ist bereit"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent} %"},
    {"Installing {product}: {percent} %", "{product} wird installiert: {percent} %"},
    {"Its folder opens now.", "Der Ordner wird jetzt geöffnet."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "„{path}“ wird verwendet ({reason}): {product} läuft. Schließen Sie {product} und starten Sie "
     "dann die Installationsdatei erneut."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "Im temporären Ordner „{folder}“ sind {free} MB frei, doch die Installation von {product} "
     "benötigt dort kurzzeitig {needed} MB. Schaffen Sie dort Platz (löschen Sie nicht mehr "
     "benötigte große Dateien daraus oder starten Sie den Rechner neu, wodurch er geleert wird) "
     "und starten Sie dann die Installationsdatei erneut."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "Der temporäre Ordner „{folder}“ ist voll ({reason}): Die Installation von {product} benötigt "
     "dort kurzzeitig Platz. Schaffen Sie dort Platz (löschen Sie nicht mehr benötigte große "
     "Dateien daraus oder starten Sie den Rechner neu, wodurch er geleert wird) und starten Sie "
     "dann die Installationsdatei erneut."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "In „{path}“ sind {free} MB frei, doch die Installation von {product} benötigt dort {needed} "
     "MB. Schaffen Sie Platz auf dem Datenträger oder verschieben Sie die Installationsdatei in "
     "einen Ordner mit mehr Platz und starten Sie sie dann erneut."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "Für „{path}“ ist kein Platz ({reason}). Schaffen Sie Platz auf dem Datenträger und starten "
     "Sie dann die Installationsdatei erneut."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "„{path}“ ist nicht beschreibbar ({reason}). Verschieben Sie die Installationsdatei in einen "
     "Ordner, in den Sie schreiben dürfen, etwa Ihren Downloads-Ordner, und starten Sie sie dort."},
    {"“{path}” cannot be written ({reason}).", "„{path}“ ist nicht beschreibbar ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "Die temporäre Datei „{path}“ ist im Weg ({reason}). Warten Sie einen Moment und starten Sie "
     "dann die Installationsdatei erneut."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "„{path}“ ist im Weg ({reason}): {product} benötigt dort einen Ordner. Verschieben Sie es "
     "oder benennen Sie es um und starten Sie dann die Installationsdatei erneut."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "„{path}“ ist im Weg ({reason}). Verschieben Sie es oder benennen Sie es um und starten Sie "
     "dann die Installationsdatei erneut."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "„{path}“ ist ein Ordner, wo {product} eine Datei benötigt ({reason}). Verschieben Sie ihn "
     "oder benennen Sie ihn um und starten Sie dann die Installationsdatei erneut."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "Das Laufwerk von „{path}“ kann so große Dateien nicht aufnehmen ({reason}). Verschieben Sie "
     "die Installationsdatei auf ein Laufwerk mit exFAT, NTFS oder ext4 und starten Sie dann die "
     "Installationsdatei erneut."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "Es konnte kein neuer Prozess gestartet werden ({reason}). Schließen Sie einige Programme und "
     "starten Sie dann die Installationsdatei erneut."},
    {"The launch stopped ({reason}).", "Die Installation wurde abgebrochen ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "Die Installationsdatei konnte „{path}“ nicht verwenden ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} ist in „{folder}“ installiert. Öffnen Sie diesen Ordner, um {product} zu starten."},
    {"The folder of the launcher file could not be found.",
     "Der Ordner der Installationsdatei konnte nicht ermittelt werden."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "Die Anwendung konnte nicht nach „{folder}“ entpackt werden. Die Installationsdatei ist "
     "möglicherweise beschädigt: Laden Sie sie erneut herunter."},
    {"The launcher file may be damaged. Download it again.",
     "Die Installationsdatei ist möglicherweise beschädigt. Laden Sie sie erneut herunter."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "„{path}“ ist unvollständig oder beschädigt. Laden Sie die Installationsdatei erneut "
     "herunter."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "Die Installationsdatei enthält {product} nicht vollständig: „{path}“ fehlt darin. Es wurde "
     "nichts geändert. Laden Sie die Installationsdatei erneut herunter."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "Die Installationsdatei würde „{path}“ ersetzen, das nicht zu {product} gehört. Es wurde "
     "nichts geändert. Legen Sie die Installationsdatei in einen eigenen Ordner und starten Sie "
     "sie dort, oder laden Sie sie erneut herunter."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "Die neue Version von {product} ersetzt den Ordner „{path}“, der von Ihnen hinzugefügte "
     "Dateien enthält: {files}. Es wurde nichts geändert. Verschieben Sie sie an einen anderen Ort "
     "und starten Sie dann die Installationsdatei erneut."},
    {"{files} and {count} more", "{files} und {count} weitere"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "Der Name des Ordners „{path}“ ist kein UTF-8-Text, daher können Schreibtisch und Menü "
     "{product} von dort nicht starten. Benennen Sie den Ordner um oder verschieben Sie die "
     "Installationsdatei in einen anderen Ordner und starten Sie sie dann erneut."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "Andere Benutzer dieses Rechners können „{path}“ verändern und könnten damit auch {product} "
     "verändern, sobald es dort installiert ist. Verschieben Sie die Installationsdatei in einen "
     "eigenen Ordner, etwa Ihren Downloads-Ordner oder Ihren persönlichen Ordner, und starten Sie "
     "sie erneut."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "„{path}“ konnte nicht überprüft werden ({reason}). Verschieben Sie die Installationsdatei in "
     "einen eigenen Ordner, etwa Ihren Downloads-Ordner oder Ihren persönlichen Ordner, und "
     "starten Sie sie erneut."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "Es gibt keinen Schreibtischordner „{folder}“ ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "„{path}“ versperrt den Weg zum Schreibtischordner „{folder}“ ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "Der Schreibtischordner „{folder}“ ist kein Ordner ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "Im Schreibtischordner „{folder}“ liegt ein Ordner „{path}“, wo der Starter hingehört "
     "({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "Der Schreibtischordner „{folder}“ ist nicht beschreibbar ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "Im Schreibtischordner „{folder}“ ist kein Platz ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "Der Starter konnte nicht im Schreibtischordner „{folder}“ abgelegt werden ({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} kann über das Anwendungsmenü oder aus seinem Ordner „{folder}“ gestartet werden."},
    {"{product} can be started from its folder “{folder}”.",
     "{product} kann aus seinem Ordner „{folder}“ gestartet werden."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "{product} entfernen"},
    {"Remove {product}?", "{product} entfernen?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} und alles in seinem Ordner „{folder}“ werden entfernt, samt Symbol auf dem "
     "Schreibtisch und Menüeintrag. Ihre Einstellungen und Dateien bleiben erhalten."},
    {"Remove", "Entfernen"},
    {"Keep", "Behalten"},
    {"{product} was removed", "{product} wurde entfernt"},
    {"{product} was not removed", "{product} wurde nicht entfernt"},
    {"Your settings stay in “{path}”.", "Ihre Einstellungen bleiben in „{path}“ erhalten."},
    {"Your files stay in “{folder}”.", "Ihre Dateien bleiben in „{folder}“ erhalten."},
    {"Start the launcher file again to install {product} again.",
     "Starten Sie die Installationsdatei erneut, um {product} wieder zu installieren."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "{product} in „{folder}“ wurde von einer Installationsdatei installiert, die keine Liste des "
     "Installierten geführt hat. Löschen Sie den Ordner „{folder}“, um es zu entfernen."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "Auf diesem Schreibtisch kann vorher nicht nachgefragt werden, daher wurde nichts entfernt. "
     "Um {product} von Hand zu entfernen, löschen Sie seinen Ordner „{folder}“ und seine Starter "
     "„{desktop}“ und „{menu}“."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "„{path}“ konnte nicht entfernt werden ({reason}). Es wurde nichts geändert."},
    {"“{path}” could not be removed ({reason}).",
     "„{path}“ konnte nicht entfernt werden ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Zur vorherigen Version zurückkehren"},
    {"{product} went back to its previous version",
     "{product} ist zur vorherigen Version zurückgekehrt"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "Die Version von {product} vor der letzten Aktualisierung ist wieder in „{folder}“. Ihre "
     "Einstellungen und Dateien bleiben erhalten."},
    {"{product} did not go back", "{product} ist nicht zurückgekehrt"},
    {"There is no earlier version of {product} to go back to.",
     "Es gibt keine frühere Version von {product}, zu der zurückgekehrt werden kann."},
    {"“{path}” could not be put back ({reason}).",
     "„{path}“ konnte nicht wiederhergestellt werden ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Die Operation ist nicht erlaubt"},                      // EPERM
    {"No such file or directory", "Datei oder Ordner nicht gefunden"},                   // ENOENT
    {"Input/output error", "Eingabe-/Ausgabefehler"},                                    // EIO
    {"Resource temporarily unavailable", "Die Ressource ist zur Zeit nicht verfügbar"},  // EAGAIN
    {"Cannot allocate memory", "Nicht genügend Hauptspeicher verfügbar"},                // ENOMEM
    {"Permission denied", "Keine Berechtigung"},                                         // EACCES
    {"Device or resource busy", "Das Gerät oder die Ressource ist belegt"},              // EBUSY
    {"File exists", "Die Datei existiert bereits"},                                      // EEXIST
    {"Invalid cross-device link", "Ungültige Verknüpfung über Gerätegrenzen hinweg"},    // EXDEV
    {"Not a directory", "Ist kein Ordner"},                                              // ENOTDIR
    {"Is a directory", "Ist ein Ordner"},                                                // EISDIR
    {"Invalid argument", "Ungültiges Argument"},                                         // EINVAL
    {"Too many open files in system", "Zu viele offene Dateien im System"},              // ENFILE
    {"Too many open files", "Zu viele offene Dateien"},                                  // EMFILE
    {"Text file busy", "Programmdatei ist in Benutzung"},                                // ETXTBSY
    {"File too large", "Die Datei ist zu groß"},                                         // EFBIG
    {"No space left on device", "Auf dem Gerät ist kein Speicherplatz mehr verfügbar"},  // ENOSPC
    {"Read-only file system", "Das Dateisystem ist nur lesbar"},                         // EROFS
    {"Too many links", "Zu viele Verknüpfungen"},                                        // EMLINK
    {"File name too long", "Der Dateiname ist zu lang"},  // ENAMETOOLONG
    {"Too many levels of symbolic links", "Zu viele Ebenen symbolischer Verknüpfungen"},  // ELOOP
    {"Directory not empty", "Der Ordner ist nicht leer"},                 // ENOTEMPTY
    {"Disk quota exceeded", "Das Speicherkontingent ist überschritten"},  // EDQUOT
    {"Stale file handle", "Veralteter Datei-Handle"},                     // ESTALE
};

}  // namespace

// The initializers are matched by position, so their order has to follow the members of
// MessageTable. std::size takes the count from the array itself, so a row can be added or removed
// above without a number to update here. kRows is private to this source file but lives for the
// whole program, so the table can refer to it at any time. A const at namespace scope is also
// private to its file unless an earlier declaration makes it extern, so other files can link to
// this name only through such a declaration, seen before this line.
const MessageTable kGermanMessages = {"de", {}, kRows, std::size(kRows)};

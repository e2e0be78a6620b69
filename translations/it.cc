// it.cc -- the messages in Italian.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Italian. GNOME's Italian:
// instructions in the infinitive ("Chiudere..."), «…» around names, "cartella", "scrivania",
// "lanciatore" for the desktop entry; the launcher file is the "file di installazione".
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs each English message with its Italian text, and the table at the end of the file hands the
// rows out with their count and the code "it". The constexpr rows hold only literals, so nothing
// here has to be built or freed at run time. A name in braces is a slot and must be spelled the
// same on both sides; its place and the blanks around it may change, as when "{percent} %" becomes
// "{percent}%". Adjacent literals join with nothing between them, so a piece that breaks between
// words needs its own blank. Masculine forms such as "installato" and "avviarlo" agree with
// {product}.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "Impossibile installare {product}"},
    {"Putting {product} on the desktop failed", "Impossibile aggiungere {product} alla scrivania"},
    {"Opening the {product} folder failed", "Impossibile aprire la cartella di {product}"},
    {"{product} is installed, but not on the desktop",
     "{product} è installato, ma non sulla scrivania"},
    {"Installing {product}", "Installazione di {product}"},
    {"{product} is ready", "{product} è pronto"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "Installazione di {product}: {percent}%"},
    {"Its folder opens now.", "La sua cartella si sta aprendo."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "«{path}» è in uso ({reason}): {product} è in esecuzione. Chiudere {product}, quindi avviare "
     "di nuovo il file di installazione."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "La cartella temporanea «{folder}» ha {free} MB liberi e l'installazione di {product} vi "
     "richiede per qualche istante {needed} MB. Liberare spazio in essa (eliminandone i file "
     "grandi non più necessari o riavviando il computer, che la svuota), quindi avviare di nuovo "
     "il file di installazione."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "La cartella temporanea «{folder}» è piena ({reason}): l'installazione di {product} vi "
     "richiede spazio per qualche istante. Liberare spazio in essa (eliminandone i file grandi non "
     "più necessari o riavviando il computer, che la svuota), quindi avviare di nuovo il file di "
     "installazione."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "«{path}» ha {free} MB liberi e l'installazione di {product} vi richiede {needed} MB. "
     "Liberare spazio sul disco o spostare il file di installazione in una cartella con più "
     "spazio, quindi avviarlo di nuovo."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "Non c'è spazio per «{path}» ({reason}). Liberare spazio sul disco, quindi avviare di nuovo "
     "il file di installazione."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "Impossibile scrivere in «{path}» ({reason}). Spostare il file di installazione in una "
     "cartella in cui si può scrivere, come la cartella Scaricati, e avviarlo da lì."},
    {"“{path}” cannot be written ({reason}).", "Impossibile scrivere in «{path}» ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "Il file temporaneo «{path}» è d'intralcio ({reason}). Attendere qualche istante, quindi "
     "avviare di nuovo il file di installazione."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "«{path}» è d'intralcio ({reason}): {product} ha bisogno di una cartella in quella posizione. "
     "Spostarlo o rinominarlo, quindi avviare di nuovo il file di installazione."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "«{path}» è d'intralcio ({reason}). Spostarlo o rinominarlo, quindi avviare di nuovo il file "
     "di installazione."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "«{path}» è una cartella dove {product} ha bisogno di un file ({reason}). Spostarla o "
     "rinominarla, quindi avviare di nuovo il file di installazione."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "L’unità di «{path}» non può contenere file così grandi ({reason}). Spostare il file di "
     "installazione su un’unità formattata con exFAT, NTFS o ext4, quindi avviare di nuovo il file "
     "di installazione."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "Impossibile avviare un nuovo processo ({reason}). Chiudere alcuni programmi, quindi avviare "
     "di nuovo il file di installazione."},
    {"The launch stopped ({reason}).", "L'installazione si è interrotta ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "Il file di installazione non ha potuto usare «{path}» ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} è installato in «{folder}»; aprire quella cartella per avviarlo."},
    {"The folder of the launcher file could not be found.",
     "Impossibile trovare la cartella del file di installazione."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "Impossibile estrarre l'applicazione in «{folder}». Il file di installazione potrebbe essere "
     "danneggiato: scaricarlo di nuovo."},
    {"The launcher file may be damaged. Download it again.",
     "Il file di installazione potrebbe essere danneggiato. Scaricarlo di nuovo."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "«{path}» è incompleto o danneggiato. Scaricare di nuovo il file di installazione."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "Il file di installazione non contiene {product} completo: vi manca «{path}». Non è stato "
     "modificato nulla. Scaricare di nuovo il file di installazione."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "Il file di installazione sostituirebbe «{path}», che non fa parte di {product}. Non è stato "
     "modificato nulla. Spostare il file di installazione in una cartella a sé e avviarlo lì, "
     "oppure scaricarlo di nuovo."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "La nuova versione di {product} sostituisce la cartella «{path}», che contiene file aggiunti "
     "da te: {files}. Non è stato modificato nulla. Spostali altrove, poi avvia di nuovo il file "
     "di installazione."},
    {"{files} and {count} more", "{files} e altri {count}"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "Il nome della cartella «{path}» non è testo UTF-8, quindi la scrivania e il menu non possono "
     "avviare {product} da lì. Rinominare la cartella o spostare il file di installazione in "
     "un'altra cartella, quindi avviare di nuovo il file di installazione."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "Altri utenti di questo computer possono modificare «{path}» e potrebbero quindi modificare "
     "{product} una volta installato lì. Spostare il file di installazione in una propria "
     "cartella, come la cartella Scaricati o la cartella home, e avviarlo di nuovo."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "Impossibile verificare «{path}» ({reason}). Spostare il file di installazione in una propria "
     "cartella, come la cartella Scaricati o la cartella home, e avviarlo di nuovo."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "La cartella della scrivania «{folder}» non esiste ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "«{path}» blocca il percorso verso la cartella della scrivania «{folder}» ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "La cartella della scrivania «{folder}» non è una cartella ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "La cartella della scrivania «{folder}» contiene una cartella «{path}» dove va il lanciatore "
     "({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "Impossibile scrivere nella cartella della scrivania «{folder}» ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "Non c'è spazio nella cartella della scrivania «{folder}» ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "Impossibile mettere il lanciatore nella cartella della scrivania «{folder}» ({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} può essere avviato dal menù delle applicazioni o dalla sua cartella «{folder}»."},
    {"{product} can be started from its folder “{folder}”.",
     "{product} può essere avviato dalla sua cartella «{folder}»."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "Rimuovi {product}"},
    {"Remove {product}?", "Rimuovere {product}?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} e tutto il contenuto della sua cartella «{folder}» verranno rimossi, insieme "
     "all'icona sulla scrivania e alla voce nel menu. Le impostazioni e i file personali restano."},
    {"Remove", "Rimuovi"},
    {"Keep", "Mantieni"},
    {"{product} was removed", "{product} è stato rimosso"},
    {"{product} was not removed", "{product} non è stato rimosso"},
    {"Your settings stay in “{path}”.", "Le impostazioni restano in «{path}»."},
    {"Your files stay in “{folder}”.", "I file restano in «{folder}»."},
    {"Start the launcher file again to install {product} again.",
     "Avviare di nuovo il file di installazione per installare di nuovo {product}."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "{product} in «{folder}» è stato installato da un programma che non ha tenuto l'elenco di ciò "
     "che ha installato. Eliminare la cartella «{folder}» per rimuoverlo."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "Questa scrivania non consente di chiedere prima, quindi non è stato rimosso nulla. Per "
     "rimuovere {product} a mano, eliminare la sua cartella «{folder}» e i suoi lanciatori "
     "«{desktop}» e «{menu}»."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "Impossibile rimuovere «{path}» ({reason}). Non è stato modificato nulla."},
    {"“{path}” could not be removed ({reason}).", "Impossibile rimuovere «{path}» ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Torna alla versione precedente"},
    {"{product} went back to its previous version", "{product} è tornato alla versione precedente"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "La versione di {product} precedente all’ultimo aggiornamento è di nuovo in «{folder}». Le "
     "impostazioni e i file restano."},
    {"{product} did not go back", "{product} non è tornato indietro"},
    {"There is no earlier version of {product} to go back to.",
     "Non c’è una versione precedente di {product} a cui tornare."},
    {"“{path}” could not be put back ({reason}).", "Impossibile ripristinare «{path}» ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Operazione non permessa"},                           // EPERM
    {"No such file or directory", "File o cartella inesistente"},                     // ENOENT
    {"Input/output error", "Errore di input/output"},                                 // EIO
    {"Resource temporarily unavailable", "Risorsa temporaneamente non disponibile"},  // EAGAIN
    {"Cannot allocate memory", "Impossibile allocare memoria"},                       // ENOMEM
    {"Permission denied", "Permesso negato"},                                         // EACCES
    {"Device or resource busy", "Dispositivo o risorsa occupata"},                    // EBUSY
    {"File exists", "Il file esiste"},                                                // EEXIST
    {"Invalid cross-device link", "Collegamento tra dispositivi non valido"},         // EXDEV
    {"Not a directory", "Non è una cartella"},                                        // ENOTDIR
    {"Is a directory", "È una cartella"},                                             // EISDIR
    {"Invalid argument", "Argomento non valido"},                                     // EINVAL
    {"Too many open files in system", "Troppi file aperti nel sistema"},              // ENFILE
    {"Too many open files", "Troppi file aperti"},                                    // EMFILE
    {"Text file busy", "File eseguibile occupato"},                                   // ETXTBSY
    {"File too large", "File troppo grande"},                                         // EFBIG
    {"No space left on device", "Spazio esaurito sul dispositivo"},                   // ENOSPC
    {"Read-only file system", "File system in sola lettura"},                         // EROFS
    {"Too many links", "Troppi collegamenti"},                                        // EMLINK
    {"File name too long", "Nome del file troppo lungo"},  // ENAMETOOLONG
    {"Too many levels of symbolic links", "Troppi livelli di collegamenti simbolici"},  // ELOOP
    {"Directory not empty", "Cartella non vuota"},                                      // ENOTEMPTY
    {"Disk quota exceeded", "Quota del disco superata"},                                // EDQUOT
    {"Stale file handle", "Handle di file obsoleto"},                                   // ESTALE
};

}  // namespace

// The one object here outside the unnamed namespace, and so the way to reach the rows. A const at
// namespace scope stays private to its source file unless an extern declaration comes first, so
// other files can link to this name only if the included header declares it so. std::size counts
// the rows from the array's own type, so adding or deleting a row needs no number changed; it
// would not compile on a plain pointer. kRows has static storage, so a pointer to it holds for the
// whole run. The empty braces leave the second member at its default.
const MessageTable kItalianMessages = {"it", {}, kRows, std::size(kRows)};

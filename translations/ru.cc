// ru.cc -- the messages in Russian.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Russian. GNOME's Russian:
// "вы" with the imperative, «…» around names, "папка", "рабочий стол", "ярлык" for the desktop
// entry; the launcher file is the "файл установки". The product's name is not declined: "приложение
// {product}" where its gender would show.
#include <iterator>

#include "translations/tables.h"

namespace {

// translate() walks these rows from the top and compares the whole English string, byte for byte,
// so the left side has to repeat the English message exactly, curly quotes and spaces included. A
// key that differs in one character matches nothing, and the user sees the English text. Names in
// braces stay as they are, since fill_placeholders() looks them up after the translation; their
// order is free. With files "a.txt" and count "3", "{files} и ещё {count}" becomes "a.txt и ещё
// 3". Neighbouring literals join without a gap, so each piece of a split sentence carries its own
// space at the break.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "Не удалось установить {product}"},
    {"Putting {product} on the desktop failed", "Не удалось поместить {product} на рабочий стол"},
    {"Opening the {product} folder failed", "Не удалось открыть папку {product}"},
    {"{product} is installed, but not on the desktop",
     "Приложение {product} установлено, но не добавлено на рабочий стол"},
    {"Installing {product}", "Установка {product}"},
    {"{product} is ready", "Приложение {product} готово"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent} %"},
    {"Installing {product}: {percent} %", "Установка {product}: {percent} %"},
    {"Its folder opens now.", "Сейчас откроется его папка."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "«{path}» используется ({reason}): приложение {product} запущено. Закройте {product} и снова "
     "запустите файл установки."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "Во временной папке «{folder}» свободно {free} МБ, а для установки {product} там ненадолго "
     "нужно {needed} МБ. Освободите там место (удалите ненужные большие файлы или перезагрузите "
     "компьютер — при этом папка очищается) и снова запустите файл установки."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "Временная папка «{folder}» заполнена ({reason}): для установки {product} там ненадолго нужно "
     "место. Освободите там место (удалите ненужные большие файлы или перезагрузите компьютер — "
     "при этом папка очищается) и снова запустите файл установки."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "В «{path}» свободно {free} МБ, а для установки {product} там нужно {needed} МБ. Освободите "
     "место на диске или переместите файл установки в папку, где больше места, и снова запустите "
     "его."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "Нет места для «{path}» ({reason}). Освободите место на диске и снова запустите файл "
     "установки."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "Невозможно записать в «{path}» ({reason}). Переместите файл установки в папку, в которую вы "
     "можете записывать, например в папку «Загрузки», и запустите его там."},
    {"“{path}” cannot be written ({reason}).", "Невозможно записать в «{path}» ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "Временный файл «{path}» мешает ({reason}). Подождите немного и снова запустите файл "
     "установки."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "«{path}» мешает ({reason}): на этом месте приложению {product} нужна папка. Переместите или "
     "переименуйте его и снова запустите файл установки."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "«{path}» мешает ({reason}). Переместите или переименуйте его и снова запустите файл "
     "установки."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "«{path}» — это папка, а приложению {product} на этом месте нужен файл ({reason}). "
     "Переместите или переименуйте её и снова запустите файл установки."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "Диск, на котором находится «{path}», не может хранить такие большие файлы ({reason}). "
     "Переместите файл установки на диск с файловой системой exFAT, NTFS или ext4 и снова "
     "запустите файл установки."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "Не удалось запустить новый процесс ({reason}). Закройте некоторые программы и снова "
     "запустите файл установки."},
    {"The launch stopped ({reason}).", "Установка прервана ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "Файлу установки не удалось использовать «{path}» ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "Приложение {product} установлено в «{folder}»; откройте эту папку, чтобы запустить его."},
    {"The folder of the launcher file could not be found.",
     "Не удалось найти папку файла установки."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "Не удалось распаковать приложение в «{folder}». Возможно, файл установки повреждён: скачайте "
     "его заново."},
    {"The launcher file may be damaged. Download it again.",
     "Возможно, файл установки повреждён. Скачайте его заново."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "Файл «{path}» неполон или повреждён. Скачайте файл установки заново."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "Файл установки содержит {product} не полностью: в нём нет «{path}». Ничего не изменено. "
     "Скачайте файл установки заново."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "Файл установки заменил бы «{path}», который не относится к {product}. Ничего не изменено. "
     "Переместите файл установки в отдельную папку и запустите его там или скачайте его заново."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "Новая версия {product} заменяет папку «{path}», в которой есть добавленные вами файлы: "
     "{files}. Ничего не изменено. Переместите их в другое место, затем снова запустите файл "
     "установки."},
    {"{files} and {count} more", "{files} и ещё {count}"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "Имя папки «{path}» записано не в UTF-8, поэтому рабочий стол и меню не могут запустить "
     "оттуда приложение {product}. Переименуйте папку или переместите файл установки в другую "
     "папку и снова запустите файл установки."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "Другие пользователи этого компьютера могут изменять «{path}», а значит, смогут изменить и "
     "приложение {product}, когда оно будет там установлено. Переместите файл установки в свою "
     "папку, например в папку «Загрузки» или в домашнюю папку, и снова запустите его."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "Не удалось проверить «{path}» ({reason}). Переместите файл установки в свою папку, например "
     "в папку «Загрузки» или в домашнюю папку, и снова запустите его."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "Папка рабочего стола «{folder}» не существует ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "«{path}» преграждает путь к папке рабочего стола «{folder}» ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "Папка рабочего стола «{folder}» не является папкой ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "В папке рабочего стола «{folder}» на месте ярлыка находится папка «{path}» ({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "Невозможно записать в папку рабочего стола «{folder}» ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "В папке рабочего стола «{folder}» нет места ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "Не удалось поместить ярлык в папку рабочего стола «{folder}» ({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "Приложение {product} можно запустить из меню приложений или из его папки «{folder}»."},
    {"{product} can be started from its folder “{folder}”.",
     "Приложение {product} можно запустить из его папки «{folder}»."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "Удалить {product}"},
    {"Remove {product}?", "Удалить {product}?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} и всё содержимое его папки «{folder}» будут удалены вместе со значком на рабочем "
     "столе и пунктом меню. Ваши настройки и файлы останутся."},
    {"Remove", "Удалить"},
    {"Keep", "Оставить"},
    {"{product} was removed", "{product} удалён"},
    {"{product} was not removed", "{product} не удалён"},
    {"Your settings stay in “{path}”.", "Ваши настройки остаются в «{path}»."},
    {"Your files stay in “{folder}”.", "Ваши файлы остаются в «{folder}»."},
    {"Start the launcher file again to install {product} again.",
     "Чтобы снова установить {product}, снова запустите файл установки."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "{product} в «{folder}» был установлен программой, которая не сохранила список "
     "установленного. Чтобы удалить его, удалите папку «{folder}»."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "На этом рабочем столе нельзя сначала спросить вас, поэтому ничего не удалено. Чтобы удалить "
     "{product} вручную, удалите его папку «{folder}» и ярлыки «{desktop}» и «{menu}»."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "Не удалось удалить «{path}» ({reason}). Ничего не изменено."},
    {"“{path}” could not be removed ({reason}).", "Не удалось удалить «{path}» ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Вернуться к предыдущей версии"},
    {"{product} went back to its previous version", "{product} возвращён к предыдущей версии"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "Версия {product} до последнего обновления снова в «{folder}». Ваши настройки и файлы "
     "остаются."},
    {"{product} did not go back", "{product} не возвращён к предыдущей версии"},
    {"There is no earlier version of {product} to go back to.",
     "Нет более ранней версии {product}, к которой можно вернуться."},
    {"“{path}” could not be put back ({reason}).", "Не удалось вернуть «{path}» ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Операция не позволена"},                          // EPERM
    {"No such file or directory", "Нет такого файла или папки"},                   // ENOENT
    {"Input/output error", "Ошибка ввода/вывода"},                                 // EIO
    {"Resource temporarily unavailable", "Ресурс временно недоступен"},            // EAGAIN
    {"Cannot allocate memory", "Невозможно выделить память"},                      // ENOMEM
    {"Permission denied", "Отказано в доступе"},                                   // EACCES
    {"Device or resource busy", "Устройство или ресурс занято"},                   // EBUSY
    {"File exists", "Файл существует"},                                            // EEXIST
    {"Invalid cross-device link", "Недопустимая ссылка между устройствами"},       // EXDEV
    {"Not a directory", "Это не папка"},                                           // ENOTDIR
    {"Is a directory", "Это папка"},                                               // EISDIR
    {"Invalid argument", "Недопустимый аргумент"},                                 // EINVAL
    {"Too many open files in system", "Слишком много открытых файлов в системе"},  // ENFILE
    {"Too many open files", "Слишком много открытых файлов"},                      // EMFILE
    {"Text file busy", "Исполняемый файл занят"},                                  // ETXTBSY
    {"File too large", "Файл слишком велик"},                                      // EFBIG
    {"No space left on device", "На устройстве не осталось свободного места"},     // ENOSPC
    {"Read-only file system", "Файловая система доступна только для чтения"},      // EROFS
    {"Too many links", "Слишком много ссылок"},                                    // EMLINK
    {"File name too long", "Слишком длинное имя файла"},                           // ENAMETOOLONG
    {"Too many levels of symbolic links", "Слишком много уровней символических ссылок"},  // ELOOP
    {"Directory not empty", "Папка не пуста"},             // ENOTEMPTY
    {"Disk quota exceeded", "Превышена дисковая квота"},   // EDQUOT
    {"Stale file handle", "Устаревший дескриптор файла"},  // ESTALE
};

}  // namespace

// The rows are private to this file and reach the lookup through this pointer and count; std::size
// takes the count from the array, so adding or deleting a row needs no change here. The
// declaration in tables.h gives the constant external linkage, which a const at namespace scope
// would otherwise lack, so the include has to stay. No further names are needed for regional
// forms: for "ru_RU.UTF-8" message_language() tries "ru_RU", then "ru", which is the name given
// here.
const MessageTable kRussianMessages = {"ru", {}, kRows, std::size(kRows)};

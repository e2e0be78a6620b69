// zh_tw.cc -- the messages in Traditional Chinese.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Traditional Chinese.
// GNOME's Traditional Chinese (Taiwan): 「…」 around names, full-width punctuation, a blank between
// Chinese and a Latin name, "資料夾", "桌面", "啟動器" for the desktop entry; the launcher file is
// the "安裝檔". Also read for zh_HK and zh_MO. Sentences follow each other without a blank.
#include <iterator>

#include "translations/tables.h"

namespace {

// Holds the Traditional Chinese wording of the launcher's messages as constant English and Chinese
// pairs, and publishes them through a single table object with its locale names. The array is
// private to this source file, which lets other languages use the same array name; the table
// object is the way in, carrying a pointer to the first row and the row count. Whole sentences are
// translated rather than fragments, so that product names, paths and reasons can move to where
// Chinese grammar wants them once the placeholders are filled.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "無法安裝 {product}"},
    {"Putting {product} on the desktop failed", "無法將 {product} 放到桌面上"},
    {"Opening the {product} folder failed", "無法開啟 {product} 資料夾"},
    {"{product} is installed, but not on the desktop", "{product} 已安裝，但未放到桌面上"},
    {"Installing {product}", "正在安裝 {product}"},
    {"{product} is ready", "{product} 已準備就緒"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "正在安裝 {product}：{percent}%"},
    {"Its folder opens now.", "即將開啟其資料夾。"},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "「{path}」正在使用中（{reason}）：{product} 正在執行。請關閉 "
     "{product}，然後重新啟動安裝檔。"},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "暫存資料夾「{folder}」的可用空間為 {free} MB，而安裝 {product} 時需要暫時使用其中 {needed} "
     "MB。請在其中騰出一些空間（刪除其中不再需要的大型檔案，或重新啟動電腦以將其清空），然後重新啟"
     "動安裝檔。"},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "暫存資料夾「{folder}」已滿（{reason}）：安裝 {product} "
     "時需要暫時使用其中的空間。請在其中騰出一些空間（刪除其中不再需要的大型檔案，或重新啟動電腦以"
     "將其清空），然後重新啟動安裝檔。"},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "「{path}」的可用空間為 {free} MB，而安裝 {product} 需要其中 {needed} "
     "MB。請釋放一些磁碟空間，或將安裝檔移到空間更大的資料夾中，然後重新啟動它。"},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "沒有足夠的空間容納「{path}」（{reason}）。請釋放一些磁碟空間，然後重新啟動安裝檔。"},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "無法寫入「{path}」（{reason}"
     "）。請將安裝檔移到您可以寫入的資料夾（例如「下載」資料夾）中，然後在那裡啟動它。"},
    {"“{path}” cannot be written ({reason}).", "無法寫入「{path}」（{reason}）。"},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "暫存檔「{path}」佔用了所需的位置（{reason}）。請稍候片刻，然後重新啟動安裝檔。"},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "「{path}」佔用了所需的位置（{reason}）：{product} "
     "需要在那裡放置一個資料夾。請移動它或將其重新命名，然後重新啟動安裝檔。"},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "「{path}」佔用了所需的位置（{reason}）。請移動它或將其重新命名，然後重新啟動安裝檔。"},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "「{path}」是一個資料夾，但 {product} "
     "需要在那裡放置一個檔案（{reason}）。請移動它或將其重新命名，然後重新啟動安裝檔。"},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "「{path}」所在的磁碟機無法存放這麼大的檔案（{reason}）。請將安裝檔移到以 exFAT、NTFS 或 ext4 "
     "格式化的磁碟機上，然後重新啟動安裝檔。"},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "無法啟動新的行程（{reason}）。請關閉一些程式，然後重新啟動安裝檔。"},
    {"The launch stopped ({reason}).", "安裝已中止（{reason}）。"},
    {"The launcher could not use “{path}” ({reason}).", "安裝檔無法使用「{path}」（{reason}）。"},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} 已安裝在「{folder}」中；請開啟該資料夾來啟動它。"},
    {"The folder of the launcher file could not be found.", "找不到安裝檔所在的資料夾。"},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "無法將應用程式解壓縮到「{folder}」。安裝檔可能已損壞：請重新下載。"},
    {"The launcher file may be damaged. Download it again.", "安裝檔可能已損壞。請重新下載。"},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "「{path}」不完整或已損壞。請重新下載安裝檔。"},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "安裝檔中的 {product} 不完整：缺少「{path}」。未做任何變更。請重新下載安裝檔。"},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "安裝檔將取代不屬於 {product} "
     "的「{path}」。未做任何變更。請將安裝檔移到單獨的資料夾並在那裡啟動，或重新下載。"},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "{product} "
     "的新版本會取代資料夾「{path}」，其中有您加入的檔案：{files}"
     "。未做任何變更。請將它們移到別處，然後再次啟動安裝檔。"},
    {"{files} and {count} more", "{files} 及另外 {count} 個"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "資料夾「{path}」的名稱不是 UTF-8 文字，因此桌面和選單無法從那裡啟動 "
     "{product}。請將該資料夾重新命名，或將安裝檔移到其他資料夾，然後重新啟動安裝檔。"},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "此電腦上的其他使用者可以變更「{path}」，因此在 {product} "
     "安裝到那裡後也能變更它。請將安裝檔移到您自己的資料夾（例如「下載」資料夾或家目錄）中，然後重"
     "新啟動它。"},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "無法檢查「{path}」（{reason}"
     "）。請將安裝檔移到您自己的資料夾（例如「下載」資料夾或家目錄）中，然後重新啟動它。"},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "桌面資料夾「{folder}」不存在（{reason}）。"},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "「{path}」擋住了通往桌面資料夾「{folder}」的路徑（{reason}）。"},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "桌面資料夾「{folder}」不是資料夾（{reason}）。"},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "桌面資料夾「{folder}」中，啟動器應在的位置上有一個資料夾「{path}」（{reason}）。"},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "無法寫入桌面資料夾「{folder}」（{reason}）。"},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "桌面資料夾「{folder}」中沒有空間（{reason}）。"},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "無法將啟動器放入桌面資料夾「{folder}」（{reason}）。"},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "可以從應用程式選單或其資料夾「{folder}」啟動 {product}。"},
    {"{product} can be started from its folder “{folder}”.",
     "可以從其資料夾「{folder}」啟動 {product}。"},
    {"{problem} {alternative}", "{problem}{alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "移除 {product}"},
    {"Remove {product}?", "要移除 {product} 嗎？"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "將移除 {product} "
     "及其資料夾「{folder}」中的所有內容，以及桌面上的圖示和選單項目。您的設定和檔案會保留。"},
    {"Remove", "移除"},
    {"Keep", "保留"},
    {"{product} was removed", "已移除 {product}"},
    {"{product} was not removed", "未移除 {product}"},
    {"Your settings stay in “{path}”.", "您的設定保留在「{path}」中。"},
    {"Your files stay in “{folder}”.", "您的檔案保留在「{folder}」中。"},
    {"Start the launcher file again to install {product} again.",
     "若要重新安裝 {product}，請再次啟動安裝檔。"},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "「{folder}」中的 {product} "
     "是由未記錄安裝內容的啟動器所安裝。若要移除，請刪除資料夾「{folder}」。"},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "此桌面無法事先詢問您，因此未移除任何內容。若要手動移除 "
     "{product}，請刪除其資料夾「{folder}」以及啟動器「{desktop}」和「{menu}」。"},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "無法移除「{path}」（{reason}）。未做任何變更。"},
    {"“{path}” could not be removed ({reason}).", "無法移除「{path}」（{reason}）。"},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "回到上一個版本"},
    {"{product} went back to its previous version", "{product} 已回到上一個版本"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "{product} 上次更新之前的版本已回到「{folder}」。您的設定和檔案都會保留。"},
    {"{product} did not go back", "{product} 未能回到上一個版本"},
    {"There is no earlier version of {product} to go back to.",
     "沒有可以回到的 {product} 較早版本。"},
    {"“{path}” could not be put back ({reason}).", "無法還原「{path}」（{reason}）。"},

    // ---- The reasons the system gives.
    {"Operation not permitted", "不允許此項操作"},                // EPERM
    {"No such file or directory", "沒有此一檔案或資料夾"},        // ENOENT
    {"Input/output error", "輸入/輸出錯誤"},                      // EIO
    {"Resource temporarily unavailable", "資源暫時無法取得"},     // EAGAIN
    {"Cannot allocate memory", "無法配置記憶體"},                 // ENOMEM
    {"Permission denied", "權限不足"},                            // EACCES
    {"Device or resource busy", "裝置或資源忙碌中"},              // EBUSY
    {"File exists", "檔案已存在"},                                // EEXIST
    {"Invalid cross-device link", "無效的跨裝置連結"},            // EXDEV
    {"Not a directory", "不是資料夾"},                            // ENOTDIR
    {"Is a directory", "是一個資料夾"},                           // EISDIR
    {"Invalid argument", "無效的引數"},                           // EINVAL
    {"Too many open files in system", "系統中開啟的檔案過多"},    // ENFILE
    {"Too many open files", "開啟的檔案過多"},                    // EMFILE
    {"Text file busy", "執行檔忙碌中"},                           // ETXTBSY
    {"File too large", "檔案過大"},                               // EFBIG
    {"No space left on device", "裝置上已無空間"},                // ENOSPC
    {"Read-only file system", "唯讀的檔案系統"},                  // EROFS
    {"Too many links", "連結過多"},                               // EMLINK
    {"File name too long", "檔名過長"},                           // ENAMETOOLONG
    {"Too many levels of symbolic links", "符號連結的層數過多"},  // ELOOP
    {"Directory not empty", "資料夾不是空的"},                    // ENOTEMPTY
    {"Disk quota exceeded", "超過磁碟配額"},                      // EDQUOT
    {"Stale file handle", "過時的檔案代碼"},                      // ESTALE
};

}  // namespace

// The further names matter because of the fallback order: zh_HK is tried before the bare zh, and
// zh belongs to the Simplified table. Without "zh_HK" here, a user with zh_HK.UTF-8 would fall
// through to zh and read Simplified Chinese; the same holds for "zh_MO". Either name leads to
// "zh_TW", the locale under which the rows are then looked up. The third slot of the array is left
// to become nullptr and so ends the list. The table only points at kRows, so the array needs
// static storage, and the count follows it by std::size.
const MessageTable kTraditionalChineseMessages = {
    "zh_TW", {"zh_HK", "zh_MO"}, kRows, std::size(kRows)};

// zh_cn.cc -- the messages in Simplified Chinese.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Simplified Chinese.
// GNOME's Simplified Chinese: “…” around names, full-width punctuation, a blank between Chinese and
// a Latin name, "文件夹", "桌面", "启动器" for the desktop entry; the launcher file is the
// "安装文件". Also read for zh_SG and a bare zh. Sentences follow each other without a blank.
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs each English message with its Simplified Chinese text in a constant array, then wraps that
// array in one table object carrying the locale names it serves. Control never runs through here:
// a lookup picks the table by locale, finds the row whose English text equals the message, and
// only then fills the placeholders in the Chinese text. The rows are plain pointers to string
// literals, so nothing is allocated, copied or freed, and the data lasts as long as the program. A
// message without a row is shown in English, so a forgotten translation causes no error at run
// time.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "无法安装 {product}"},
    {"Putting {product} on the desktop failed", "无法将 {product} 放到桌面上"},
    {"Opening the {product} folder failed", "无法打开 {product} 文件夹"},
    {"{product} is installed, but not on the desktop", "{product} 已安装，但未放到桌面上"},
    {"Installing {product}", "正在安装 {product}"},
    {"{product} is ready", "{product} 已就绪"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "正在安装 {product}：{percent}%"},
    {"Its folder opens now.", "即将打开其文件夹。"},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "“{path}”正在使用中（{reason}）：{product} 正在运行。请关闭 "
     "{product}，然后重新启动安装文件。"},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "临时文件夹“{folder}”的可用空间为 {free} MB，而安装 {product} 时需要暂时占用其中 {needed} "
     "MB。请在其中腾出一些空间（删除其中不再需要的大文件，或重启计算机以将其清空），然后重新启动安"
     "装文件。"},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "临时文件夹“{folder}”已满（{reason}）：安装 {product} "
     "时需要暂时占用其中的空间。请在其中腾出一些空间（删除其中不再需要的大文件，或重启计算机以将其"
     "清空），然后重新启动安装文件。"},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "“{path}”的可用空间为 {free} MB，而安装 {product} 需要其中 {needed} "
     "MB。请释放一些磁盘空间，或将安装文件移到空间更大的文件夹中，然后重新启动它。"},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "没有足够的空间容纳“{path}”（{reason}）。请释放一些磁盘空间，然后重新启动安装文件。"},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "无法写入“{path}”（{reason}"
     "）。请将安装文件移到您可以写入的文件夹（例如“下载”文件夹）中，然后在那里启动它。"},
    {"“{path}” cannot be written ({reason}).", "无法写入“{path}”（{reason}）。"},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "临时文件“{path}”占用了所需的位置（{reason}）。请稍候片刻，然后重新启动安装文件。"},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "“{path}”占用了所需的位置（{reason}）：{product} "
     "需要在那里放置一个文件夹。请移动它或将其重命名，然后重新启动安装文件。"},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "“{path}”占用了所需的位置（{reason}）。请移动它或将其重命名，然后重新启动安装文件。"},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "“{path}”是一个文件夹，但 {product} "
     "需要在那里放置一个文件（{reason}）。请移动它或将其重命名，然后重新启动安装文件。"},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "“{path}”所在的驱动器无法存放这么大的文件（{reason}）。请将安装文件移到以 exFAT、NTFS 或 ext4 "
     "格式化的驱动器上，然后重新启动安装文件。"},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "无法启动新进程（{reason}）。请关闭一些程序，然后重新启动安装文件。"},
    {"The launch stopped ({reason}).", "安装已中止（{reason}）。"},
    {"The launcher could not use “{path}” ({reason}).", "安装文件无法使用“{path}”（{reason}）。"},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} 已安装在“{folder}”中；请打开该文件夹来启动它。"},
    {"The folder of the launcher file could not be found.", "找不到安装文件所在的文件夹。"},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "无法将应用程序解压到“{folder}”。安装文件可能已损坏：请重新下载。"},
    {"The launcher file may be damaged. Download it again.", "安装文件可能已损坏。请重新下载。"},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "“{path}”不完整或已损坏。请重新下载安装文件。"},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "安装文件中的 {product} 不完整：缺少“{path}”。未作任何更改。请重新下载安装文件。"},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "安装文件将替换不属于 {product} "
     "的“{path}”。未作任何更改。请将安装文件移到单独的文件夹中并在那里启动，或重新下载。"},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "{product} "
     "的新版本会替换文件夹“{path}”，其中有您添加的文件：{files}"
     "。未作任何更改。请将它们移到别处，然后再次启动安装文件。"},
    {"{files} and {count} more", "{files} 等另外 {count} 个"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "文件夹“{path}”的名称不是 UTF-8 文本，因此桌面和菜单无法从那里启动 "
     "{product}。请重命名该文件夹，或将安装文件移到其他文件夹，然后重新启动安装文件。"},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "此计算机上的其他用户可以更改“{path}”，因此在 {product} "
     "安装到那里后也能更改它。请将安装文件移到您自己的文件夹（例如“下载”文件夹或主文件夹）中，然后"
     "重新启动它。"},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "无法检查“{path}”（{reason}"
     "）。请将安装文件移到您自己的文件夹（例如“下载”文件夹或主文件夹）中，然后重新启动它。"},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "桌面文件夹“{folder}”不存在（{reason}）。"},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "“{path}”挡住了通往桌面文件夹“{folder}”的路径（{reason}）。"},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "桌面文件夹“{folder}”不是文件夹（{reason}）。"},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "桌面文件夹“{folder}”中，启动器应在的位置上有一个文件夹“{path}”（{reason}）。"},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "无法写入桌面文件夹“{folder}”（{reason}）。"},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "桌面文件夹“{folder}”中没有空间（{reason}）。"},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "无法将启动器放入桌面文件夹“{folder}”（{reason}）。"},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "可以从应用程序菜单或其文件夹“{folder}”启动 {product}。"},
    {"{product} can be started from its folder “{folder}”.",
     "可以从其文件夹“{folder}”启动 {product}。"},
    {"{problem} {alternative}", "{problem}{alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "删除 {product}"},
    {"Remove {product}?", "要删除 {product} 吗？"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "将删除 {product} "
     "及其文件夹“{folder}”中的所有内容，以及桌面上的图标和菜单项。您的设置和文件会保留。"},
    {"Remove", "删除"},
    {"Keep", "保留"},
    {"{product} was removed", "{product} 已删除"},
    {"{product} was not removed", "{product} 未删除"},
    {"Your settings stay in “{path}”.", "您的设置保留在“{path}”中。"},
    {"Your files stay in “{folder}”.", "您的文件保留在“{folder}”中。"},
    {"Start the launcher file again to install {product} again.",
     "要重新安装 {product}，请再次启动安装文件。"},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "“{folder}”中的 {product} "
     "是由一个未记录安装内容的启动器安装的。要删除它，请删除文件夹“{folder}”。"},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "此桌面无法事先询问您，因此未删除任何内容。要手动删除 "
     "{product}，请删除其文件夹“{folder}”以及启动器“{desktop}”和“{menu}”。"},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "无法删除“{path}”（{reason}）。未做任何更改。"},
    {"“{path}” could not be removed ({reason}).", "无法删除“{path}”（{reason}）。"},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "回到上一版本"},
    {"{product} went back to its previous version", "{product} 已回到上一版本"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "{product} 上次更新之前的版本已回到“{folder}”。您的设置和文件都会保留。"},
    {"{product} did not go back", "{product} 未能回到上一版本"},
    {"There is no earlier version of {product} to go back to.",
     "没有可以回到的 {product} 早期版本。"},
    {"“{path}” could not be put back ({reason}).", "无法恢复“{path}”（{reason}）。"},

    // ---- The reasons the system gives.
    {"Operation not permitted", "不允许的操作"},                  // EPERM
    {"No such file or directory", "没有那个文件或文件夹"},        // ENOENT
    {"Input/output error", "输入/输出错误"},                      // EIO
    {"Resource temporarily unavailable", "资源暂时不可用"},       // EAGAIN
    {"Cannot allocate memory", "无法分配内存"},                   // ENOMEM
    {"Permission denied", "权限不够"},                            // EACCES
    {"Device or resource busy", "设备或资源忙"},                  // EBUSY
    {"File exists", "文件已存在"},                                // EEXIST
    {"Invalid cross-device link", "无效的跨设备链接"},            // EXDEV
    {"Not a directory", "不是文件夹"},                            // ENOTDIR
    {"Is a directory", "是一个文件夹"},                           // EISDIR
    {"Invalid argument", "无效的参数"},                           // EINVAL
    {"Too many open files in system", "系统中打开的文件过多"},    // ENFILE
    {"Too many open files", "打开的文件过多"},                    // EMFILE
    {"Text file busy", "可执行文件忙"},                           // ETXTBSY
    {"File too large", "文件过大"},                               // EFBIG
    {"No space left on device", "设备上没有空间"},                // ENOSPC
    {"Read-only file system", "只读文件系统"},                    // EROFS
    {"Too many links", "链接过多"},                               // EMLINK
    {"File name too long", "文件名过长"},                         // ENAMETOOLONG
    {"Too many levels of symbolic links", "符号链接的层数过多"},  // ELOOP
    {"Directory not empty", "文件夹不为空"},                      // ENOTEMPTY
    {"Disk quota exceeded", "超出磁盘配额"},                      // EDQUOT
    {"Stale file handle", "过旧的文件句柄"},                      // ESTALE
};

}  // namespace

// The locale must stay "zh_CN", the name by which lookups select this table. "zh" and "zh_SG" are
// further names for it: zh_SG.UTF-8 is tried as zh_SG, matches here and yields "zh_CN". The array
// has three slots, and the one left out becomes nullptr, which marks the end of the names. A
// desktop entry gets the same text under zh, zh_CN and zh_SG. std::size takes the count from the
// array itself, so a new row needs no change here. All the values are constants, so the table is
// ready before any dynamic initialization runs.
const MessageTable kSimplifiedChineseMessages = {"zh_CN", {"zh", "zh_SG"}, kRows, std::size(kRows)};

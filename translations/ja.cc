// ja.cc -- the messages in Japanese.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Japanese. GNOME's
// Japanese: polite forms (です/ます), “…” around names, full-width punctuation, "フォルダー",
// "デスクトップ", "ランチャー" for the desktop entry; the launcher file is the
// "インストールファイル". Sentences follow each other without a blank.
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs each English message with its Japanese text, which the closing table exposes under the
// code "ja". Slots in braces keep their names but follow Japanese word order: "{product} in
// “{folder}”" turns into "“{folder}” の {product}", so filling must go by name, not by position.
// Long texts are split in the middle of words, even between a slot and its closing bracket;
// adjacent literals join with nothing added, so a blank at such a break would show up in the
// sentence. "{problem}{alternative}" drops the English blank because the first sentence already
// ends in "。". The system's reasons carry no "。", since they are set inside brackets.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "{product} をインストールできませんでした"},
    {"Putting {product} on the desktop failed", "{product} をデスクトップに配置できませんでした"},
    {"Opening the {product} folder failed", "{product} のフォルダーを開けませんでした"},
    {"{product} is installed, but not on the desktop",
     "{product} はインストールされましたが、デスクトップには配置されていません"},
    {"Installing {product}", "{product} をインストールしています"},
    {"{product} is ready", "{product} の準備ができました"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "{product} をインストールしています: {percent}%"},
    {"Its folder opens now.", "フォルダーを開きます。"},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "“{path}” は使用中です（{reason}）。{product} が実行中です。{product} "
     "を終了してから、インストールファイルをもう一度起動してください。"},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "一時フォルダー “{folder}” の空き容量は {free} MB ですが、{product} "
     "のインストールには一時的に {needed} MB "
     "必要です。そこの空き容量を増やしてから（不要な大きいファイルを削除するか、コンピューターを再"
     "起動すると空になります）、インストールファイルをもう一度起動してください。"},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "一時フォルダー “{folder}” がいっぱいです（{reason}）。{product} "
     "のインストールには一時的にそこの空き容量が必要です。そこの空き容量を増やしてから（不要な大き"
     "いファイルを削除するか、コンピューターを再起動すると空になります）、インストールファイルをも"
     "う一度起動してください。"},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "“{path}” の空き容量は {free} MB ですが、{product} のインストールには {needed} MB "
     "必要です。ディスクの空き容量を増やすか、インストールファイルを空き容量の多いフォルダーに移動"
     "してから、もう一度起動してください。"},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "“{path}” "
     "を書き込む空き容量がありません（{reason}"
     "）。ディスクの空き容量を増やしてから、インストールファイルをもう一度起動してください。"},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "“{path}” "
     "に書き込めません（{reason}"
     "）。インストールファイルを書き込み可能なフォルダー（ダウンロードフォルダーなど）に移動して、"
     "そこで起動してください。"},
    {"“{path}” cannot be written ({reason}).", "“{path}” に書き込めません（{reason}）。"},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "一時ファイル “{path}” "
     "が邪魔になっています（{reason}"
     "）。しばらく待ってから、インストールファイルをもう一度起動してください。"},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "“{path}” が邪魔になっています（{reason}）。{product} "
     "はそこにフォルダーを必要とします。移動するか名前を変更してから、インストールファイルをもう一"
     "度起動してください。"},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "“{path}” "
     "が邪魔になっています（{reason}"
     "）。移動するか名前を変更してから、インストールファイルをもう一度起動してください。"},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "“{path}” はフォルダーですが、{product} "
     "はそこにファイルを必要とします（{reason}"
     "）。移動するか名前を変更してから、インストールファイルをもう一度起動してください。"},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "“{path}” "
     "のドライブにはこれほど大きなファイルを保存できません（{reason}）。インストールファイルを "
     "exFAT、NTFS または ext4 "
     "でフォーマットされたドライブに移動してから、インストールファイルをもう一度起動してください"
     "。"},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "新しいプロセスを開始できませんでした（{reason}"
     "）。いくつかのプログラムを終了してから、インストールファイルをもう一度起動してください。"},
    {"The launch stopped ({reason}).", "インストールが中断されました（{reason}）。"},
    {"The launcher could not use “{path}” ({reason}).",
     "インストールファイルが “{path}” を使用できませんでした（{reason}）。"},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} は “{folder}” "
     "にインストールされています。起動するにはそのフォルダーを開いてください。"},
    {"The folder of the launcher file could not be found.",
     "インストールファイルのあるフォルダーが見つかりませんでした。"},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "アプリケーションを “{folder}” "
     "に展開できませんでした。インストールファイルが壊れている可能性があります。もう一度ダウンロー"
     "ドしてください。"},
    {"The launcher file may be damaged. Download it again.",
     "インストールファイルが壊れている可能性があります。もう一度ダウンロードしてください。"},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "“{path}” が不完全か壊れています。インストールファイルをもう一度ダウンロードしてください。"},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "インストールファイルに {product} が完全には含まれていません。“{path}” "
     "がありません。何も変更されていません。インストールファイルをもう一度ダウンロードしてください"
     "。"},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "インストールファイルは {product} の一部ではない “{path}” "
     "を置き換えようとしています。何も変更されていません。インストールファイルを専用のフォルダーに"
     "移してそこで起動するか、もう一度ダウンロードしてください。"},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "{product} の新しいバージョンはフォルダー “{path}” "
     "を置き換えますが、このフォルダーにはあなたが追加したファイルがあります: "
     "{files}"
     "。何も変更されていません。それらを別の場所に移してから、インストールファイルをもう一度起動し"
     "てください。"},
    {"{files} and {count} more", "{files} ほか {count} 個"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "フォルダー “{path}” の名前が UTF-8 "
     "のテキストではないため、デスクトップとメニューからそこにある {product} "
     "を起動できません。フォルダーの名前を変更するか、インストールファイルを別のフォルダーに移動し"
     "てから、インストールファイルをもう一度起動してください。"},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "このコンピューターの他のユーザーが “{path}” を変更できるため、そこにインストールされた "
     "{product} "
     "も変更されるおそれがあります。インストールファイルを自分専用のフォルダー（ダウンロードフォル"
     "ダーやホームフォルダーなど）に移動して、もう一度起動してください。"},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "“{path}” "
     "を確認できませんでした（{reason}"
     "）。インストールファイルを自分専用のフォルダー（ダウンロードフォルダーやホームフォルダーなど"
     "）に移動して、もう一度起動してください。"},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "デスクトップフォルダー “{folder}” がありません（{reason}）。"},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "“{path}” があるため、デスクトップフォルダー “{folder}” を使用できません（{reason}）。"},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "デスクトップフォルダー “{folder}” はフォルダーではありません（{reason}）。"},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "デスクトップフォルダー “{folder}” の、ランチャーを置く場所にフォルダー “{path}” "
     "があります（{reason}）。"},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "デスクトップフォルダー “{folder}” に書き込めません（{reason}）。"},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "デスクトップフォルダー “{folder}” に空き容量がありません（{reason}）。"},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "ランチャーをデスクトップフォルダー “{folder}” に配置できませんでした（{reason}）。"},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} はアプリケーションメニュー、またはフォルダー “{folder}” から起動できます。"},
    {"{product} can be started from its folder “{folder}”.",
     "{product} はフォルダー “{folder}” から起動できます。"},
    {"{problem} {alternative}", "{problem}{alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "{product} を削除"},
    {"Remove {product}?", "{product} を削除しますか？"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} とそのフォルダー “{folder}” "
     "内のすべてが、デスクトップのアイコンとメニュー項目とともに削除されます。設定とファイルは残り"
     "ます。"},
    {"Remove", "削除"},
    {"Keep", "残す"},
    {"{product} was removed", "{product} を削除しました"},
    {"{product} was not removed", "{product} は削除されませんでした"},
    {"Your settings stay in “{path}”.", "設定は “{path}” に残っています。"},
    {"Your files stay in “{folder}”.", "ファイルは “{folder}” に残っています。"},
    {"Start the launcher file again to install {product} again.",
     "{product} を再びインストールするには、インストールファイルをもう一度起動してください。"},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "“{folder}” の {product} "
     "は、インストールした内容の一覧を残さないランチャーでインストールされました。削除するには、フ"
     "ォルダー “{folder}” を削除してください。"},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "このデスクトップでは事前に確認できないため、何も削除しませんでした。{product} "
     "を手動で削除するには、そのフォルダー “{folder}” と、項目 “{desktop}” および “{menu}” "
     "を削除してください。"},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "“{path}” を削除できませんでした（{reason}）。何も変更されていません。"},
    {"“{path}” could not be removed ({reason}).", "“{path}” を削除できませんでした（{reason}）。"},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "前のバージョンに戻す"},
    {"{product} went back to its previous version", "{product} を前のバージョンに戻しました"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "最後の更新より前の {product} のバージョンが “{folder}” "
     "に戻りました。設定とファイルはそのまま残ります。"},
    {"{product} did not go back", "{product} を戻せませんでした"},
    {"There is no earlier version of {product} to go back to.",
     "戻せる {product} の以前のバージョンはありません。"},
    {"“{path}” could not be put back ({reason}).", "“{path}” を元に戻せませんでした（{reason}）。"},

    // ---- The reasons the system gives.
    {"Operation not permitted", "許可されていない操作です"},                            // EPERM
    {"No such file or directory", "そのようなファイルやフォルダーはありません"},        // ENOENT
    {"Input/output error", "入出力エラーです"},                                         // EIO
    {"Resource temporarily unavailable", "リソースが一時的に利用できません"},           // EAGAIN
    {"Cannot allocate memory", "メモリを確保できません"},                               // ENOMEM
    {"Permission denied", "許可がありません"},                                          // EACCES
    {"Device or resource busy", "デバイスもしくはリソースが使用中です"},                // EBUSY
    {"File exists", "ファイルが存在します"},                                            // EEXIST
    {"Invalid cross-device link", "無効なデバイス間リンクです"},                        // EXDEV
    {"Not a directory", "フォルダーではありません"},                                    // ENOTDIR
    {"Is a directory", "フォルダーです"},                                               // EISDIR
    {"Invalid argument", "無効な引数です"},                                             // EINVAL
    {"Too many open files in system", "システム全体で開いているファイルが多すぎます"},  // ENFILE
    {"Too many open files", "開いているファイルが多すぎます"},                          // EMFILE
    {"Text file busy", "実行ファイルが使用中です"},                                     // ETXTBSY
    {"File too large", "ファイルが大きすぎます"},                                       // EFBIG
    {"No space left on device", "デバイスに空き領域がありません"},                      // ENOSPC
    {"Read-only file system", "読み込み専用のファイルシステムです"},                    // EROFS
    {"Too many links", "リンクが多すぎます"},                                           // EMLINK
    {"File name too long", "ファイル名が長すぎます"},                               // ENAMETOOLONG
    {"Too many levels of symbolic links", "シンボリックリンクの階層が多すぎます"},  // ELOOP
    {"Directory not empty", "フォルダーが空ではありません"},                        // ENOTEMPTY
    {"Disk quota exceeded", "ディスク使用量の制限を超えました"},                    // EDQUOT
    {"Stale file handle", "古いファイルハンドルです"},                              // ESTALE
};

}  // namespace

// Publishes the rows above, which the unnamed namespace hides from other files; that is also why
// the array can be called kRows here and in another language's file without a clash at link time.
// The count is worked out by the compiler from the initializer list: a row made of several string
// pieces still counts as one, because the pieces are joined into a single literal first. The
// initializers are matched by position, so the code, the empty second member, the rows and their
// count must stay in the order in which MessageTable declares its members.
const MessageTable kJapaneseMessages = {"ja", {}, kRows, std::size(kRows)};

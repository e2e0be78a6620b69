// ko.cc -- the messages in Korean.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Korean. GNOME's Korean:
// the formal "-십시오" for instructions, ‘…’ around names, "폴더", "바탕 화면"; the launcher file
// is the "설치 파일". No particle follows a placeholder directly where its form would depend on the
// word
// ("{product} 프로그램이").
#include <iterator>

#include "translations/tables.h"

namespace {

// Holds the Korean text for the messages of installing, removing and going back, and hands the
// rows with their count to the table at the end. Placeholders in braces keep their names in both
// columns, though Korean may reorder them: “{path}” comes before {product} in the English row on
// replacing a foreign file, after it in the Korean one. Several rows write both particle forms, as
// in “{product}을(를)”, since the word filled in decides between them. Neighbouring literals join
// without a space, so one at a line break must stand inside the quotes. The errno texts at the end
// suit {reason}, whose parentheses carry the full stop outside; they therefore have none.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "{product} 설치에 실패했습니다"},
    {"Putting {product} on the desktop failed", "바탕 화면에 {product} 항목을 만들지 못했습니다"},
    {"Opening the {product} folder failed", "{product} 폴더를 열지 못했습니다"},
    {"{product} is installed, but not on the desktop",
     "{product} 설치가 끝났지만 바탕 화면에는 추가하지 못했습니다"},
    {"Installing {product}", "{product} 설치 중"},
    {"{product} is ready", "{product} 사용 준비가 끝났습니다"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "{product} 설치 중: {percent}%"},
    {"Its folder opens now.", "이제 폴더가 열립니다."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "‘{path}’ 파일이 사용 중입니다({reason}). {product} 프로그램이 실행 중입니다. {product} "
     "프로그램을 닫은 다음 설치 파일을 다시 실행하십시오."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "임시 폴더 ‘{folder}’의 남은 공간은 {free}MB인데, {product} 설치에는 잠시 그곳에 {needed}MB가 "
     "필요합니다. 그곳의 공간을 확보한 다음(더 이상 필요 없는 큰 파일을 지우거나 컴퓨터를 다시 "
     "시작하면 비워집니다) 설치 파일을 다시 실행하십시오."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "임시 폴더 ‘{folder}’에 공간이 없습니다({reason}). {product} 설치에는 잠시 그곳에 공간이 "
     "필요합니다. 그곳의 공간을 확보한 다음(더 이상 필요 없는 큰 파일을 지우거나 컴퓨터를 다시 "
     "시작하면 비워집니다) 설치 파일을 다시 실행하십시오."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "‘{path}’의 남은 공간은 {free}MB인데, {product} 설치에는 그곳에 {needed}MB가 필요합니다. "
     "디스크 공간을 확보하거나 설치 파일을 공간이 더 많은 폴더로 옮긴 다음 다시 실행하십시오."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "‘{path}’에 쓸 공간이 없습니다({reason}). 디스크 공간을 확보한 다음 설치 파일을 다시 "
     "실행하십시오."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "‘{path}’에 쓸 수 없습니다({reason}). 설치 파일을 쓰기 권한이 있는 폴더(예: 다운로드 폴더)로 "
     "옮긴 다음 그곳에서 실행하십시오."},
    {"“{path}” cannot be written ({reason}).", "‘{path}’에 쓸 수 없습니다({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "임시 파일 ‘{path}’ 때문에 진행할 수 없습니다({reason}). 잠시 기다린 다음 설치 파일을 다시 "
     "실행하십시오."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "‘{path}’ 때문에 진행할 수 없습니다({reason}). {product} 프로그램은 그 위치에 폴더가 "
     "필요합니다. 그 항목을 옮기거나 이름을 바꾼 다음 설치 파일을 다시 실행하십시오."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "‘{path}’ 때문에 진행할 수 없습니다({reason}). 그 항목을 옮기거나 이름을 바꾼 다음 설치 "
     "파일을 다시 실행하십시오."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "‘{path}’ 위치에 폴더가 있지만 {product} 프로그램은 그곳에 파일이 필요합니다({reason}). 그 "
     "항목을 옮기거나 이름을 바꾼 다음 설치 파일을 다시 실행하십시오."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "‘{path}’이(가) 있는 드라이브에는 이렇게 큰 파일을 저장할 수 없습니다({reason}). 설치 파일을 "
     "exFAT, NTFS 또는 ext4로 포맷된 드라이브로 옮긴 다음 설치 파일을 다시 실행하십시오."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "새 프로세스를 시작할 수 없습니다({reason}). 프로그램을 몇 개 닫은 다음 설치 파일을 다시 "
     "실행하십시오."},
    {"The launch stopped ({reason}).", "설치가 중단되었습니다({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "설치 파일에서 ‘{path}’ 항목을 사용할 수 없습니다({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "{product} 프로그램은 ‘{folder}’에 설치되었습니다. 실행하려면 그 폴더를 여십시오."},
    {"The folder of the launcher file could not be found.",
     "설치 파일이 있는 폴더를 찾을 수 없습니다."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "프로그램을 ‘{folder}’에 풀 수 없습니다. 설치 파일이 손상되었을 수 있습니다. 다시 "
     "다운로드하십시오."},
    {"The launcher file may be damaged. Download it again.",
     "설치 파일이 손상되었을 수 있습니다. 다시 다운로드하십시오."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "‘{path}’ 파일이 불완전하거나 손상되었습니다. 설치 파일을 다시 다운로드하십시오."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "설치 파일에 {product}이(가) 완전히 들어 있지 않습니다. ‘{path}’이(가) 없습니다. 아무것도 "
     "바뀌지 않았습니다. 설치 파일을 다시 다운로드하십시오."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "설치 파일이 {product}의 일부가 아닌 ‘{path}’을(를) 바꾸려고 합니다. 아무것도 바뀌지 "
     "않았습니다. 설치 파일을 전용 폴더로 옮겨 그곳에서 실행하거나 다시 다운로드하십시오."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "{product}의 새 버전은 ‘{path}’ 폴더를 바꾸는데, 이 폴더에는 직접 추가한 파일이 있습니다: "
     "{files}. 아무것도 바뀌지 않았습니다. 그 파일들을 다른 곳으로 옮긴 다음 설치 파일을 다시 "
     "실행하십시오."},
    {"{files} and {count} more", "{files} 외 {count}개"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "‘{path}’ 폴더의 이름이 UTF-8 텍스트가 아니어서 바탕 화면과 메뉴에서 그곳의 {product} "
     "프로그램을 실행할 수 없습니다. 폴더 이름을 바꾸거나 설치 파일을 다른 폴더로 옮긴 다음 설치 "
     "파일을 다시 실행하십시오."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "이 컴퓨터의 다른 사용자가 ‘{path}’ 위치를 바꿀 수 있으므로, 그곳에 설치된 {product} "
     "프로그램도 바뀔 수 있습니다. 설치 파일을 자신만의 폴더(예: 다운로드 폴더나 홈 폴더)로 옮긴 "
     "다음 다시 실행하십시오."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "‘{path}’ 위치를 확인할 수 없습니다({reason}). 설치 파일을 자신만의 폴더(예: 다운로드 폴더나 "
     "홈 폴더)로 옮긴 다음 다시 실행하십시오."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "‘{folder}’ 위치에 바탕 화면 폴더가 없습니다({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "‘{path}’ 때문에 바탕 화면 폴더 ‘{folder}’에 접근할 수 없습니다({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "바탕 화면 폴더 ‘{folder}’ 위치에 폴더가 아닌 항목이 있습니다({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "바탕 화면 폴더 ‘{folder}’에서 항목이 들어갈 자리에 ‘{path}’ 폴더가 있습니다({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "바탕 화면 폴더 ‘{folder}’에 쓸 수 없습니다({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "바탕 화면 폴더 ‘{folder}’에 공간이 없습니다({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "바탕 화면 폴더 ‘{folder}’에 항목을 넣을 수 없습니다({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "{product} 프로그램은 프로그램 메뉴나 해당 폴더 ‘{folder}’에서 실행할 수 있습니다."},
    {"{product} can be started from its folder “{folder}”.",
     "{product} 프로그램은 해당 폴더 ‘{folder}’에서 실행할 수 있습니다."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "{product} 제거"},
    {"Remove {product}?", "{product}을(를) 제거하시겠습니까?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product}와(과) 폴더 ‘{folder}’의 모든 항목이 바탕 화면 아이콘 및 메뉴 항목과 함께 "
     "제거됩니다. 설정과 파일은 그대로 남습니다."},
    {"Remove", "제거"},
    {"Keep", "유지"},
    {"{product} was removed", "{product}을(를) 제거했습니다"},
    {"{product} was not removed", "{product}을(를) 제거하지 않았습니다"},
    {"Your settings stay in “{path}”.", "설정은 ‘{path}’에 남아 있습니다."},
    {"Your files stay in “{folder}”.", "파일은 ‘{folder}’에 남아 있습니다."},
    {"Start the launcher file again to install {product} again.",
     "{product}을(를) 다시 설치하려면 설치 파일을 다시 실행하십시오."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "‘{folder}’의 {product}은(는) 설치한 항목의 목록을 남기지 않는 설치 프로그램으로 "
     "설치되었습니다. 제거하려면 ‘{folder}’ 폴더를 삭제하십시오."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "이 바탕 화면에서는 먼저 물어볼 방법이 없어 아무것도 제거하지 않았습니다. {product}을(를) "
     "직접 제거하려면 폴더 ‘{folder}’와 항목 ‘{desktop}’, ‘{menu}’을(를) 삭제하십시오."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "‘{path}’을(를) 제거할 수 없습니다({reason}). 아무것도 바뀌지 않았습니다."},
    {"“{path}” could not be removed ({reason}).", "‘{path}’을(를) 제거할 수 없습니다({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "이전 버전으로 되돌리기"},
    {"{product} went back to its previous version", "{product}을(를) 이전 버전으로 되돌렸습니다"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "마지막 업데이트 이전의 {product} 버전이 ‘{folder}’에 다시 있습니다. 설정과 파일은 그대로 "
     "남습니다."},
    {"{product} did not go back", "{product}을(를) 되돌리지 못했습니다"},
    {"There is no earlier version of {product} to go back to.",
     "되돌릴 {product}의 이전 버전이 없습니다."},
    {"“{path}” could not be put back ({reason}).", "‘{path}’을(를) 되돌릴 수 없습니다({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "명령을 허용하지 않습니다"},                       // EPERM
    {"No such file or directory", "그런 파일이나 폴더가 없습니다"},                // ENOENT
    {"Input/output error", "입력/출력 오류"},                                      // EIO
    {"Resource temporarily unavailable", "자원을 일시적으로 사용할 수 없습니다"},  // EAGAIN
    {"Cannot allocate memory", "메모리를 할당할 수 없습니다"},                     // ENOMEM
    {"Permission denied", "권한이 없습니다"},                                      // EACCES
    {"Device or resource busy", "장치나 자원이 사용 중입니다"},                    // EBUSY
    {"File exists", "파일이 이미 있습니다"},                                       // EEXIST
    {"Invalid cross-device link", "장치 간 링크가 올바르지 않습니다"},             // EXDEV
    {"Not a directory", "폴더가 아닙니다"},                                        // ENOTDIR
    {"Is a directory", "폴더입니다"},                                              // EISDIR
    {"Invalid argument", "인수가 올바르지 않습니다"},                              // EINVAL
    {"Too many open files in system", "시스템에 열린 파일이 너무 많습니다"},       // ENFILE
    {"Too many open files", "열린 파일이 너무 많습니다"},                          // EMFILE
    {"Text file busy", "실행 파일이 사용 중입니다"},                               // ETXTBSY
    {"File too large", "파일이 너무 큽니다"},                                      // EFBIG
    {"No space left on device", "장치에 남은 공간이 없습니다"},                    // ENOSPC
    {"Read-only file system", "읽기 전용 파일 시스템입니다"},                      // EROFS
    {"Too many links", "링크가 너무 많습니다"},                                    // EMLINK
    {"File name too long", "파일 이름이 너무 깁니다"},                             // ENAMETOOLONG
    {"Too many levels of symbolic links", "심볼릭 링크 단계가 너무 많습니다"},     // ELOOP
    {"Directory not empty", "폴더가 비어 있지 않습니다"},                          // ENOTEMPTY
    {"Disk quota exceeded", "디스크 할당량을 초과했습니다"},                       // EDQUOT
    {"Stale file handle", "오래된 파일 핸들입니다"},                               // ESTALE
};

}  // namespace

// The initialiser goes by position, so its order must follow the members of MessageTable in
// tables.h. The braces leave the second member at its empty default. std::size counts the array at
// compile time, so a row added to or taken from kRows needs no number changed here, and it would
// not compile if kRows became a bare pointer. kRows has static storage, so its rows last as long
// as the program. A namespace-scope const is local to its file unless an earlier declaration says
// extern, so other files can name this table only through such a declaration.
const MessageTable kKoreanMessages = {"ko", {}, kRows, std::size(kRows)};

// pt_br.cc -- the messages in Brazilian Portuguese.
// SPDX-License-Identifier: MIT
//
// Each row: the English message, as english.cc lists it, then its text in Brazilian Portuguese.
// GNOME's Brazilian Portuguese: “…” around names, "pasta", "área de trabalho", "aplicativo",
// "lançador" for the desktop entry; the launcher file is the "arquivo de instalação". Only pt_BR
// reads it, as gettext gives it: pt_PT has no table and reads English.
#include <iterator>

#include "translations/tables.h"

namespace {

// Pairs the English messages with Brazilian Portuguese ones and publishes them as one table under
// the locale name pt_BR. The sentences build grammar around the placeholders: “o {product}” and
// “do {product}” treat the product name as masculine, and so does “foi removido”, where the
// article is left out. Pronouns follow the thing named, so a “{path}” known to be a folder gets
// “Mova-a ou renomeie-a”, other paths “Mova-o ou renomeie-o”. “{files} e mais {count}” has no noun
// after the number, so it reads right for 1 as for 3. A changed English message needs its left
// column here changed too, down to curly quotes and spaces, as in “{percent} %”.
constexpr Translation kRows[] = {
    // ---- The summaries of the notices.
    {"Installing {product} failed", "Falha ao instalar o {product}"},
    {"Putting {product} on the desktop failed", "Falha ao colocar o {product} na área de trabalho"},
    {"Opening the {product} folder failed", "Falha ao abrir a pasta do {product}"},
    {"{product} is installed, but not on the desktop",
     "O {product} está instalado, mas não na área de trabalho"},
    {"Installing {product}", "Instalando o {product}"},
    {"{product} is ready", "O {product} está pronto"},

    // ---- The progress of a long install, and its end.
    {"{percent} %", "{percent}%"},
    {"Installing {product}: {percent} %", "Instalando o {product}: {percent}%"},
    {"Its folder opens now.", "Sua pasta será aberta agora."},

    // ---- Why a launch failed and what to do: the body of a failure notice.
    {"“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
     "launcher file again.",
     "“{path}” está em uso ({reason}): o {product} está em execução. Feche o {product} e inicie o "
     "arquivo de instalação novamente."},
    {"The temporary folder “{folder}” has {free} MB free, and installing {product} needs {needed} "
     "MB there for a moment. Free some space there (delete large files you no longer need from it, "
     "or restart the computer, which empties it), then start the launcher file again.",
     "A pasta temporária “{folder}” tem {free} MB livres, e a instalação do {product} precisa de "
     "{needed} MB nela por um momento. Libere espaço nela (exclua arquivos grandes de que você não "
     "precisa mais ou reinicie o computador, o que a esvazia) e inicie o arquivo de instalação "
     "novamente."},
    {"The temporary folder “{folder}” is full ({reason}): installing {product} needs room there "
     "for a moment. Free some space there (delete large files you no longer need from it, or "
     "restart the computer, which empties it), then start the launcher file again.",
     "A pasta temporária “{folder}” está cheia ({reason}): a instalação do {product} precisa de "
     "espaço nela por um momento. Libere espaço nela (exclua arquivos grandes de que você não "
     "precisa mais ou reinicie o computador, o que a esvazia) e inicie o arquivo de instalação "
     "novamente."},
    {"“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free some "
     "space on the disk, or move the launcher file to a folder with more room, then start the "
     "launcher file again.",
     "“{path}” tem {free} MB livres, e a instalação do {product} precisa de {needed} MB ali. "
     "Libere espaço no disco ou mova o arquivo de instalação para uma pasta com mais espaço e "
     "inicie-o novamente."},
    {"There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
     "launcher file again.",
     "Não há espaço para “{path}” ({reason}). Libere espaço no disco e inicie o arquivo de "
     "instalação novamente."},
    {"“{path}” cannot be written ({reason}). Move the launcher file to a folder you can write to, "
     "such as your Downloads folder, and start it there.",
     "Não é possível gravar em “{path}” ({reason}). Mova o arquivo de instalação para uma pasta na "
     "qual você possa gravar, como sua pasta Downloads, e inicie-o lá."},
    {"“{path}” cannot be written ({reason}).", "Não é possível gravar em “{path}” ({reason})."},
    {"The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the launcher "
     "file again.",
     "O arquivo temporário “{path}” está atrapalhando ({reason}). Aguarde um momento e inicie o "
     "arquivo de instalação novamente."},
    {"“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename it, then "
     "start the launcher file again.",
     "“{path}” está atrapalhando ({reason}): o {product} precisa de uma pasta ali. Mova-o ou "
     "renomeie-o e inicie o arquivo de instalação novamente."},
    {"“{path}” is in the way ({reason}). Move or rename it, then start the launcher file again.",
     "“{path}” está atrapalhando ({reason}). Mova-o ou renomeie-o e inicie o arquivo de instalação "
     "novamente."},
    {"“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then start "
     "the launcher file again.",
     "“{path}” é uma pasta onde o {product} precisa de um arquivo ({reason}). Mova-a ou renomeie-a "
     "e inicie o arquivo de instalação novamente."},
    {"The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to a "
     "drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
     "A unidade de “{path}” não comporta arquivos tão grandes ({reason}). Mova o arquivo de "
     "instalação para uma unidade formatada com exFAT, NTFS ou ext4 e inicie o arquivo de "
     "instalação novamente."},
    {"No new process could be started ({reason}). Close some programs, then start the launcher "
     "file again.",
     "Não foi possível iniciar um novo processo ({reason}). Feche alguns programas e inicie o "
     "arquivo de instalação novamente."},
    {"The launch stopped ({reason}).", "A instalação foi interrompida ({reason})."},
    {"The launcher could not use “{path}” ({reason}).",
     "O arquivo de instalação não pôde usar “{path}” ({reason})."},
    {"{product} is installed in “{folder}”; open that folder to start it.",
     "O {product} está instalado em “{folder}”; abra essa pasta para iniciá-lo."},
    {"The folder of the launcher file could not be found.",
     "Não foi possível encontrar a pasta do arquivo de instalação."},
    {"The application could not be unpacked into “{folder}”. The launcher file may be damaged: "
     "download it again.",
     "Não foi possível descompactar o aplicativo em “{folder}”. O arquivo de instalação pode estar "
     "danificado: baixe-o novamente."},
    {"The launcher file may be damaged. Download it again.",
     "O arquivo de instalação pode estar danificado. Baixe-o novamente."},
    {"“{path}” is incomplete or damaged. Download the launcher file again.",
     "“{path}” está incompleto ou danificado. Baixe o arquivo de instalação novamente."},
    {"The launcher file holds no complete {product}: “{path}” is missing from it. Nothing was "
     "changed. Download the launcher file again.",
     "O arquivo de instalação não contém o {product} completo: falta “{path}” nele. Nada foi "
     "alterado. Baixe o arquivo de instalação novamente."},
    {"The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
     "changed. Move the launcher file into a folder of its own and start it there, or download it "
     "again.",
     "O arquivo de instalação substituiria “{path}”, que não faz parte do {product}. Nada foi "
     "alterado. Mova o arquivo de instalação para uma pasta só dele e inicie-o lá, ou baixe-o "
     "novamente."},
    {"The new version of {product} replaces the folder “{path}”, which holds files you added: "
     "{files}. Nothing was changed. Move them elsewhere, then start the launcher file again.",
     "A nova versão do {product} substitui a pasta “{path}”, que contém arquivos que você "
     "adicionou: {files}. Nada foi alterado. Mova-os para outro lugar e inicie o arquivo de "
     "instalação novamente."},
    {"{files} and {count} more", "{files} e mais {count}"},
    {"The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot start "
     "{product} from there. Rename the folder, or move the launcher file into another folder, then "
     "start the launcher file again.",
     "O nome da pasta “{path}” não é texto UTF-8, por isso a área de trabalho e o menu não podem "
     "iniciar o {product} a partir dela. Renomeie a pasta ou mova o arquivo de instalação para "
     "outra pasta e inicie o arquivo de instalação novamente."},
    {"Other users of this computer can change “{path}”, and so could change {product} once it is "
     "installed there. Move the launcher file into a folder of your own, such as your Downloads "
     "folder or your home folder, and start it again.",
     "Outros usuários deste computador podem alterar “{path}” e, portanto, poderiam alterar o "
     "{product} depois de instalado ali. Mova o arquivo de instalação para uma pasta sua, como sua "
     "pasta Downloads ou sua pasta pessoal, e inicie-o novamente."},
    {"“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
     "such as your Downloads folder or your home folder, and start it again.",
     "Não foi possível verificar “{path}” ({reason}). Mova o arquivo de instalação para uma pasta "
     "sua, como sua pasta Downloads ou sua pasta pessoal, e inicie-o novamente."},

    // ---- The warning that the application is installed but its entry is not on the desktop.
    {"There is no desktop folder “{folder}” ({reason}).",
     "A pasta da área de trabalho “{folder}” não existe ({reason})."},
    {"“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
     "“{path}” bloqueia o caminho para a pasta da área de trabalho “{folder}” ({reason})."},
    {"The desktop folder “{folder}” is no folder ({reason}).",
     "A pasta da área de trabalho “{folder}” não é uma pasta ({reason})."},
    {"The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
     "A pasta da área de trabalho “{folder}” contém uma pasta “{path}” onde fica o lançador "
     "({reason})."},
    {"The desktop folder “{folder}” cannot be written ({reason}).",
     "Não é possível gravar na pasta da área de trabalho “{folder}” ({reason})."},
    {"There is no room in the desktop folder “{folder}” ({reason}).",
     "Não há espaço na pasta da área de trabalho “{folder}” ({reason})."},
    {"The entry could not be put into the desktop folder “{folder}” ({reason}).",
     "Não foi possível colocar o lançador na pasta da área de trabalho “{folder}” ({reason})."},
    {"{product} can be started from the applications menu, or from its folder “{folder}”.",
     "O {product} pode ser iniciado pelo menu de aplicativos ou pela sua pasta “{folder}”."},
    {"{product} can be started from its folder “{folder}”.",
     "O {product} pode ser iniciado pela sua pasta “{folder}”."},
    {"{problem} {alternative}", "{problem} {alternative}"},

    // ---- Removing the application, from its desktop action.
    {"Remove {product}", "Remover {product}"},
    {"Remove {product}?", "Remover {product}?"},
    {"{product} and everything in its folder “{folder}” go, with its icon on the desktop and its "
     "menu entry. Your settings and files stay.",
     "{product} e tudo na pasta “{folder}” serão removidos, junto com o ícone na área de trabalho "
     "e a entrada no menu. Suas configurações e arquivos são mantidos."},
    {"Remove", "Remover"},
    {"Keep", "Manter"},
    {"{product} was removed", "{product} foi removido"},
    {"{product} was not removed", "{product} não foi removido"},
    {"Your settings stay in “{path}”.", "Suas configurações continuam em “{path}”."},
    {"Your files stay in “{folder}”.", "Seus arquivos continuam em “{folder}”."},
    {"Start the launcher file again to install {product} again.",
     "Inicie o arquivo de instalação novamente para instalar o {product} de novo."},
    {"{product} in “{folder}” was installed by a launcher that kept no list of what it installed. "
     "Delete the folder “{folder}” to remove it.",
     "O {product} em “{folder}” foi instalado por um instalador que não guardou a lista do que "
     "instalou. Exclua a pasta “{folder}” para removê-lo."},
    {"This desktop offers no way to ask you first, so nothing was removed. To remove {product} by "
     "hand, delete its folder “{folder}” and its entries “{desktop}” and “{menu}”.",
     "Esta área de trabalho não oferece como perguntar antes, então nada foi removido. Para "
     "remover o {product} manualmente, exclua a pasta “{folder}” e os lançadores “{desktop}” e "
     "“{menu}”."},
    {"“{path}” could not be removed ({reason}). Nothing was changed.",
     "Não foi possível remover “{path}” ({reason}). Nada foi alterado."},
    {"“{path}” could not be removed ({reason}).", "Não foi possível remover “{path}” ({reason})."},

    // ---- Going back to the version before the last update.
    {"Go back to the previous version", "Voltar para a versão anterior"},
    {"{product} went back to its previous version", "{product} voltou para a versão anterior"},
    {"The version of {product} from before its last update is back in “{folder}”. Your settings "
     "and files stay.",
     "A versão do {product} de antes da última atualização está de volta em “{folder}”. Suas "
     "configurações e arquivos continuam."},
    {"{product} did not go back", "{product} não voltou"},
    {"There is no earlier version of {product} to go back to.",
     "Não há nenhuma versão anterior do {product} para a qual voltar."},
    {"“{path}” could not be put back ({reason}).",
     "Não foi possível restaurar “{path}” ({reason})."},

    // ---- The reasons the system gives.
    {"Operation not permitted", "Operação não permitida"},                         // EPERM
    {"No such file or directory", "Arquivo ou pasta inexistente"},                 // ENOENT
    {"Input/output error", "Erro de entrada/saída"},                               // EIO
    {"Resource temporarily unavailable", "Recurso temporariamente indisponível"},  // EAGAIN
    {"Cannot allocate memory", "Não foi possível alocar memória"},                 // ENOMEM
    {"Permission denied", "Permissão negada"},                                     // EACCES
    {"Device or resource busy", "Dispositivo ou recurso está ocupado"},            // EBUSY
    {"File exists", "O arquivo já existe"},                                        // EEXIST
    {"Invalid cross-device link", "Link inválido entre dispositivos"},             // EXDEV
    {"Not a directory", "Não é uma pasta"},                                        // ENOTDIR
    {"Is a directory", "É uma pasta"},                                             // EISDIR
    {"Invalid argument", "Argumento inválido"},                                    // EINVAL
    {"Too many open files in system", "Arquivos abertos demais no sistema"},       // ENFILE
    {"Too many open files", "Arquivos abertos demais"},                            // EMFILE
    {"Text file busy", "Arquivo executável ocupado"},                              // ETXTBSY
    {"File too large", "Arquivo muito grande"},                                    // EFBIG
    {"No space left on device", "Não há espaço disponível no dispositivo"},        // ENOSPC
    {"Read-only file system", "Sistema de arquivos somente para leitura"},         // EROFS
    {"Too many links", "Links demais"},                                            // EMLINK
    {"File name too long", "Nome de arquivo muito longo"},                         // ENAMETOOLONG
    {"Too many levels of symbolic links", "Níveis de links simbólicos demais"},    // ELOOP
    {"Directory not empty", "A pasta não está vazia"},                             // ENOTEMPTY
    {"Disk quota exceeded", "Cota de disco excedida"},                             // EDQUOT
    {"Stale file handle", "Identificador de arquivo obsoleto"},                    // ESTALE
};

}  // namespace

// The name carries the country after an underscore, unlike the bare “ko” of the Korean table,
// because the wording is meant for Brazil alone. kRows here is the array of this file: the unnamed
// namespace gives each translation its own, so the same name in the Korean file does not clash
// when both are linked. Pointer and count come from that one array, which keeps them in step when
// rows are added or removed. Both are constant expressions, so they do not depend on the order in
// which files initialise their globals.
const MessageTable kBrazilianPortugueseMessages = {"pt_BR", {}, kRows, std::size(kRows)};

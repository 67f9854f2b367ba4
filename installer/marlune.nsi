; The Windows installer of POS Marlune Server (NSIS 3, 64-bit, Unicode).
;
; Built by scripts/make-release.sh, never by hand: it passes
;   VERSION          the product version, e.g. 1.2.0
;   VERSION_QUAD     the numeric version resource value, e.g. 1.2.0.3
;   PRODUCT_VERSION  the version resource's text, e.g. 1.2.0+3
;   OUTFILE          where the installer goes
;   ICON             the product icon (src/platform/win/resources/marlune.ico)
;   FILES            the generated list of the staging folder (installer-files.nsh)
;
; What it installs: {install}\manager, {install}\runtime (mariadb\bin, node, ngrok) and
; {install}\server, the uninstaller, a Start-menu entry and the entry in "Apps". It never
; reads, writes or removes the data folder (%ProgramData%\MarlunePOS): settings, logs and
; database files stay where they are through installs, upgrades and uninstalls.
;
; An upgrade changes nothing unless every file it replaces or removes can be written, writes
; the manager last, and registers the new version only when all of it is in place (see
; docs/release.md, "Upgrade").
;
; Command line (the self-update starts it with the first five):
;   /SILENT or /VERYSILENT   no wizard, no questions
;   /SUPPRESSMSGBOXES        no message boxes, the default answer is taken
;   /NORESTART               Windows is never restarted (nothing here ever asks to)
;   /CLOSEAPPLICATIONS       close programs running from the install folder without asking
;   /RELAUNCH=1              start the manager again when done
;
; Two processes: the one started (with the privileges of whoever started it) starts a
; second copy of itself elevated ("runas", the /WORKER marker), waits for it, and then
; starts the manager again itself, so the manager comes back with the privileges it had
; rather than as administrator. The elevated copy does the work.

!ifndef VERSION | VERSION_QUAD | PRODUCT_VERSION | OUTFILE | ICON | FILES
    !error "Build the installer with scripts/make-release.sh"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all
ManifestDPIAware true

!define PRODUCT "POS Marlune Server"
!define PUBLISHER "Marlune POS"
!define MANAGER_EXE "pos_marlune_server.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MarlunePOSServer"
!define FILE_LIST "installed-files.txt"
; How long a manager asked to close may take before it is ended: its own orderly stop of the
; stack (tunnel, web server, database shut down, each bounded) takes at most about 36 s.
!define CLOSE_WAIT_MS 40000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles on

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include TextFunc.nsh
!include Util.nsh
!include WinMessages.nsh
!include "${FILES}"


!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Trình cài đặt sẽ cài ${PRODUCT} ${VERSION} vào máy tính này.$\r$\n$\r$\nNếu ${PRODUCT} đang chạy, nó sẽ được đóng trong lúc cài và có thể mở lại khi xong.$\r$\n$\r$\nDữ liệu và cài đặt được giữ nguyên.$\r$\n$\r$\n$_CLICK"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} sẽ được gỡ khỏi máy tính này. Dữ liệu và cài đặt trong %ProgramData%\MarlunePOS được giữ nguyên."

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Vietnamese"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "FileDescription" "Trình cài đặt ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "FileVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "LegalCopyright" "Copyright (C) ${PUBLISHER}. All rights reserved."
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "OriginalFilename" "POS-Marlune-Server-Setup-${VERSION}.exe"

Var Params         ; the command line after the program name
Var Worker         ; 1 in the elevated copy that does the work
Var Relaunch       ; 1 with /RELAUNCH=1
Var CloseApps      ; 1 with /CLOSEAPPLICATIONS
Var NoBoxes        ; 1 with /SUPPRESSMSGBOXES
Var Mode           ; what ForEachProgram does: post, wait or end
Var Posted         ; "|pid|pid|": processes asked to close
Var Deadline       ; GetTickCount value after which nobody is waited for any more
Var Found          ; how many programs ForEachProgram met
Var List           ; handle of a list of files being written
Var Reading        ; handle of the list ForEachListed reads
Var Pass           ; what OnListed does: check, check-old or prune
Var Trusted        ; 1 while ForEachListed reads a list this installer wrote itself
Var OldOnly        ; handle of the list of old files this release does not ship
Var Blocked        ; 1 once a file to be replaced or removed was found that cannot be written
Var Leftover       ; handle of the list of old files that could not be removed
Var Started        ; 1 once the elevated copy has been started

; ---------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller ("un." prefix for the latter).

!macro MARLUNE_SHARED UN

; Reads the five switches and the worker marker into the variables above.
Function ${UN}ReadCommandLine
    ${GetParameters} $Params
    StrCpy $Worker 0
    StrCpy $Relaunch 0
    StrCpy $CloseApps 0
    StrCpy $NoBoxes 0
    ClearErrors
    ${${UN}GetOptions} $Params "/WORKER" $0
    ${IfNot} ${Errors}
        StrCpy $Worker 1
    ${EndIf}
    ClearErrors
    ${${UN}GetOptions} $Params "/SILENT" $0
    ${IfNot} ${Errors}
        SetSilent silent
    ${EndIf}
    ClearErrors
    ${${UN}GetOptions} $Params "/VERYSILENT" $0
    ${IfNot} ${Errors}
        SetSilent silent
    ${EndIf}
    ClearErrors
    ${${UN}GetOptions} $Params "/SUPPRESSMSGBOXES" $0
    ${IfNot} ${Errors}
        StrCpy $NoBoxes 1
    ${EndIf}
    ClearErrors
    ${${UN}GetOptions} $Params "/CLOSEAPPLICATIONS" $0
    ${IfNot} ${Errors}
        StrCpy $CloseApps 1
    ${EndIf}
    ClearErrors
    ${${UN}GetOptions} $Params "/RELAUNCH=" $0
    ${If} $0 == "1"
        StrCpy $Relaunch 1
    ${EndIf}
    ClearErrors
FunctionEnd

; Starts this program again elevated with "/WORKER" and the same arguments ($0 = extra
; arguments at the end), waits for it and leaves its exit code in $0 and 1 in $Started.
; When it cannot start, $Started is 0 and $0 is 1 for ERROR_CANCELLED (the operator said no
; to the elevation prompt), else 2.
Function ${UN}RunWorker
    StrCpy $Started 0
    StrCpy $1 "/WORKER $Params$0"
    ; SHELLEXECUTEINFOW, 64-bit layout (112 bytes; the "i 0" after nShow and dwHotKey
    ; are the padding before the next pointer). fMask: NOCLOSEPROCESS | NOASYNC | FLAG_NO_UI.
    System::Call '*(i 112, i 0x540, p 0, w "runas", w "$EXEPATH", w r1, p 0, i ${SW_SHOWNORMAL}, i 0, \
                     p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .r2'
    System::Call 'shell32::ShellExecuteExW(p r2) i .r3 ?e'
    Pop $4
    ${If} $3 == 0
        System::Free $2
        ${If} $4 = 1223
            StrCpy $0 1
        ${Else}
            StrCpy $0 2
        ${EndIf}
        Return
    ${EndIf}
    StrCpy $Started 1
    System::Call '*$2(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r5)'
    System::Free $2
    StrCpy $0 2 ; unless its exit code can be read
    ${If} $5 = 0
        Return
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p r5, i -1) i'
    System::Call 'kernel32::GetExitCodeProcess(p r5, *i .r0) i'
    System::Call 'kernel32::CloseHandle(p r5) i'
FunctionEnd

; Whether $R1 occurs in $R0 (ignoring case): $R2 is 1 or empty.
Function ${UN}Contains
    StrLen $R3 $R1
    StrCpy $R4 0
    StrCpy $R2 ""
    ${Do}
        StrCpy $R5 $R0 $R3 $R4
        ${If} $R5 == ""
            ${Break}
        ${ElseIf} $R5 == $R1
            StrCpy $R2 1
            ${Break}
        ${EndIf}
        IntOp $R4 $R4 + 1
    ${Loop}
FunctionEnd

; A message for the operator, unless /SUPPRESSMSGBOXES or silent.
Function ${UN}Tell
    Exch $0
    ${If} $NoBoxes != 1
        MessageBox MB_OK|MB_ICONEXCLAMATION "$0" /SD IDOK
    ${EndIf}
    Pop $0
FunctionEnd

; Visits every running process whose program lies in $INSTDIR\manager or $INSTDIR\runtime
; (the manager, and mariadbd, node or ngrok if they outlived it), and per $Mode:
;   post  asks it to close: WM_CLOSE to each of its visible top-level windows (what the
;         operator's click on the window's close button does); remembers it in $Posted
;   wait  waits until it has ended, if it was asked to close, at most until $Deadline
;   end   ends it (TerminateProcess) if still running and waits up to 5 s for it to go
;   count nothing
; $Found counts the processes met.
Function ${UN}ForEachProgram
    StrCpy $Found 0
    System::Call 'kernel32::GetCurrentProcessId() i .r9'
    System::Alloc 65536
    Pop $8
    System::Call 'kernel32::K32EnumProcesses(p r8, i 65536, *i .r7) i .r6'
    ${If} $6 == 0
        System::Free $8
        Return
    ${EndIf}
    IntOp $7 $7 / 4
    StrCpy $4 0
    ${DoWhile} $4 < $7
        IntOp $3 $4 * 4
        IntPtrOp $3 $8 + $3
        System::Call '*$3(i .r2)'
        IntOp $4 $4 + 1
        ${If} $2 = 0
        ${OrIf} $2 = $9
            ${Continue}
        ${EndIf}
        ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE
        System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r2) p .r1'
        ${If} $1 = 0
            ${Continue}
        ${EndIf}
        System::Call 'kernel32::QueryFullProcessImageNameW(p r1, i 0, w .r0, *i ${NSIS_MAX_STRLEN}) i .r3'
        ${If} $3 != 0
            ; Only the folders that hold the programs: whatever folder was chosen, no other
            ; program can be taken for one of ours.
            StrLen $5 "$INSTDIR\manager\"
            StrCpy $3 $0 $5
            StrLen $5 "$INSTDIR\runtime\"
            StrCpy $5 $0 $5
            ${If} $3 == "$INSTDIR\manager\"
            ${OrIf} $5 == "$INSTDIR\runtime\"
                IntOp $Found $Found + 1
                Push $1
                Push $2
                Push $4
                Push $7
                Push $8
                Push $9
                Call ${UN}ActOnProgram
                Pop $9
                Pop $8
                Pop $7
                Pop $4
                Pop $2
                Pop $1
            ${EndIf}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r1) i'
    ${Loop}
    System::Free $8
FunctionEnd

; One process of ForEachProgram: $1 its handle, $2 its id, $0 its program.
Function ${UN}ActOnProgram
    ${If} $Mode == "post"
        DetailPrint "Đang đóng $0"
        StrCpy $3 0
        ${Do}
            System::Call 'user32::FindWindowExW(p 0, p r3, p 0, p 0) p .r3'
            ${If} $3 = 0
                ${Break}
            ${EndIf}
            System::Call 'user32::GetWindowThreadProcessId(p r3, *i .r4) i'
            System::Call 'user32::IsWindowVisible(p r3) i .r5'
            ${If} $4 = $2
            ${AndIf} $5 != 0
                System::Call 'user32::PostMessageW(p r3, i ${WM_CLOSE}, p 0, p 0) i'
                ${If} $Posted == ""
                    StrCpy $Posted "|"
                ${EndIf}
                StrCpy $Posted "$Posted$2|"
            ${EndIf}
        ${Loop}
    ${ElseIf} $Mode == "wait"
        StrCpy $R0 $Posted
        StrCpy $R1 "|$2|"
        Call ${UN}Contains
        ${If} $R2 == 1
            System::Call 'kernel32::GetTickCount() i .r4'
            IntOp $4 $Deadline - $4
            ${If} $4 < 0
                StrCpy $4 0
            ${EndIf}
            System::Call 'kernel32::WaitForSingleObject(p r1, i r4) i'
        ${EndIf}
    ${ElseIf} $Mode == "end"
        System::Call 'kernel32::WaitForSingleObject(p r1, i 0) i .r3'
        ${If} $3 != 0
            DetailPrint "Kết thúc $0"
            System::Call 'kernel32::TerminateProcess(p r1, i 1) i'
            System::Call 'kernel32::WaitForSingleObject(p r1, i 5000) i'
        ${EndIf}
    ${EndIf}
FunctionEnd

; Closes every program running from the install folder, so that its files can be
; replaced or removed: first asks politely and waits up to CLOSE_WAIT_MS for the programs
; asked, then ends whatever is still running from there. Without /CLOSEAPPLICATIONS an
; interactive run asks the operator first; "Hủy" stops the installation.
Function ${UN}CloseRunningPrograms
    StrCpy $Mode "count"
    Call ${UN}ForEachProgram
    ${If} $Found = 0
        Return
    ${EndIf}
    ${If} $CloseApps != 1
    ${AndIf} $NoBoxes != 1
        MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${PRODUCT} đang chạy. Chương trình sẽ được đóng để tiếp tục.$\r$\nDữ liệu và cài đặt được giữ nguyên." /SD IDOK IDOK +2
        Abort "Đã hủy: ${PRODUCT} vẫn đang chạy."
    ${EndIf}
    StrCpy $Posted ""
    StrCpy $Mode "post"
    Call ${UN}ForEachProgram
    ${If} $Posted != ""
        System::Call 'kernel32::GetTickCount() i .r0'
        IntOp $Deadline $0 + ${CLOSE_WAIT_MS}
        StrCpy $Mode "wait"
        Call ${UN}ForEachProgram
    ${EndIf}
    StrCpy $Mode "end"
    Call ${UN}ForEachProgram
FunctionEnd

; Calls ${UN}OnListed with $0 set to each entry of the list of files $R9 (as an install
; writes it: files, then folders deepest first with a trailing "\"). Only relative paths
; inside the install folder are passed on; anything else in the list is ignored. A missing
; list has no entries.
Function ${UN}ForEachListed
    ${IfNot} ${FileExists} $R9
        Return
    ${EndIf}
    ClearErrors
    FileOpen $Reading $R9 r
    ${If} ${Errors}
        Return
    ${EndIf}
    ${Do}
        ClearErrors
        FileReadUTF16LE $Reading $0
        ${If} ${Errors}
            ${Break}
        ${EndIf}
        ${${UN}TrimNewLines} $0 $0
        ${If} $Trusted == 1
            Call ${UN}OnListed
            ${Continue}
        ${EndIf}
        StrCpy $R0 $0
        StrCpy $1 $0 1
        StrCpy $R1 ".."
        Call ${UN}Contains
        StrCpy $2 $R2
        StrCpy $R1 ":"
        Call ${UN}Contains
        StrCpy $3 $R2
        StrCpy $R1 "/"
        Call ${UN}Contains
        ${If} $0 == ""
        ${OrIf} $1 == "\"
        ${OrIf} $2 == 1
        ${OrIf} $3 == 1
        ${OrIf} $R2 == 1
            ${Continue}
        ${EndIf}
        Call ${UN}OnListed
    ${Loop}
    FileClose $Reading
FunctionEnd

!macroend

!insertmacro MARLUNE_SHARED ""
!insertmacro MARLUNE_SHARED "un."

; ---------------------------------------------------------------------------------------
; Installer

Function .onInit
    SetRegView 64
    Call ReadCommandLine
    ; An earlier install is upgraded where it is.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
        StrCpy $INSTDIR $0
    ${EndIf}
    ${If} $Worker == 1
        Return
    ${EndIf}

    StrCpy $0 ""
    Call RunWorker
    ${If} $Started != 1
    ${AndIf} $0 = 2
        Push "Không chạy được trình cài đặt với quyền quản trị."
        Call Tell
    ${EndIf}
    ; The manager comes back whatever the outcome, even when the elevation was refused and
    ; nothing was installed: the update closed it, and the shop must not be left without
    ; it. (The exit code still tells a failure.)
    ${If} $Relaunch == 1
        ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
        ${If} ${FileExists} "$1\manager\${MANAGER_EXE}"
            SetOutPath "$1\manager"
            Exec '"$1\manager\${MANAGER_EXE}"'
        ${EndIf}
    ${EndIf}
    SetErrorLevel $0
    Quit
FunctionEnd

; What the installer does with one entry ($0) of a list of files (ForEachListed), per $Pass:
;   check      a file of this release that exists must open for writing (CheckWritable)
;   check-old  an entry of the earlier install's list that this release does not ship must
;              open for writing too, and goes to the $OldOnly list
;   prune      removes an entry of the $OldOnly list; what cannot be removed goes to the
;              $Leftover list, so that the next upgrade or the uninstaller tries again
Function OnListed
    StrCpy $1 $0 "" -1
    ${If} $Pass == "check"
        Call CheckWritable
    ${ElseIf} $Pass == "check-old"
        StrCpy $R0 $0
        Call IsShipped
        ${If} $R2 != 1
            Call CheckWritable
            FileWriteUTF16LE $OldOnly "$0$\r$\n"
        ${EndIf}
    ${ElseIf} $Pass == "prune"
        ${If} $1 == "\"
            StrCpy $2 $0 -1
            RMDir "$INSTDIR\$2"
        ${Else}
            StrCpy $2 $0
            Delete "$INSTDIR\$2"
        ${EndIf}
        ${If} ${FileExists} "$INSTDIR\$2"
            FileWriteUTF16LE $Leftover "$0$\r$\n"
        ${EndIf}
    ${EndIf}
FunctionEnd

; Whether the entry $0 ($1 its last character) can be replaced or removed: a file that
; exists must open for writing (a file another program holds open does not). Sets $Blocked
; when it does not.
Function CheckWritable
    ${If} $1 == "\"
    ${OrIfNot} ${FileExists} "$INSTDIR\$0"
        Return
    ${EndIf}
    ClearErrors
    FileOpen $2 "$INSTDIR\$0" a
    ${IfNot} ${Errors}
        FileClose $2
        Return
    ${EndIf}
    ; A read-only file does not open for writing, but File and Delete replace it anyway.
    System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$0") i .r2'
    ${If} $2 <> -1
        IntOp $2 $2 & 0x11 ; FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY
        ${If} $2 = 1
            Return
        ${EndIf}
    ${EndIf}
    DetailPrint "Không ghi được: $INSTDIR\$0"
    StrCpy $Blocked 1
FunctionEnd

; Whether this release ships the list entry $R0 (a file, or a folder with a trailing "\"):
; $R2 is 1 or empty. Names are compared ignoring case, as Windows does.
Function IsShipped
    StrCpy $R2 ""
    !insertmacro MARLUNE_SHIPPED
shipped:
    StrCpy $R2 1
FunctionEnd

; The list of what is installed, $INSTDIR\installed-files.txt (read by the next upgrade and
; by the uninstaller): this release's files, the entries of the list $R9, this release's
; folders. Written beside it and moved into place, so that it never names less than is
; there; when it cannot be written whole, the list that was there stays.
Function WriteInstalledList
    ClearErrors
    FileOpen $List "$INSTDIR\${FILE_LIST}.new" w
    ${If} ${Errors}
        Return
    ${EndIf}
    StrCpy $R8 0 ; 1 once a write failed
    !insertmacro MARLUNE_LIST_FILES
    ${If} ${Errors}
        StrCpy $R8 1
    ${EndIf}
    ClearErrors
    FileOpen $Reading $R9 r
    ${IfNot} ${Errors}
        ${Do}
            ClearErrors
            FileReadUTF16LE $Reading $0
            ${If} ${Errors}
                ${Break}
            ${EndIf}
            ${TrimNewLines} $0 $0
            FileWriteUTF16LE $List "$0$\r$\n"
            ${If} ${Errors}
                StrCpy $R8 1
            ${EndIf}
        ${Loop}
        FileClose $Reading
    ${EndIf}
    ClearErrors
    !insertmacro MARLUNE_LIST_DIRS
    FileClose $List
    ${If} ${Errors}
    ${OrIf} $R8 == 1
        Delete "$INSTDIR\${FILE_LIST}.new"
        Return
    ${EndIf}
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${FILE_LIST}.new", w "$INSTDIR\${FILE_LIST}", i 1) i'
FunctionEnd

; A file could not be written after others were (a full disk): the old manager stays, so the
; old version is what runs and the update is offered again. The list is made to name the
; old files and the new ones, so that the next upgrade or the uninstaller misses none.
Function WritingFailed
    Delete "$INSTDIR\manager\${MANAGER_EXE}.new"
    StrCpy $R9 "$INSTDIR\${FILE_LIST}"
    Call WriteInstalledList
    SetErrorLevel 2
    DetailPrint "Không ghi được một số tệp."
    Push "Không ghi được một số tệp của ${PRODUCT} (ổ đĩa có thể đã đầy). Bản đang dùng được giữ lại; hãy giải phóng dung lượng ổ đĩa rồi chạy lại trình cài đặt."
    Call Tell
    Abort "Không ghi được một số tệp."
FunctionEnd

Section "${PRODUCT}"
    SetRegView 64
    SetShellVarContext all
    InitPluginsDir
    SetOutPath "$INSTDIR"
    Call CloseRunningPrograms

    ; Before anything is touched: every file this release replaces and every file of the
    ; install being replaced can be written. When one cannot (another program holds it
    ; open), nothing is changed and the version installed stays whole.
    DetailPrint "Đang kiểm tra các tệp…"
    FileOpen $List "$PLUGINSDIR\new-files.txt" w
    !insertmacro MARLUNE_LIST_FILES
    FileClose $List
    StrCpy $Blocked 0
    StrCpy $Pass "check"
    StrCpy $Trusted 1
    StrCpy $R9 "$PLUGINSDIR\new-files.txt"
    Call ForEachListed
    StrCpy $Trusted 0
    StrCpy $0 "${FILE_LIST}"
    Call OnListed
    StrCpy $0 "uninstall.exe"
    Call OnListed
    FileOpen $OldOnly "$PLUGINSDIR\old-only.txt" w
    StrCpy $Pass "check-old"
    StrCpy $R9 "$INSTDIR\${FILE_LIST}"
    Call ForEachListed
    FileClose $OldOnly
    ${If} $Blocked == 1
        SetErrorLevel 2
        DetailPrint "Không ghi được một số tệp."
        Push "Không ghi được một số tệp của ${PRODUCT} vì chúng đang được dùng. Hãy đóng mọi cửa sổ của ${PRODUCT} rồi chạy lại trình cài đặt."
        Call Tell
        Abort "Không ghi được một số tệp."
    ${EndIf}

    ; The new files over the old ones; the manager last, and only when all the others are
    ; in place: a manager that starts always finds its own version's files beside it.
    ClearErrors
    !insertmacro MARLUNE_INSTALL_FILES
    ${If} ${Errors}
        Call WritingFailed
    ${EndIf}
    ClearErrors
    !insertmacro MARLUNE_INSTALL_MANAGER
    ${If} ${Errors}
        Call WritingFailed
    ${EndIf}
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\manager\${MANAGER_EXE}.new", \
                                        w "$INSTDIR\manager\${MANAGER_EXE}", i 1) i .r0'
    ${If} $0 = 0
        Call WritingFailed
    ${EndIf}

    ; What only the old version had (a library no longer shipped) goes now.
    DetailPrint "Đang gỡ các tệp của bản cũ…"
    FileOpen $Leftover "$PLUGINSDIR\leftover.txt" w
    StrCpy $Pass "prune"
    StrCpy $Trusted 1
    StrCpy $R9 "$PLUGINSDIR\old-only.txt"
    Call ForEachListed
    StrCpy $Trusted 0
    FileClose $Leftover
    StrCpy $R9 "$PLUGINSDIR\leftover.txt"
    Call WriteInstalledList

    WriteUninstaller "$INSTDIR\uninstall.exe"

    SetOutPath "$INSTDIR\manager"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\manager\${MANAGER_EXE}" "" \
                   "$INSTDIR\manager\${MANAGER_EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT}"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\manager\${MANAGER_EXE},0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /SILENT'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; ---------------------------------------------------------------------------------------
; Uninstaller

; Removes one entry ($0) of the list of files: a file, or a folder when it is empty.
Function un.OnListed
    StrCpy $1 $0 "" -1
    ${If} $1 == "\"
        RMDir "$INSTDIR\$0"
    ${Else}
        Delete "$INSTDIR\$0"
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
    Call un.ReadCommandLine
    ${If} $Worker == 1
        Return
    ${EndIf}
    ; The uninstaller runs from a copy in the temporary folder ("_?=" names the install
    ; folder); the elevated copy is told the same.
    StrCpy $0 " _?=$INSTDIR"
    Call un.RunWorker
    ${If} $Started != 1
    ${AndIf} $0 = 2
        Push "Không chạy được trình gỡ cài đặt với quyền quản trị."
        Call un.Tell
    ${EndIf}
    SetErrorLevel $0
    Quit
FunctionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    Call un.CloseRunningPrograms
    StrCpy $R9 "$INSTDIR\${FILE_LIST}"
    Call un.ForEachListed
    Delete "$INSTDIR\${FILE_LIST}"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; The start-with-Windows entry the manager's settings may have written points at a
    ; program that is gone now. (The data folder keeps the setting itself.)
    DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "MarlunePOSServer"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd

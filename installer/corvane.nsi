; corvane.nsi - the Windows installer of the Corvane transport host.
;
; makensis -DVERSION=X.Y.Z -DBINDIR=DIR -DOUTFILE=FILE corvane.nsi
; (BINDIR: the three binaries and the default CORVANE.INI)
;
; Installs corvane.exe, corvanec.dll and tcpip.dll under Program Files, the
; base directory under ProgramData with a commented CORVANE.INI (written
; only when there is none: an upgrade keeps the administrator's), a
; Start-menu entry for the main window, and registers the service and its
; event source through corvane.exe itself, so that a hand install and this
; one do the same.  An upgrade starts the service again if it was running.  The uninstaller removes the service, the event source
; and the program's files and keeps the base directory with its queue.
; Silent with /S, both ways.

Unicode true
SetCompressor /SOLID lzma
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}
RequestExecutionLevel admin

!ifndef VERSION | BINDIR | OUTFILE
!error "VERSION, BINDIR and OUTFILE must be defined"
!endif

!define PRODUCT "Corvane transport host"
!define PUBLISHER "Corvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define PRODUCT_KEY "Software\Corvane"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Corvane"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var BASE
Var WAS_RUNNING

; Run corvane.exe without a console window, its output into the details.
!macro CORVANE ARGS
    nsExec::ExecToLog '"$INSTDIR\corvane.exe" ${ARGS}'
    Pop $0
    DetailPrint 'corvane.exe ${ARGS}: exit code $0'
!macroend

Section "Install"
    SetShellVarContext all
    StrCpy $BASE "$APPDATA\Corvane"

    ; An upgrade: the service must let go of the program's files, and runs
    ; again afterwards when it ran before. It is stopped, not removed, so
    ; the account and start type an administrator gave it stay.
    StrCpy $WAS_RUNNING 0
    ${If} ${FileExists} "$INSTDIR\corvane.exe"
        nsExec::ExecToStack '"$SYSDIR\sc.exe" query Corvane'
        Pop $0
        Pop $1
        ${StrStr} $2 $1 "RUNNING"
        ${If} $2 != ""
            StrCpy $WAS_RUNNING 1
            nsExec::ExecToLog '"$SYSDIR\sc.exe" stop Corvane'
            Pop $0
            ; up to a minute, as long as the service's own stop may take
            StrCpy $3 0
            ${Do}
                Sleep 250
                nsExec::ExecToStack '"$SYSDIR\sc.exe" query Corvane'
                Pop $0
                Pop $1
                ${StrStr} $2 $1 "STOPPED"
                IntOp $3 $3 + 1
                ${If} $2 != ""
                ${OrIf} $3 >= 240
                    ${ExitDo}
                ${EndIf}
            ${Loop}
        ${EndIf}
    ${EndIf}

    SetOutPath "$INSTDIR"
    SetOverwrite on
    File "${BINDIR}\corvane.exe"
    File "${BINDIR}\corvanec.dll"
    File "${BINDIR}\tcpip.dll"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateDirectory "$BASE"
    SetOutPath "$BASE"
    SetOverwrite off
    File "${BINDIR}\CORVANE.INI"
    SetOverwrite on

    CreateDirectory "$SMPROGRAMS\Corvane"
    CreateShortcut "$SMPROGRAMS\Corvane\${PRODUCT}.lnk" "$INSTDIR\corvane.exe" \
        '--base "$BASE"' "$INSTDIR\corvane.exe" 0 SW_SHOWNORMAL "" "The main window"
    ; The base is for administrators: the entry asks for elevation (the
    ; shortcut's "run as administrator" flag, bit 0x2000 of its link flags).
    FileOpen $0 "$SMPROGRAMS\Corvane\${PRODUCT}.lnk" a
    FileSeek $0 0x15 SET
    FileReadByte $0 $1
    IntOp $1 $1 | 0x20
    FileSeek $0 0x15 SET
    FileWriteByte $0 $1
    FileClose $0

    ; Installs the service, or on an upgrade brings its command up to date
    ; and keeps the rest; either way the base is closed to other users.
    !insertmacro CORVANE '--base "$BASE" service install --update'
    ${If} $WAS_RUNNING == 1
        nsExec::ExecToLog '"$SYSDIR\sc.exe" start Corvane'
        Pop $0
    ${EndIf}

    WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${PRODUCT_KEY}" "BaseDirectory" "$BASE"
    WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    ; The quiet form runs in place, so it returns only when it is done.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" \
        '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    !insertmacro CORVANE "service remove"

    Delete "$INSTDIR\corvane.exe"
    Delete "$INSTDIR\corvanec.dll"
    Delete "$INSTDIR\tcpip.dll"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Corvane\${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\Corvane"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "${PRODUCT_KEY}"
    ; The base directory (settings, queue, reports, logs) stays.

    ; Run in place ("/S _?=FOLDER", the form that waits until it is done),
    ; this program cannot delete its own file: it moves it aside for the
    ; next restart to take. Where even that is refused (Wine), the file
    ; stays, and the next install writes over it.
    ${If} $EXEDIR == $INSTDIR
        ClearErrors
        Rename "$EXEPATH" "$TEMP\corvane-uninstall-done.exe"
        ${IfNot} ${Errors}
            Delete /REBOOTOK "$TEMP\corvane-uninstall-done.exe"
            RMDir "$INSTDIR"
        ${EndIf}
    ${EndIf}
SectionEnd

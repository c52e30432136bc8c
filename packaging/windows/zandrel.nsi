; The Windows installer: zandrel.exe, zandrel-cli.exe, the cable test's page, the Windows
; user's page, the README and the licence into Program Files\Zandrel (the licence shown on
; a page of its own first), on request the folder on the system's PATH (so that a new
; Command Prompt finds zandrel-cli by name), a Start-menu entry that starts the window in the
; Documents folder (where "-d 3" can write debug9200.kvl), an uninstaller and its entry in
; the system's list of programs. A 64-bit installer (its own stub is 64-bit too).
; Neither the installer nor the uninstaller touches a file while zandrel.exe or
; zandrel-cli.exe runs from the folder: they ask for it to be closed (Retry, Cancel), and
; run silently they end at once with exit code 2, the folder as it was.
; Built by scripts/package-windows.sh:
;   makensis -DVERSION=1.0.1 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> zandrel.nsi
; Silent: setup.exe /S [/PATH] [/D=C:\folder], and uninstall.exe /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE is not defined (-DSTAGE=...)"
!endif
!ifndef OUTFILE
  !define OUTFILE "zandrel-${VERSION}-win64-setup.exe"
!endif

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Zandrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zandrel"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${STAGE}\..\zandrel.ico"
UninstallIcon "${STAGE}\..\zandrel.ico"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "The Zandrel developers"
VIAddVersionKey /LANG=1033 "LegalCopyright" "The Zandrel developers"

LicenseData "${STAGE}\LICENSE.txt"
LicenseForceSelection off
Page license
Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A program that runs from the folder cannot be replaced or deleted: Windows refuses to
; open a running program's file for writing. Each program that is there is opened so
; (and closed again at once) before anything is written or deleted; while one is held,
; the user is asked to close it. Cancel, or a silent run, stops here with exit code 2.
!macro REQUIRE_PROGRAMS_CLOSED PREFIX
  Function ${PREFIX}RequireProgramsClosed
    Push $0
    Push $1
  retry:
    StrCpy $1 ""
    IfFileExists "$INSTDIR\zandrel.exe" 0 cli
    ClearErrors
    FileOpen $0 "$INSTDIR\zandrel.exe" a
    IfErrors 0 +3
      StrCpy $1 "zandrel.exe"
      Goto held
    FileClose $0
  cli:
    IfFileExists "$INSTDIR\zandrel-cli.exe" 0 free
    ClearErrors
    FileOpen $0 "$INSTDIR\zandrel-cli.exe" a
    IfErrors 0 +3
      StrCpy $1 "zandrel-cli.exe"
      Goto held
    FileClose $0
    Goto free
  held:
    DetailPrint "Zandrel is running ($INSTDIR\$1): nothing was changed."
    IfSilent stop
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Zandrel is running ($INSTDIR\$1). Close it and choose Retry." IDRETRY retry
  stop:
    SetErrorLevel 2
    Quit
  free:
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro REQUIRE_PROGRAMS_CLOSED ""
!insertmacro REQUIRE_PROGRAMS_CLOSED "un."

Section "Zandrel" SectionMain
  SectionIn RO
  SetRegView 64
  SetShellVarContext all
  Call RequireProgramsClosed
  SetOutPath "$INSTDIR"
  File "${STAGE}\zandrel.exe"
  File "${STAGE}\zandrel-cli.exe"
  File "${STAGE}\cable-test.html"
  File "${STAGE}\windows.html"
  File "${STAGE}\README.md"
  File "${STAGE}\LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcut's working folder is the output folder at the time: the Documents folder
  ; every user can write to (Program Files is not writable for them).
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  SetOutPath "$DOCUMENTS"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\zandrel.exe" "" "$INSTDIR\zandrel.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zandrel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Zandrel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The folder at the end of the system's PATH. The PATH is read into a string of this
; installer's size (NSIS_MAX_STRLEN): one that does not fit is left as it is, rather than
; written back cut short.
Section /o "zandrel-cli.exe on the system's PATH" SectionPath
  SetRegView 64
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  StrLen $1 $0
  StrLen $2 "$INSTDIR"
  IntOp $1 $1 + $2
  IntOp $1 $1 + 2
  ${If} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The system's PATH is too long to be changed here: $INSTDIR was not put on it."
    Goto done
  ${EndIf}
  ${WordFind} "$0" ";" "E/$INSTDIR" $1
  ${IfNot} ${Errors}
    DetailPrint "$INSTDIR is on the system's PATH already."
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "OnPath" 0
    Goto done
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR"
  ${Else}
    StrCpy $0 "$0;$INSTDIR"
  ${EndIf}
  WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "OnPath" 1
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  DetailPrint "$INSTDIR is on the system's PATH now (for programs started from now on)."
  done:
SectionEnd

; /PATH on the command line chooses the PATH section (for a silent install).
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} "$0" "/PATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Call un.RequireProgramsClosed
  ; The folder comes off the PATH where this installer put it there.
  ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "OnPath"
  ${If} $1 == 1
    ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
    StrLen $2 $0
    ${If} $2 < ${NSIS_MAX_STRLEN}
      ${un.WordReplace} "$0" ";$INSTDIR" "" "+" $0
      ${If} $0 == "$INSTDIR"
        StrCpy $0 ""
      ${EndIf}
      ${un.WordReplace} "$0" "$INSTDIR;" "" "+" $0
      WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0"
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\zandrel.exe"
  Delete "$INSTDIR\zandrel-cli.exe"
  Delete "$INSTDIR\cable-test.html"
  Delete "$INSTDIR\windows.html"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files of the user's own stay, and so does their folder.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

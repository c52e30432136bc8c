; The Windows installer: zandrel.exe, zandrel-cli.exe, the cable test's page and the
; README into Program Files\Zandrel, a Start-menu entry, an uninstaller and its entry in
; the system's list of programs. A 64-bit installer (its own stub is 64-bit too).
; Built by scripts/package-windows.sh:
;   makensis -DVERSION=1.0.1 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> zandrel.nsi
; Silent: setup.exe /S [/D=C:\folder], and uninstall.exe /S.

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

!define PRODUCT "Zandrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zandrel"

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

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Zandrel"
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}\zandrel.exe"
  File "${STAGE}\zandrel-cli.exe"
  File "${STAGE}\cable-test.html"
  File "${STAGE}\README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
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

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\zandrel.exe"
  Delete "$INSTDIR\zandrel-cli.exe"
  Delete "$INSTDIR\cable-test.html"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files of the user's own stay, and so does their folder.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; The Windows setup program: a per-user install, no administrator rights, Chinese pages.
;
; Built by `make windows-setup`, which defines:
;   VERSION      the version of installer/VERSION, such as 0.1.0
;   APP_DIR      the folder the program runs from (build-win/Tellvane), copied whole
;   ENTRIES      a file of `!insertmacro ProgramEntry <name> file|folder` lines, one per entry at
;                the top of APP_DIR: what the uninstaller removes and nothing else
;   ICON         the program's icon file
;   OUT_FILE     the setup program to write
;   UNCOMPRESSED (optional) store the files without compressing them
;
; The user's home (products, channels, .env) lives in %LOCALAPPDATA%\Telva, outside the program's
; folder; neither an update nor the uninstaller touches it.

; A 64-bit setup for a 64-bit program; Wine without its 32-bit half runs it too.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
; The tests make an older version quickly with -DUNCOMPRESSED.
!ifdef UNCOMPRESSED
  SetCompress off
!else
  SetCompressor /SOLID lzma
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define PRODUCT "Tellvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tellvane"
; The window every running Tellvane keeps for being asked to close in order.
!define SHUTDOWN_WINDOW_CLASS "TellvaneShutdownSink"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Tellvane"
; An update goes where the installed copy is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Tellvane developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "安装程序将在这台电脑上为当前用户安装 ${PRODUCT} ${VERSION}，不需要管理员权限。$\r$\n$\r$\n如果 ${PRODUCT} 正在运行，安装时会先让它正常退出。您的作品、频道和设置保存在 %LOCALAPPDATA%\Telva，安装和更新都不会改动它们。"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\tellvane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "现在启动 ${PRODUCT}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "将从下面的文件夹卸载 ${PRODUCT} 程序。您的作品、频道和设置（%LOCALAPPDATA%\Telva）会保留，不会被删除。"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Removes one entry the program ships, by name: a file, or a folder with everything in it.
!macro ProgramEntry NAME KIND
  !if "${KIND}" == "folder"
    RMDir /r "$INSTDIR\${NAME}"
  !else
    Delete "$INSTDIR\${NAME}"
  !endif
!macroend

!macro RemoveProgramEntries
  !include "${ENTRIES}"
!macroend

; A running Tellvane holds its files. Each one is asked to end in order through its shutdown
; window (the message waits until it has stopped serving), then the program file is waited for
; until nothing holds it.
!macro CloseRunningFunction PREFIX
Function ${PREFIX}CloseRunning
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${SHUTDOWN_WINDOW_CLASS}"
    ${If} $0 = 0
    ${OrIf} $1 >= 20
      ${ExitDo}
    ${EndIf}
    DetailPrint "正在让运行中的 ${PRODUCT} 正常退出……"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=30000
    IntOp $1 $1 + 1
    Sleep 200
  ${Loop}
  StrCpy $1 0
  ${DoWhile} ${FileExists} "$INSTDIR\tellvane.exe"
    ClearErrors
    FileOpen $2 "$INSTDIR\tellvane.exe" a
    ${IfNot} ${Errors}
      FileClose $2
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 120
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} 仍在运行，无法替换它的文件。$\r$\n请在托盘图标的菜单里选择「退出」，然后点「重试」。" /SD IDCANCEL IDRETRY retry
      Abort "${PRODUCT} 仍在运行：请先从托盘菜单退出它，再运行本程序。"
      retry:
      StrCpy $1 0
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro CloseRunningFunction ""
!insertmacro CloseRunningFunction "un."

; A folder that holds a user's home must not become the program's folder: updating and
; uninstalling replace the program's entries there, and the home has a 模板文件 folder too.
!macro HoldsUserHome DIR RESULT
  StrCpy ${RESULT} 0
  ${If} ${FileExists} "${DIR}\.env"
  ${OrIf} ${FileExists} "${DIR}\产物\*.*"
  ${OrIf} ${FileExists} "${DIR}\data\app.db"
    StrCpy ${RESULT} 1
  ${EndIf}
!macroend

Function .onVerifyInstDir
  !insertmacro HoldsUserHome "$INSTDIR" $0
  ${If} $0 = 1
    Abort
  ${EndIf}
FunctionEnd

Section "${PRODUCT}（程序本体）" SecProgram
  SectionIn RO
  ; The directory page checks this as well; a silent install with /D= does not go through it.
  !insertmacro HoldsUserHome "$INSTDIR" $0
  ${If} $0 = 1
    MessageBox MB_ICONSTOP "$INSTDIR 里有 ${PRODUCT} 的用户数据（.env、产物 或 data），不能装在这里。请换一个空文件夹。" /SD IDOK
    Abort "安装位置里有用户数据，已取消。"
  ${EndIf}
  Call CloseRunning
  ; An update first removes the entries of the copy it replaces, so that no file of an older
  ; version (a stale page bundle) stays behind.
  !insertmacro RemoveProgramEntries
  SetOutPath "$INSTDIR"
  File /r "${APP_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext current
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tellvane.exe" "" "$INSTDIR\tellvane.exe" 0 \
    SW_SHOWNORMAL "" "${PRODUCT} 工作台"

  ; 「应用和功能」 lists per-user installs from the user's own uninstall key.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tellvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tellvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "桌面快捷方式" SecDesktop
  SetShellVarContext current
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\tellvane.exe" "" "$INSTDIR\tellvane.exe" 0 \
    SW_SHOWNORMAL "" "${PRODUCT} 工作台"
SectionEnd

Section "Uninstall"
  Call un.CloseRunning
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  ; Only what the setup put here, by name.
  !insertmacro RemoveProgramEntries
  Delete "$INSTDIR\uninstall.exe"
  ; Left only when something else is in it.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

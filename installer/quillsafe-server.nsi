; The Windows installer: a per-user install with no administrator rights (the installed program
; keeps its settings and log in the user's application-data folders and the backups in the
; Pictures folder), a Start-menu shortcut, an optional start with Windows, the two firewall rules
; through one elevated step only when the user asks for them, and an uninstaller that stops the
; running copy and never touches the backups. An upgrade stops a running copy and starts it again.
;
; makensis -DEXE=<quillsafe-server.exe> -DOUT=<setup.exe> -DICON=<.ico> -DVERSION=<x.y.z>
;          -DCOPYRIGHT=<text> quillsafe-server.nsi
; Silent use: setup.exe /S [/AUTOSTART] [/FIREWALL] [/D=<folder>]   (/D last, unquoted)

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
; Drawn at the screen's DPI (not scaled up blurred by the system); the pages lay out in dialog units.
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef EXE
  !error "EXE names the quillsafe-server.exe to install"
!endif
!ifndef OUT
  !define OUT "quillsafe-server-setup.exe"
!endif
!ifndef VERSION
  !error "VERSION is the program's version, x.y.z"
!endif
!ifndef ICON
  !error "ICON names the program's icon file"
!endif
!ifndef COPYRIGHT
  !define COPYRIGHT ""
!endif

!define NAME "Velmo局域网传输"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoQuillSafe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define WINDOW_CLASS "VelmoQuillSafeWindow"

Name "${NAME}"
Caption "${NAME} 安装"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} · 手机备份 + 电脑互传"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${NAME}"
VIAddVersionKey /LANG=2052 "FileDescription" "${NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "Velmo"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${COPYRIGHT}"

Var WasRunning    ; a copy was running when the install began: start it again afterwards
Var SaveDirText   ; the finish page's line on where the backups go

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "${NAME} 已安装。$\r$\n$\r$\n$SaveDirText"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillsafe-server.exe"
!define MUI_FINISHPAGE_RUN_TEXT "立即运行 ${NAME}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "卸载只删除程序本身、快捷方式和开机启动项。已备份的照片和文件不会被删除：保存目录（默认是「图片」文件夹中的 PhoneBackup）和其中的 manifest.json 都会保留，程序的设置也会保留。"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks a running copy to end the orderly way (its window takes the end of the session as the
; signal to write what it holds and quit) and waits for it, up to ten seconds.
!macro StopRunningCopy
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    StrCpy $WasRunning 1
    SendMessage $0 ${WM_QUERYENDSESSION} 0 0
    SendMessage $0 ${WM_ENDSESSION} 1 0 /TIMEOUT=5000
    StrCpy $1 0
    ${Do}
      Sleep 200
      IntOp $1 $1 + 1
      FindWindow $0 "${WINDOW_CLASS}"
      ${If} $0 = 0
      ${OrIf} $1 >= 50
        ${ExitDo}
      ${EndIf}
    ${Loop}
  ${EndIf}
!macroend

Section "${NAME}（必需）" SecMain
  SectionIn RO
  !insertmacro StopRunningCopy
  SetOutPath "$INSTDIR"
  ; config.json, server.log and the backups of an earlier install stay as they are.
  File "/oname=quillsafe-server.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\quillsafe-server.exe" "" "$INSTDIR\quillsafe-server.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillsafe-server.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velmo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KB, as Apps & features shows it: the program and the uninstaller (not the backups).
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "开机时自动启动（当前用户）" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "VelmoQuillSafe" '"$INSTDIR\quillsafe-server.exe" -tray'
SectionEnd

; Off unless ticked (or /FIREWALL): the only step that needs administrator rights, so the
; install asks for them only then, with one consent prompt for both rules of the default ports
; (other ports: the window's firewall button uses the configured ones). Declined, the rules are
; left to that button, which the program also offers when the firewall keeps a phone out.
Section /o "放行防火墙（需管理员）" SecFirewall
  StrCpy $2 "$SYSDIR\netsh.exe advfirewall firewall"
  ClearErrors
  ExecShellWait "runas" "$SYSDIR\cmd.exe" '/c $2 delete rule name="手机备份HTTP" & $2 delete rule name="手机备份UDP" & $2 add rule name="手机备份HTTP" dir=in action=allow protocol=TCP localport=9420 & $2 add rule name="手机备份UDP" dir=in action=allow protocol=UDP localport=9421' SW_HIDE
  IfErrors 0 +2
    DetailPrint "未能放行防火墙：可稍后在程序窗口中点「放行防火墙」。"
SectionEnd

; A copy that was running before the install runs again, in the notification area as before (the
; finish page offers it otherwise).
Section "-StartAgain"
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Exec '"$INSTDIR\quillsafe-server.exe" -tray'
  ${EndIf}
SectionEnd

LangString DESC_Main ${LANG_SIMPCHINESE} "程序本身、开始菜单快捷方式和卸载程序。"
LangString DESC_Autostart ${LANG_SIMPCHINESE} "登录 Windows 后自动在后台运行（托盘图标）。"
LangString DESC_Firewall ${LANG_SIMPCHINESE} "需要管理员授权：允许手机和其他电脑通过局域网连接本机（端口 9420/TCP、9421/UDP）。也可以以后在程序窗口中放行。"
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DESC_Main)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} $(DESC_Autostart)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} $(DESC_Firewall)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Silent installs choose through the command line: /AUTOSTART, /FIREWALL (/NOFIREWALL, the
; default now, is still taken).
Function .onInit
  StrCpy $WasRunning 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/FIREWALL" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecFirewall} ${SF_SELECTED}
  ${EndIf}
  ; Where the backups go: the Pictures folder's PhoneBackup, unless settings of an earlier
  ; install name a folder (the program keeps using that one).
  ${If} ${FileExists} "$APPDATA\quillsafe\config.json"
  ${OrIf} ${FileExists} "$INSTDIR\config.json"
    StrCpy $SaveDirText "照片和文件仍保存到之前设置的文件夹（可在程序窗口的设置中查看和更改）。"
  ${Else}
    StrCpy $SaveDirText "照片和文件将保存到：$\r$\n$PICTURES\PhoneBackup$\r$\n（可在程序窗口的设置中更改）"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro StopRunningCopy
  Delete "$INSTDIR\quillsafe-server.exe"
  Delete "$INSTDIR\quillsafe-server.exe.old"
  Delete "$INSTDIR\quillsafe-server.exe.new"
  Delete "$INSTDIR\server.log"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "VelmoQuillSafe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Only an empty folder goes: config.json and the backups (PhoneBackup, manifest.json) stay.
  RMDir "$INSTDIR"
SectionEnd

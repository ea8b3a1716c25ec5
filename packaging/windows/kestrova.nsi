; The per-user installer of Kestrova for 64-bit Windows: no administrator rights, everything
; under the user's own folders and HKEY_CURRENT_USER.
;
;   makensis -DVERSION=0.1.7 -DMAKER=Tarnwick -DBIN_DIR=/path/to/bin \
;            -DOUT_FILE=/path/to/setup.exe -DICON=/path/to/kestrova.ico kestrova.nsi
;
; VERSION and MAKER are the build's (its CMake cache: the project's version and
; KESTROVA_MAKER_NAME, which names the data folder and the identity's registry key).
;
; BIN_DIR holds kestrova.exe, kestrova-tray.exe, kestrova_tray_win32.dll, any further DLL
; they need, and LICENSE.txt. ICON is the programs' icon, which the Windows build draws
; (bin/kestrova.ico). scripts/package_windows.sh gathers them and passes them.
;
; Installs into %LOCALAPPDATA%\Programs\Kestrova, a Start-menu entry for the tray, optionally
; the tray's start at login (the user's Run key), the kestrova: links (HKCU\Software\Classes)
; and the entry under "Apps" with the uninstaller. The uninstaller removes all of it; the
; user's data (%LOCALAPPDATA%\MAKER\Kestrova and the identity's registry copy) goes only
; when the user ticks it or gives /DELETEDATA. Silent: setup.exe /S, uninstall.exe /S.
;
; The silent uninstall that "Apps" and deployment tools run is the registered
; QuietUninstallString, "...\uninstall.exe" /S _?=FOLDER: with _?= the uninstaller runs where it
; lies and its caller waits for it and gets its status (without it, NSIS starts a copy of the
; uninstaller from the temporary folder and ends at once with status 0). It ends with 0 once
; the programs are removed, with 2 when it removed nothing because Kestrova runs.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The manifest: made for Windows 10 and 11 as the programs are, the controls of today's
; Windows, drawn for the screen's resolution.
ManifestSupportedOS Win10
XPStyle on
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not defined (makensis -DVERSION=...)"
!endif
!ifndef BIN_DIR
  !error "BIN_DIR is not defined (makensis -DBIN_DIR=...)"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "kestrova-${VERSION}-windows-x64-setup.exe"
!endif
!ifndef MAKER
  !error "MAKER is not defined (makensis -DMAKER=...)"
!endif
!ifndef ICON
  !error "ICON is not defined (makensis -DICON=.../kestrova.ico)"
!endif

!define APP "Kestrova"
!define TRAY_EXE "kestrova-tray.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova"
!define PROTOCOL_KEY "Software\Classes\kestrova"
!define IDENTITY_KEY "Software\${MAKER}\${APP}"
; The tray's single-instance mutex (kestrova/tray/instance_lock.hpp).
!define TRAY_MUTEX "KestrovaTrayMutex"

Name "${APP}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${MAKER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "MIT License, ${MAKER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define MUI_ABORTWARNING
; Setup and uninstaller show the programs' own icon.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${TRAY_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "$(RunNow)"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "$(UnComponentsTop)"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; English first: the language for a Windows in neither language. A German Windows gets German.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

LangString SectionAutostart ${LANG_ENGLISH} "Start at sign-in"
LangString SectionAutostart ${LANG_GERMAN} "Beim Anmelden starten"
LangString DescProgram ${LANG_ENGLISH} "The command-line program kestrova.exe, the notification-area program kestrova-tray.exe with its Start-menu entry, and the handler of kestrova: links."
LangString DescProgram ${LANG_GERMAN} "Das Kommandozeilenprogramm kestrova.exe, das Programm im Infobereich kestrova-tray.exe mit seinem Eintrag im Startmenü und die Verknüpfung für kestrova:-Links."
LangString DescAutostart ${LANG_ENGLISH} "Kestrova starts in the notification area each time you sign in to Windows."
LangString DescAutostart ${LANG_GERMAN} "Kestrova startet bei jeder Anmeldung an Windows im Infobereich."
LangString RunNow ${LANG_ENGLISH} "Start Kestrova now"
LangString RunNow ${LANG_GERMAN} "Kestrova jetzt starten"
LangString StillRunning ${LANG_ENGLISH} "Kestrova is still running. Quit it from its menu in the notification area, then choose Retry."
LangString StillRunning ${LANG_GERMAN} "Kestrova läuft noch. Bitte über das Menü im Infobereich beenden und dann Wiederholen wählen."
LangString UnSectionData ${LANG_ENGLISH} "Delete my data too"
LangString UnSectionData ${LANG_GERMAN} "Auch meine Daten löschen"
LangString UnComponentsTop ${LANG_ENGLISH} "Kestrova, its Start-menu entry, its start at sign-in and the kestrova: links are removed. Your data (settings, identity, report history) stays unless you tick the box."
LangString UnComponentsTop ${LANG_GERMAN} "Kestrova, sein Eintrag im Startmenü, sein Start beim Anmelden und die kestrova:-Links werden entfernt. Ihre Daten (Einstellungen, Kennung, Meldungsverlauf) bleiben, wenn Sie das Kästchen nicht ankreuzen."
LangString LinkDescription ${LANG_ENGLISH} "Kestrova in the notification area"
LangString LinkDescription ${LANG_GERMAN} "Kestrova im Infobereich"

; Waits until no tray of this user runs and no program in $INSTDIR is in use (a running
; program's file cannot be replaced or removed). Silent: gives up at once, with exit code 2,
; having changed nothing.
!macro WAIT_FOR_TRAY un
  Function ${un}WaitForTray
    retry:
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${TRAY_MUTEX}") p.r0'
      StrCmp $0 0 0 running
      ; A running program's file cannot be opened for writing (kestrova.exe run in a console,
      ; a tray started from elsewhere is caught by its mutex above).
      ClearErrors
      ${If} ${FileExists} "$INSTDIR\kestrova.exe"
        FileOpen $1 "$INSTDIR\kestrova.exe" a
        IfErrors in_use
        FileClose $1
      ${EndIf}
      ${If} ${FileExists} "$INSTDIR\${TRAY_EXE}"
        FileOpen $1 "$INSTDIR\${TRAY_EXE}" a
        IfErrors in_use
        FileClose $1
      ${EndIf}
      Goto done
    running:
      System::Call 'kernel32::CloseHandle(p r0)'
    in_use:
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
    done:
  FunctionEnd
!macroend
!insertmacro WAIT_FOR_TRAY ""
!insertmacro WAIT_FOR_TRAY "un."

Function .onInit
  SetShellVarContext current
  Call WaitForTray
FunctionEnd

Section "!${APP}" SecProgram
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\kestrova.exe"
  File "${BIN_DIR}\${TRAY_EXE}"
  File "${BIN_DIR}\kestrova_tray_win32.dll"
  File /nonfatal "${BIN_DIR}\*.dll"
  File "${BIN_DIR}\LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${TRAY_EXE}" "" \
    "$INSTDIR\${TRAY_EXE}" 0 SW_SHOWNORMAL "" "$(LinkDescription)"

  ; kestrova: links start the tray program with the link as its first argument; both paths
  ; quoted, so that spaces in the folder or the link stay one argument.
  WriteRegStr HKCU "${PROTOCOL_KEY}" "" "URL:Kestrova"
  WriteRegStr HKCU "${PROTOCOL_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${PROTOCOL_KEY}\DefaultIcon" "" '"$INSTDIR\${TRAY_EXE}",0'
  WriteRegStr HKCU "${PROTOCOL_KEY}\shell\open\command" "" '"$INSTDIR\${TRAY_EXE}" "%1"'

  ; A start at login only where the next section asks for it (a new installation may leave
  ; it out).
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${MAKER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${TRAY_EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; _?= last and unquoted, as NSIS reads it: the rest of the line is the folder.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "$(SectionAutostart)" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${TRAY_EXE}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DescProgram)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "$(DescAutostart)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "un.${APP}" UnSecProgram
  SectionIn RO
  SetShellVarContext current
  ; The programs first: should one of them stay (started again since the check), the entries
  ; stay too, so that the uninstaller can run again, and it ends with status 2.
  Delete "$INSTDIR\kestrova.exe"
  Delete "$INSTDIR\${TRAY_EXE}"
  Delete "$INSTDIR\*.dll"
  ${If} ${FileExists} "$INSTDIR\kestrova.exe"
  ${OrIf} ${FileExists} "$INSTDIR\${TRAY_EXE}"
  ${OrIf} ${FileExists} "$INSTDIR\kestrova_tray_win32.dll"
    SetErrorLevel 2
    Abort "$(StillRunning)"
  ${EndIf}
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${PROTOCOL_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Run where it lies (_?=), the uninstaller cannot delete or move its own file while it runs:
  ; a copy of it in the temporary folder does that, and removes the folder, once this one has
  ; ended (/CLEANUP, in un.onInit). The copy stays there, as the one NSIS itself runs an
  ; uninstaller from without _?= does, for the temporary folder's own clean-up.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    GetTempFileName $0
    CopyFiles /SILENT /FILESONLY "$EXEPATH" $0
    Exec '"$0" /CLEANUP _?=$INSTDIR'
  ${EndIf}
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
SectionEnd

Section /o "un.$(UnSectionData)" UnSecData
  RMDir /r "$LOCALAPPDATA\${MAKER}\${APP}"
  RMDir "$LOCALAPPDATA\${MAKER}"
  DeleteRegKey HKCU "${IDENTITY_KEY}"
  DeleteRegKey /ifempty HKCU "Software\${MAKER}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/CLEANUP" $1
  ${IfNot} ${Errors}
    ; The copy that removes the uninstaller left in $INSTDIR once it has ended (at most 30
    ; seconds later), and the folder when it is empty then.
    StrCpy $2 0
    ${Do}
      Delete "$INSTDIR\uninstall.exe"
      ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
        ${ExitDo}
      ${EndIf}
      Sleep 100
      IntOp $2 $2 + 1
    ${LoopUntil} $2 >= 300
    RMDir "$INSTDIR"
    Quit
  ${EndIf}
  Call un.WaitForTray
  ; /DELETEDATA on the command line ticks the data section (a silent uninstall keeps the data
  ; otherwise).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DELETEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
FunctionEnd

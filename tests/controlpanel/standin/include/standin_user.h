// Test stand-in: the user32 and GDI declarations the control panel needs
// that the platform does not have yet (controls, GDI). Only the dialog tests
// see it.
#pragma once

#include <windows.h>

#include <string>

#define ICON_SMALL 0
#define ICON_BIG 1
#define SM_CXICON 11
#define SM_CYICON 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define ODS_SELECTED 0x0001
#define ODS_FOCUS 0x0010
#define DT_VCENTER 0x00000004
#define DT_SINGLELINE 0x00000020
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01
#define LBN_SELCHANGE 1
#define CBN_SELCHANGE 1
#define MB_ICONEXCLAMATION 0x00000030L
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8
#define ICC_WIN95_CLASSES 0x000000FF

typedef struct tagDRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;

typedef struct tagLOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[32];
} LOGFONTW;

typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX;
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
int WINAPI GetSystemMetrics(int nIndex);
DWORD WINAPI GetSysColor(int nIndex);
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
BOOL WINAPI DeleteObject(HGDIOBJ ho);

// What the stand-in saw, for the tests.
namespace standin {
// Every message of a stand-in dialog's window (a real window of the
// platform, so that posts, timers and device changes reach it).
void SetWindowHandler(LRESULT (*handler)(HWND window, UINT message, WPARAM wParam, LPARAM lParam));
// Texts of the message boxes shown, oldest first.
std::u16string TakeMessages();
// Runs the thread's pending messages, as a modal loop does (set by the
// test's dialog thread; a message box calls it while it is shown).
void SetModalPump(void (*pump)());
}  // namespace standin

// Test stand-in for the MFC subset while the platform has no windows: the
// same classes over controls kept in memory, so that the dialog's logic runs
// in a test. A dialog's controls exist from its construction; DDX_Control
// binds an object to its ID. Message maps are not dispatched: the test
// calls the handlers.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "standin_user.h"

#define DECLARE_MESSAGE_MAP()
#define BEGIN_MESSAGE_MAP(theClass, baseClass) [[maybe_unused]] static const int theClass##MessageMap[] = {
#define END_MESSAGE_MAP() \
    0                     \
    }                     \
    ;
#define ON_WM_SYSCOMMAND() 0,
#define ON_WM_PAINT() 0,
#define ON_WM_QUERYDRAGICON() 0,
#define ON_WM_HSCROLL() 0,
#define ON_MESSAGE(message, function) 0,
#define ON_LBN_SELCHANGE(id, function) 0,
#define ON_CBN_SELCHANGE(id, function) 0,

class CScrollBar;
class CDataExchange;

class CWnd {
public:
    CWnd() : m_hWnd(NULL), enabled(TRUE), visible(TRUE), rect() {}
    virtual ~CWnd() {}
    HWND m_hWnd;
    HWND GetSafeHwnd() const { return m_hWnd; }

    void SetWindowText(LPCWSTR value) { text = value ? value : TEXT(""); }
    int GetWindowText(LPWSTR buffer, int count) const;
    BOOL EnableWindow(BOOL enable = TRUE) {
        BOOL wasDisabled = !enabled;
        enabled = enable;
        return wasDisabled;
    }
    BOOL IsWindowEnabled() const { return enabled; }
    BOOL IsIconic() const { return FALSE; }
    CWnd* SetFocus();
    void GetWindowRect(LPRECT value) const { *value = rect; }
    void GetClientRect(LPRECT value) const { *value = {0, 0, rect.right - rect.left, rect.bottom - rect.top}; }
    void ScreenToClient(LPRECT) const {}
    void Invalidate(BOOL = TRUE) {}
    HICON SetIcon(HICON icon, BOOL) { return icon; }
    CWnd* GetDlgItem(int id) const;
    void SetDlgItemText(int id, LPCWSTR value) {
        if (CWnd* item = GetDlgItem(id)) item->SetWindowText(value);
    }
    LRESULT SendMessage(UINT, WPARAM = 0, LPARAM = 0) { return 0; }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    virtual void DoDataExchange(CDataExchange*) {}
    void OnSysCommand(UINT, LPARAM) {}
    void OnPaint() {}
    void OnHScroll(UINT, UINT, CScrollBar*) {}

    std::u16string text;
    BOOL enabled;
    BOOL visible;
    RECT rect;  // in the dialog's client coordinates
    std::map<int, CWnd*> children;
    static CWnd* focus;
};

class CScrollBar : public CWnd {};

class CListBox : public CWnd {
public:
    int GetCount() const { return static_cast<int>(rows.size()); }
    int GetCurSel() const { return selection; }
    int SetCurSel(int row);
    int AddString(LPCWSTR value) {
        rows.push_back(value);
        return GetCount() - 1;
    }
    void ResetContent() {
        rows.clear();
        selection = -1;
    }
    int GetTextLen(int row) const { return row >= 0 && row < GetCount() ? static_cast<int>(rows[row].size()) : -1; }
    int GetText(int row, LPWSTR buffer) const;
    virtual void DrawItem(LPDRAWITEMSTRUCT) {}

    std::vector<std::u16string> rows;
    int selection = -1;
};

class CComboBox : public CWnd {
public:
    int GetCount() const { return static_cast<int>(rows.size()); }
    int GetCurSel() const { return selection; }
    int SetCurSel(int row);
    int AddString(LPCWSTR value) {
        rows.push_back(value);
        data.push_back(0);
        return GetCount() - 1;
    }
    void ResetContent() {
        rows.clear();
        data.clear();
        selection = -1;
    }
    DWORD_PTR GetItemData(int row) const { return row >= 0 && row < GetCount() ? data[row] : (DWORD_PTR)-1; }
    int SetItemData(int row, DWORD_PTR value) {
        if (row < 0 || row >= GetCount()) return -1;
        data[row] = value;
        return 0;
    }
    std::vector<std::u16string> rows;
    std::vector<DWORD_PTR> data;
    int selection = -1;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL save) : m_pDlgWnd(dialog), m_bSaveAndValidate(save) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
public:
    CDialog(UINT templateId, CWnd* parent = NULL);
    ~CDialog() override;
    virtual BOOL OnInitDialog() {
        CDataExchange exchange(this, FALSE);
        DoDataExchange(&exchange);
        return TRUE;
    }
    virtual INT_PTR DoModal() { return -1; }
    void EndDialog(int) {}

private:
    std::vector<CWnd*> owned;  // the controls no object was bound to
};

class CFont {
public:
    ~CFont() {}
    BOOL CreateFontIndirect(const LOGFONTW* font) {
        weight = font->lfWeight;
        return TRUE;
    }
    int GetLogFont(LOGFONTW* font) const {
        *font = {};
        font->lfWeight = weight;
        return sizeof *font;
    }
    operator HFONT() const { return reinterpret_cast<HFONT>(const_cast<CFont*>(this)); }
    LONG weight = 400;
};

class CDC {
public:
    BOOL Attach(HDC dc) {
        m_hDC = dc;
        return TRUE;
    }
    HDC Detach() { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    COLORREF GetTextColor() const { return 0; }
    COLORREF SetTextColor(COLORREF) { return 0; }
    COLORREF GetBkColor() const { return 0; }
    COLORREF SetBkColor(COLORREF) { return 0; }
    void FillSolidRect(LPCRECT, COLORREF) {}
    void DrawFocusRect(LPCRECT) {}
    int DrawText(LPCWSTR, int, LPRECT, UINT) { return 0; }
    BOOL DrawIcon(int, int, HICON) { return TRUE; }
    CFont* GetCurrentFont() { return &font; }
    HDC m_hDC = NULL;
    CFont font;
};
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd*) {}
};
class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd*) {}
};

int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = (UINT)-1);
HINSTANCE AfxGetResourceHandle();

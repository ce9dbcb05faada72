// The MFC subset the control panel uses: the application object, windows
// with message maps, modal dialogs on resource templates with DDX_Control,
// the standard controls, device contexts, fonts and AfxMessageBox. Written
// over Win32 only, so it also stands over mingw-w64's <windows.h>.
#pragma once

#include <windows.h>

#include <map>

class CWnd;
class CDC;
class CFont;
class CScrollBar;
class CDataExchange;

// ---------------------------------------------------------------------------
// Message maps
// ---------------------------------------------------------------------------
class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)(void);

// The handler shapes the subset dispatches.
enum AfxSig : UINT_PTR {
    AfxSig_end = 0,
    AfxSig_vv,      // void (void)
    AfxSig_vwl,     // void (UINT, LPARAM): WM_SYSCOMMAND
    AfxSig_hv,      // HCURSOR (void): WM_QUERYDRAGICON
    AfxSig_vwwW,    // void (UINT, UINT, CScrollBar*): WM_HSCROLL
    AfxSig_lwl,     // LRESULT (WPARAM, LPARAM): ON_MESSAGE
    AfxSig_cmd_vv,  // void (void) for a WM_COMMAND notification of one control
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;  // notification code of WM_COMMAND entries
    UINT nID;    // control ID of WM_COMMAND entries
    UINT nLastID;
    UINT_PTR nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                     \
protected:                                        \
    static const AFX_MSGMAP* GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
        typedef theClass ThisClass;                                                   \
        typedef baseClass TheBaseClass;                                               \
        (void)sizeof(ThisClass*);                                                     \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                         \
    { 0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0 }                                                       \
    }                                                                                             \
    ;                                                                                             \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                                           \
    }

// The entry keeps every handler as one pointer type; the dispatch reads it
// back as the shape it was stored as (member pointers of one class hierarchy
// without virtual bases share one size).
template <typename Handler>
inline AFX_PMSG AfxHandler(Handler handler) {
    static_assert(sizeof(Handler) == sizeof(AFX_PMSG), "handlers share one size");
    union {
        Handler typed;
        AFX_PMSG generic;
    } pointer;
    pointer.typed = handler;
    return pointer.generic;
}

#define AFX_MAP_ENTRY(message, code, id, sig, type, function) \
    {message, code, id, id, sig, AfxHandler<type>(static_cast<type>(function))}

#define ON_WM_SYSCOMMAND() \
    AFX_MAP_ENTRY(WM_SYSCOMMAND, 0, 0, AfxSig_vwl, void (CWnd::*)(UINT, LPARAM), &ThisClass::OnSysCommand),
#define ON_WM_PAINT() AFX_MAP_ENTRY(WM_PAINT, 0, 0, AfxSig_vv, void (CWnd::*)(void), &ThisClass::OnPaint),
#define ON_WM_QUERYDRAGICON() \
    AFX_MAP_ENTRY(WM_QUERYDRAGICON, 0, 0, AfxSig_hv, HCURSOR (CWnd::*)(void), &ThisClass::OnQueryDragIcon),
#define ON_WM_HSCROLL() \
    AFX_MAP_ENTRY(WM_HSCROLL, 0, 0, AfxSig_vwwW, void (CWnd::*)(UINT, UINT, CScrollBar*), &ThisClass::OnHScroll),
#define ON_MESSAGE(message, function) \
    AFX_MAP_ENTRY(message, 0, 0, AfxSig_lwl, LRESULT (CWnd::*)(WPARAM, LPARAM), function),
#define ON_CONTROL(code, id, function) \
    AFX_MAP_ENTRY(WM_COMMAND, code, id, AfxSig_cmd_vv, void (CCmdTarget::*)(void), function),
#define ON_LBN_SELCHANGE(id, function) ON_CONTROL(LBN_SELCHANGE, id, function)
#define ON_CBN_SELCHANGE(id, function) ON_CONTROL(CBN_SELCHANGE, id, function)

class CObject {
public:
    virtual ~CObject() {}
};

class CCmdTarget : public CObject {
public:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------
class CWnd : public CCmdTarget {
public:
    CWnd() : m_hWnd(NULL) {}
    ~CWnd() override;

    HWND m_hWnd;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }

    // The object that stands for a window: the attached one, else a
    // temporary kept by the subset until the window goes.
    static CWnd* FromHandle(_In_opt_ HWND window);
    static CWnd* FromHandlePermanent(_In_opt_ HWND window);
    BOOL Attach(_In_ HWND window);
    HWND Detach();
    // Attaches to the parent's control of that ID.
    BOOL SubclassDlgItem(_In_ UINT id, _In_ CWnd* parent);

    LRESULT SendMessage(_In_ UINT message, _In_ WPARAM wParam = 0, _In_ LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(_In_ UINT message, _In_ WPARAM wParam = 0, _In_ LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    void SetWindowText(_In_z_ LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(_Out_writes_(count) LPWSTR text, _In_ int count) const {
        return ::GetWindowTextW(m_hWnd, text, count);
    }
    BOOL EnableWindow(_In_ BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    BOOL ShowWindow(_In_ int command) { return ::ShowWindow(m_hWnd, command); }
    void GetWindowRect(_Out_ LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void GetClientRect(_Out_ LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void ScreenToClient(_Inout_ LPRECT rect) const;
    void Invalidate(_In_ BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, NULL, erase); }
    HICON SetIcon(_In_ HICON icon, _In_ BOOL big) {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, (LPARAM)icon));
    }
    CWnd* GetDlgItem(_In_ int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    void SetDlgItemText(_In_ int id, _In_z_ LPCWSTR text) { ::SetDlgItemTextW(m_hWnd, id, text); }

    // Dispatch through the message maps; FALSE when no entry handled it.
    virtual BOOL OnWndMsg(_In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam, _Out_ LRESULT* result);
    // The owner-drawn control's drawing (WM_DRAWITEM reflected to the control).
    virtual BOOL OnChildNotify(_In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam, _Out_opt_ LRESULT* result);
    virtual void DoDataExchange(_In_ CDataExchange* /*exchange*/) {}
    BOOL UpdateData(_In_ BOOL saveAndValidate = TRUE);

    // The default processing of the message being handled.
    LRESULT Default();

    // Handlers the message-map macros name; the defaults pass the message on.
    void OnSysCommand(_In_ UINT id, _In_ LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon() { return NULL; }
    void OnHScroll(_In_ UINT code, _In_ UINT position, _In_opt_ CScrollBar* scrollBar);

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

protected:
    // The message being handled, for Default().
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        BOOL defaultCalled;
    };
    CurrentMessage* currentMessage = nullptr;
    friend struct AfxDispatch;
};

class CStatic : public CWnd {};
class CButton : public CWnd {};
class CScrollBar : public CWnd {};

class CListBox : public CWnd {
public:
    int GetCount() const { return (int)SendMessage(LB_GETCOUNT); }
    int GetCurSel() const { return (int)SendMessage(LB_GETCURSEL); }
    int SetCurSel(_In_ int row) { return (int)SendMessage(LB_SETCURSEL, row); }
    int AddString(_In_z_ LPCWSTR text) { return (int)SendMessage(LB_ADDSTRING, 0, (LPARAM)text); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetTextLen(_In_ int row) const { return (int)SendMessage(LB_GETTEXTLEN, row); }
    // The row's text into a buffer of LB_GETTEXTLEN + 1 characters at least.
    int GetText(_In_ int row, _Out_ LPWSTR text) const { return (int)SendMessage(LB_GETTEXT, row, (LPARAM)text); }
    virtual void DrawItem(_In_ LPDRAWITEMSTRUCT /*item*/) {}
    BOOL OnChildNotify(_In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam, _Out_opt_ LRESULT* result) override;
};

class CComboBox : public CWnd {
public:
    int GetCount() const { return (int)SendMessage(CB_GETCOUNT); }
    int GetCurSel() const { return (int)SendMessage(CB_GETCURSEL); }
    int SetCurSel(_In_ int row) { return (int)SendMessage(CB_SETCURSEL, row); }
    int AddString(_In_z_ LPCWSTR text) { return (int)SendMessage(CB_ADDSTRING, 0, (LPARAM)text); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    DWORD_PTR GetItemData(_In_ int row) const { return (DWORD_PTR)SendMessage(CB_GETITEMDATA, row); }
    int SetItemData(_In_ int row, _In_ DWORD_PTR data) { return (int)SendMessage(CB_SETITEMDATA, row, (LPARAM)data); }
};

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------
class CDataExchange {
public:
    CDataExchange(_In_ CWnd* dialog, _In_ BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};
// Attaches the control of that ID to the object, once.
void DDX_Control(_In_ CDataExchange* exchange, _In_ int id, _Inout_ CWnd& control);

class CDialog : public CWnd {
public:
    CDialog(_In_ UINT templateId, _In_opt_ CWnd* parent = NULL) : m_nIDHelp(templateId), m_pParentWnd(parent) {}
    // IDOK, IDCANCEL or the code given to EndDialog; -1 when the dialog could not be made.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    void EndDialog(_In_ int result) { ::EndDialog(m_hWnd, result); }

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

    UINT m_nIDHelp;  // the template's ID
    CWnd* m_pParentWnd;

private:
    static INT_PTR CALLBACK DialogProc(_In_ HWND window, _In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam);
};
typedef CDialog CDialogEx;

// ---------------------------------------------------------------------------
// Device contexts and fonts
// ---------------------------------------------------------------------------
class CGdiObject : public CObject {
public:
    CGdiObject() : m_hObject(NULL) {}
    ~CGdiObject() override { DeleteObject(); }
    BOOL DeleteObject();
    HGDIOBJ m_hObject;
};

class CFont : public CGdiObject {
public:
    BOOL CreateFontIndirect(_In_ const LOGFONTW* font);
    int GetLogFont(_Out_ LOGFONTW* font) const { return ::GetObjectW(m_hObject, sizeof *font, font); }
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
};

class CDC : public CObject {
public:
    CDC() : m_hDC(NULL), currentFont() {}
    ~CDC() override { currentFont.m_hObject = NULL; }
    BOOL Attach(_In_ HDC dc) {
        m_hDC = dc;
        return dc != NULL;
    }
    HDC Detach() {
        HDC dc = m_hDC;
        m_hDC = NULL;
        return dc;
    }
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }

    COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
    COLORREF SetTextColor(_In_ COLORREF color) { return ::SetTextColor(m_hDC, color); }
    COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
    COLORREF SetBkColor(_In_ COLORREF color) { return ::SetBkColor(m_hDC, color); }
    void FillSolidRect(_In_ LPCRECT rect, _In_ COLORREF color);
    void DrawFocusRect(_In_ LPCRECT rect) { ::DrawFocusRect(m_hDC, rect); }
    int DrawText(_In_z_ LPCWSTR text, _In_ int count, _Inout_ LPRECT rect, _In_ UINT format) {
        return ::DrawTextW(m_hDC, text, count, rect, format);
    }
    BOOL DrawIcon(_In_ int x, _In_ int y, _In_ HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
    // The font selected now, as an object that lives as long as this DC object.
    CFont* GetCurrentFont();
    CFont* SelectObject(_In_ CFont* font);

    HDC m_hDC;

private:
    CFont currentFont;  // borrows the handle; never deletes it
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(_In_ CWnd* window);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps;

private:
    HWND window;
};

class CClientDC : public CDC {
public:
    explicit CClientDC(_In_ CWnd* window);
    ~CClientDC() override;

private:
    HWND window;
};

// ---------------------------------------------------------------------------
// The application
// ---------------------------------------------------------------------------
class CWinApp : public CCmdTarget {
public:
    // NULL: the program's file name without its folder and extension.
    explicit CWinApp(_In_opt_z_ LPCWSTR appName = NULL);
    ~CWinApp() override;
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    virtual int Run();

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance;
    CWnd* m_pMainWnd;

private:
    WCHAR appName[MAX_PATH];
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// The string resource as the text of a modal box titled with the
// application's name; the button the user chose.
int AfxMessageBox(_In_ UINT promptId, _In_ UINT type = MB_OK, _In_ UINT helpId = (UINT)-1);
int AfxMessageBox(_In_z_ LPCWSTR text, _In_ UINT type = MB_OK, _In_ UINT helpId = 0);
// The program's entry: InitInstance, then Run when it answered TRUE.
int AfxWinMain(_In_ HINSTANCE instance, _In_opt_ HINSTANCE previous, _In_ LPWSTR commandLine, _In_ int show);

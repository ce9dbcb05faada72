// Windows of the MFC subset: the handle maps, message-map dispatch, DDX.
#include <afxwin.h>

#include <memory>

namespace {

// Attached objects by window; the temporaries FromHandle makes for the
// others live until the process ends (a few per dialog). Used on the
// user-interface thread only.
std::map<HWND, CWnd*>& Permanent() {
    static std::map<HWND, CWnd*> map;
    return map;
}
std::map<HWND, std::unique_ptr<CWnd>>& Temporary() {
    static std::map<HWND, std::unique_ptr<CWnd>> map;
    return map;
}

const AFX_MSGMAP_ENTRY* FindEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id) {
    for (; map != nullptr; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry && entry->nSig != AfxSig_end; ++entry) {
            if (entry->nMessage != message) continue;
            if (message == WM_COMMAND && (entry->nCode != code || id < entry->nID || id > entry->nLastID)) continue;
            return entry;
        }
        if (map->pfnGetBaseMap == nullptr) break;
    }
    return nullptr;
}

}  // namespace

// The handler call for each shape of entry. The entry keeps every handler
// as one pointer type; the union reads it back as the shape it was stored as.
union MessageMapFunctions {
    AFX_PMSG pfn;
    void (CWnd::*vv)(void);
    void (CWnd::*vwl)(UINT, LPARAM);
    HCURSOR (CWnd::*hv)(void);
    void (CWnd::*vwwW)(UINT, UINT, CScrollBar*);
    LRESULT (CWnd::*lwl)(WPARAM, LPARAM);
};

struct AfxDispatch {
    static LRESULT Call(CWnd* target, const AFX_MSGMAP_ENTRY* entry, WPARAM wParam, LPARAM lParam) {
        MessageMapFunctions handler;
        handler.pfn = entry->pfn;
        switch (entry->nSig) {
        case AfxSig_vv:
            (target->*handler.vv)();
            return 0;
        case AfxSig_vwl:
            (target->*handler.vwl)(static_cast<UINT>(wParam), lParam);
            return 0;
        case AfxSig_hv:
            return reinterpret_cast<LRESULT>((target->*handler.hv)());
        case AfxSig_vwwW:
            (target->*handler.vwwW)(LOWORD(wParam), HIWORD(wParam),
                                    static_cast<CScrollBar*>(CWnd::FromHandle(reinterpret_cast<HWND>(lParam))));
            return 0;
        case AfxSig_lwl:
            return (target->*handler.lwl)(wParam, lParam);
        case AfxSig_cmd_vv:
            (target->*entry->pfn)();
            return 0;
        default:
            return 0;
        }
    }
};

static const AFX_MSGMAP_ENTRY noEntries[] = {{0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0}};

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP map = {nullptr, &noEntries[0]};
    return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &noEntries[0]};
    return &map;
}
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd::~CWnd() { Detach(); }

CWnd* CWnd::FromHandlePermanent(_In_opt_ HWND window) {
    auto found = Permanent().find(window);
    return found == Permanent().end() ? nullptr : found->second;
}

CWnd* CWnd::FromHandle(_In_opt_ HWND window) {
    if (!window) return nullptr;
    if (CWnd* attached = FromHandlePermanent(window)) return attached;
    std::unique_ptr<CWnd>& temporary = Temporary()[window];
    if (!temporary) {
        temporary = std::make_unique<CWnd>();
        temporary->m_hWnd = window;
    }
    return temporary.get();
}

BOOL CWnd::Attach(_In_ HWND window) {
    if (!window || m_hWnd) return FALSE;
    m_hWnd = window;
    Permanent()[window] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND window = m_hWnd;
    if (window) {
        auto found = Permanent().find(window);
        if (found != Permanent().end() && found->second == this) Permanent().erase(found);
    }
    m_hWnd = NULL;
    return window;
}

BOOL CWnd::SubclassDlgItem(_In_ UINT id, _In_ CWnd* parent) {
    HWND control = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return control ? Attach(control) : FALSE;
}

void CWnd::ScreenToClient(_Inout_ LPRECT rect) const {
    POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    ::ScreenToClient(m_hWnd, &corners[0]);
    ::ScreenToClient(m_hWnd, &corners[1]);
    *rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

BOOL CWnd::UpdateData(_In_ BOOL saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

BOOL CWnd::OnWndMsg(_In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam, _Out_ LRESULT* result) {
    *result = 0;
    UINT code = message == WM_COMMAND ? HIWORD(wParam) : 0;
    UINT id = message == WM_COMMAND ? LOWORD(wParam) : 0;
    const AFX_MSGMAP_ENTRY* entry = FindEntry(GetMessageMap(), message, code, id);
    if (!entry) return FALSE;
    CurrentMessage current = {message, wParam, lParam, FALSE};
    CurrentMessage* outer = currentMessage;
    currentMessage = &current;
    *result = AfxDispatch::Call(this, entry, wParam, lParam);
    currentMessage = outer;
    return TRUE;
}

BOOL CWnd::OnChildNotify(_In_ UINT, _In_ WPARAM, _In_ LPARAM, _Out_opt_ LRESULT* result) {
    if (result) *result = 0;
    return FALSE;
}

LRESULT CWnd::Default() {
    if (!currentMessage || currentMessage->defaultCalled) return 0;
    currentMessage->defaultCalled = TRUE;
    return ::DefWindowProcW(m_hWnd, currentMessage->message, currentMessage->wParam, currentMessage->lParam);
}

void CWnd::OnSysCommand(_In_ UINT, _In_ LPARAM) { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnHScroll(_In_ UINT, _In_ UINT, _In_opt_ CScrollBar*) { Default(); }

BOOL CListBox::OnChildNotify(_In_ UINT message, _In_ WPARAM, _In_ LPARAM lParam, _Out_opt_ LRESULT* result) {
    if (message != WM_DRAWITEM) return FALSE;
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    if (result) *result = TRUE;
    return TRUE;
}

void DDX_Control(_In_ CDataExchange* exchange, _In_ int id, _Inout_ CWnd& control) {
    if (control.m_hWnd == NULL) control.SubclassDlgItem(static_cast<UINT>(id), exchange->m_pDlgWnd);
}

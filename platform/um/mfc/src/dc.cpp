// Device contexts and fonts of the MFC subset.
#include <afxwin.h>

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL deleted = ::DeleteObject(m_hObject);
    m_hObject = NULL;
    return deleted;
}

BOOL CFont::CreateFontIndirect(_In_ const LOGFONTW* font) {
    DeleteObject();
    m_hObject = ::CreateFontIndirectW(font);
    return m_hObject != NULL;
}

void CDC::FillSolidRect(_In_ LPCRECT rect, _In_ COLORREF color) {
    // As MFC does: an opaque text-out of nothing fills with the background colour.
    COLORREF previous = ::SetBkColor(m_hDC, color);
    ::ExtTextOutW(m_hDC, 0, 0, ETO_OPAQUE, rect, NULL, 0, NULL);
    ::SetBkColor(m_hDC, previous);
}

CFont* CDC::GetCurrentFont() {
    currentFont.m_hObject = ::GetCurrentObject(m_hDC, OBJ_FONT);
    return &currentFont;
}

CFont* CDC::SelectObject(_In_ CFont* font) {
    HGDIOBJ previous = ::SelectObject(m_hDC, font ? font->m_hObject : NULL);
    currentFont.m_hObject = previous;
    return previous ? &currentFont : nullptr;
}

CPaintDC::CPaintDC(_In_ CWnd* painted) : m_ps(), window(painted->m_hWnd) { m_hDC = ::BeginPaint(window, &m_ps); }
CPaintDC::~CPaintDC() {
    ::EndPaint(window, &m_ps);
    m_hDC = NULL;
}

CClientDC::CClientDC(_In_ CWnd* painted) : window(painted->m_hWnd) { m_hDC = ::GetDC(window); }
CClientDC::~CClientDC() {
    ::ReleaseDC(window, m_hDC);
    m_hDC = NULL;
}

// Test stand-in: the in-memory controls, the dialog's template, and the
// user32 calls the control panel makes that the platform lacks yet.
#include <afxcmn.h>
#include <afxwin.h>
#include <atlimage.h>

#include <gdiplus.h>

#include <atomic>
#include <mutex>

#include "resource.h"

CWnd* CWnd::focus = nullptr;

namespace {

std::mutex lock;
std::u16string messages;
LRESULT (*windowHandler)(HWND, UINT, WPARAM, LPARAM) = nullptr;
void (*modalPump)() = nullptr;
std::atomic<UINT_PTR> nextHandle{0x10000};

struct TemplateControl {
    int id;
    LPCWSTR text;
    BOOL enabled;
    BOOL visible;
    RECT dlu;  // x, y, width, height in dialog units
};
// Dialog 102 as the resource script has it.
const TemplateControl kTemplate[] = {
    {IDC_DEVICE_LIST, TEXT(""), TRUE, TRUE, {6, 6, 114, 84}},
    {IDC_SETTING_GROUP, TEXT("Setting"), TRUE, TRUE, {132, 6, 192, 84}},
    {IDC_BUFFER_SLIDER, TEXT(""), TRUE, TRUE, {138, 30, 180, 15}},
    {IDC_BUFFER_LABEL, TEXT("Buffer Size:"), TRUE, TRUE, {162, 18, 38, 8}},
    {IDC_BUFFER_SIZE_TEXT, TEXT("---- Samples"), TRUE, TRUE, {207, 18, 71, 8}},
    {IDC_SAMPLE_RATE_LABEL, TEXT("Sampling Rate"), FALSE, TRUE, {150, 54, 46, 8}},
    {IDC_SAMPLE_RATE_COMBO, TEXT(""), FALSE, TRUE, {207, 52, 66, 66}},
    {IDC_INFORMATION, TEXT(""), TRUE, TRUE, {132, 96, 192, 42}},
    {IDC_LOGO, TEXT(""), TRUE, TRUE, {7, 96, 113, 40}},
    {IDC_BIT_DEPTH_COMBO, TEXT(""), FALSE, FALSE, {207, 71, 42, 66}},
    {IDC_BIT_DEPTH_LABEL, TEXT("Bit Depth"), FALSE, FALSE, {150, 73, 30, 8}},
};

HWND NewHandle() { return reinterpret_cast<HWND>(nextHandle.fetch_add(0x10)); }

LRESULT CALLBACK DialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (windowHandler) return windowHandler(window, message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

// The dialog's window: a real top-level window titled as the control panel.
HWND CreateDialogWindow() {
    static const ATOM registered = [] {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DialogWindowProc;
        windowClass.hInstance = GetModuleHandleW(NULL);
        windowClass.lpszClassName = TEXT("Qtr5StandinDialog");
        return RegisterClassExW(&windowClass);
    }();
    if (!registered) return NULL;
    return CreateWindowExW(0, TEXT("Qtr5StandinDialog"), TEXT("VORA QTR-5 Control Panel"), WS_POPUP, 0, 0, 501, 232,
                           NULL, NULL, GetModuleHandleW(NULL), NULL);
}

}  // namespace

int CWnd::GetWindowText(LPWSTR buffer, int count) const {
    if (count <= 0) return 0;
    size_t length = text.size() < static_cast<size_t>(count - 1) ? text.size() : static_cast<size_t>(count - 1);
    memcpy(buffer, text.data(), length * sizeof(WCHAR));
    buffer[length] = 0;
    return static_cast<int>(length);
}

CWnd* CWnd::SetFocus() {
    CWnd* previous = focus;
    focus = this;
    return previous;
}

CWnd* CWnd::GetDlgItem(int id) const {
    auto found = children.find(id);
    return found == children.end() ? nullptr : found->second;
}

int CListBox::SetCurSel(int row) {
    selection = row >= 0 && row < GetCount() ? row : -1;
    return row == -1 || selection == row ? selection : -1;
}

int CListBox::GetText(int row, LPWSTR buffer) const {
    if (row < 0 || row >= GetCount()) return -1;
    memcpy(buffer, rows[row].c_str(), (rows[row].size() + 1) * sizeof(WCHAR));
    return static_cast<int>(rows[row].size());
}

int CComboBox::SetCurSel(int row) {
    selection = row >= 0 && row < GetCount() ? row : -1;
    return row == -1 || selection == row ? selection : -1;
}

CDialog::CDialog(UINT, CWnd*) {
    m_hWnd = CreateDialogWindow();
    for (const TemplateControl& control : kTemplate) {
        CWnd* placeholder = new CWnd();
        placeholder->m_hWnd = NewHandle();
        placeholder->text = control.text;
        placeholder->enabled = control.enabled;
        placeholder->visible = control.visible;
        // Dialog units at 1.5 and 1.625 pixels.
        placeholder->rect = {control.dlu.left * 3 / 2, control.dlu.top * 13 / 8,
                             (control.dlu.left + control.dlu.right) * 3 / 2,
                             (control.dlu.top + control.dlu.bottom) * 13 / 8};
        children[control.id] = placeholder;
        owned.push_back(placeholder);
    }
}

CDialog::~CDialog() {
    for (CWnd* placeholder : owned) delete placeholder;
    if (m_hWnd) DestroyWindow(m_hWnd);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    CWnd* placeholder = exchange->m_pDlgWnd->GetDlgItem(id);
    if (!placeholder || placeholder == &control) return;
    control.m_hWnd = placeholder->m_hWnd;
    control.text = placeholder->text;
    control.enabled = placeholder->enabled;
    control.visible = placeholder->visible;
    control.rect = placeholder->rect;
    exchange->m_pDlgWnd->children[id] = &control;
}

HINSTANCE AfxGetResourceHandle() { return GetModuleHandleW(NULL); }

int AfxMessageBox(UINT promptId, UINT, UINT) {
    WCHAR text[1024] = {};
    LoadStringW(AfxGetResourceHandle(), promptId, text, 1024);
    {
        std::lock_guard<std::mutex> guard(lock);
        messages += text;
        messages += u"\n";
    }
    // A modal box runs the thread's messages while it is shown.
    if (modalPump) modalPump();
    return IDOK;
}

HRESULT CImage::Load(IStream* stream) {
    Gdiplus::Bitmap bitmap(stream);
    Gdiplus::BitmapData data = {};
    if (bitmap.GetLastStatus() != Gdiplus::Ok ||
        bitmap.LockBits(NULL, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) != Gdiplus::Ok)
        return E_FAIL;
    width = static_cast<int>(data.Width);
    height = static_cast<int>(data.Height);
    pixels.resize(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row)
        memcpy(&pixels[static_cast<size_t>(row) * width * 4], static_cast<BYTE*>(data.Scan0) + row * data.Stride,
               static_cast<size_t>(width) * 4);
    return S_OK;
}

BOOL CImage::AlphaBlend(HDC, int x, int y, int w, int h, int, int, int, int, BYTE, BYTE) const {
    blends.push_back({x, y, x + w, y + h});
    return TRUE;
}

namespace standin {
void SetWindowHandler(LRESULT (*handler)(HWND, UINT, WPARAM, LPARAM)) { windowHandler = handler; }
std::u16string TakeMessages() {
    std::lock_guard<std::mutex> guard(lock);
    std::u16string taken = messages;
    messages.clear();
    return taken;
}
void SetModalPump(void (*pump)()) { modalPump = pump; }
}  // namespace standin

// Window classes and windows: creation and destruction, the default window
// procedure, text, styles and rectangles, showing and the foreground window.
#include "gdi_private.h"
#include "user_private.h"
#include "x11display.h"

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::user;

namespace qtr5um::user {

namespace {

// The window table maps each handle to its shared window and is used under WindowsLock(). It is
// allocated once and not freed, so it outlasts static destructors that may still run at exit.
std::map<HWND, std::shared_ptr<Window>>& Table() {
    static auto* m = new std::map<HWND, std::shared_ptr<Window>>;
    return *m;
}

// Also used under WindowsLock(). Windows share ownership of their class, so a class object lives
// as long as a window or this list refers to it.
std::vector<std::shared_ptr<WindowClass>>& Classes() {
    static auto* v = new std::vector<std::shared_ptr<WindowClass>>;
    return *v;
}

}  // namespace

// This mutex is not recursive and Find takes it, so code that holds it must look in Table()
// directly. It is also released before any message is delivered, because a window procedure may
// call back into these functions.
std::mutex& WindowsLock() {
    static std::mutex m;
    return m;
}

// The caller gets shared ownership, so the window object stays valid even if it is destroyed and
// leaves the table meanwhile.
std::shared_ptr<Window> Find(HWND hwnd) {
    std::lock_guard<std::mutex> g(WindowsLock());
    auto it = Table().find(hwnd);
    return it == Table().end() ? nullptr : it->second;
}

// Goes through the table in handle order and returns the first match. The paint mark is left as it
// is: a marked window under a hidden parent is passed over now and found once the whole chain is
// visible.
HWND NextToPaint(DWORD threadId) {
    std::lock_guard<std::mutex> g(WindowsLock());
    for (auto& [hwnd, window] : Table()) {
        if (window->threadId != threadId || !window->needsPaint) continue;
        bool visible = true;
        for (Window* w = window.get(); w && visible;) {
            visible = (w->style & WS_VISIBLE) != 0;
            // Table().find rather than Find, since the lock is already held here. A window with no
            // parent, or whose parent has left the table, ends the walk with the result so far.
            auto parent = w->parent ? Table().find(w->parent) : Table().end();
            w = parent == Table().end() ? nullptr : parent->second.get();
        }
        if (visible) return hwnd;
    }
    return nullptr;
}

// The four fields are widths, not coordinates. A top-level window with WS_THICKFRAME and
// WS_CAPTION gets 3 on each side and 26 on top; WS_BORDER with WS_EX_CLIENTEDGE gives 1 + 2 = 3.
RECT FrameOf(DWORD style, DWORD exStyle, bool child) {
    // Thin borders of one pixel, dialog frames of three, and a caption bar.
    LONG side = 0;
    if ((style & WS_THICKFRAME) || (style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        side = 3;
    else if (style & WS_BORDER)
        side = 1;
    if (exStyle & WS_EX_CLIENTEDGE) side += 2;
    if (exStyle & WS_EX_STATICEDGE) side += 1;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set before the 23 pixels
    // of the caption count. A child gets no caption bar even with both.
    LONG top = side + (((style & WS_CAPTION) == WS_CAPTION && !child) ? 23 : 0);
    return RECT{side, top, side, side};
}

}  // namespace qtr5um::user

namespace {

uint64_t WireFromHwnd(HWND hwnd) { return static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(hwnd)); }
HWND HwndFromWire(uint64_t value) { return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value)); }

// Folds only a to z. Any other letter must match exactly, in class names and in the window texts
// FindWindowExW compares.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// A class name, or an atom in the low word (MAKEINTATOM).
bool IsAtom(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

// The caller holds WindowsLock(). A value that fits in 16 bits is compared with the atoms and not
// read as a string; a real string is compared by name without regard to ASCII case.
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name) {
    if (!name) return nullptr;
    for (auto& c : Classes()) {
        if (IsAtom(name) ? c->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name))
                         : SameName(c->name, std::u16string(name)))
            return c;
    }
    return nullptr;
}

// The counter has no protection of its own; RegisterClassExW calls this under WindowsLock(). An
// atom is not handed out again when its class is unregistered.
ATOM NextAtom() {
    static ATOM next = 0xC000;
    return next++;
}

// Own means of this process, not of this thread. Functions that must run on the window's thread,
// such as DestroyWindow and SetFocus, compare the thread ID as well.
std::shared_ptr<Window> OwnWindow(HWND hwnd) {
    auto window = Find(hwnd);
    if (!window) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

// Asks the host about a window that is not in the local table. A null handle fails without a call.
bool RemoteQuery(HWND hwnd, wire::WindowQuery::Reply* reply) {
    return hwnd && Invoke(wire::WindowQuery{WireFromHwnd(hwnd)}, reply);
}

// Takes the window out of its parent's list, the table and the class count under one lock, so
// other threads see all of it or nothing. From here on Find fails and Deliver does nothing for the
// handle, so the last message must have been delivered before.
void Unlink(const std::shared_ptr<Window>& window) {
    std::lock_guard<std::mutex> g(WindowsLock());
    if (window->parent) {
        auto parent = Table().find(window->parent);
        if (parent != Table().end()) {
            auto& siblings = parent->second->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), window->hwnd), siblings.end());
        }
    }
    Table().erase(window->hwnd);
    --window->windowClass->windows;
}

// Only records the window in the queue of its thread; no activation message is sent. A thread
// without a queue is left alone.
void Activate(DWORD threadId, HWND hwnd) {
    Queue* queue = QueueOf(threadId, false);
    if (!queue) return;
    std::lock_guard<std::mutex> g(queue->lock);
    queue->active = hwnd;
}

// The active window hidden, minimised or gone: its owner becomes active when
// it is shown (as when a modal box closes), else no window is.
void PassActivation(const Window& window) {
    // The owner is looked up before the queue lock is taken, so the windows lock is not acquired
    // inside it. If another window became active in the meantime, it stays active.
    Queue* queue = QueueOf(window.threadId, false);
    if (!queue) return;
    HWND next = nullptr;
    if (auto owner = window.owner ? Find(window.owner) : nullptr)
        if ((owner->style & WS_VISIBLE) && !(owner->style & WS_MINIMIZE)) next = owner->hwnd;
    std::lock_guard<std::mutex> g(queue->lock);
    if (queue->active == window.hwnd) queue->active = next;
}

// Runs on the window's thread. The order seen by window procedures is WM_DESTROY for the parent,
// then the whole teardown of each child, then WM_NCDESTROY for the parent, which can therefore
// still be found while its children go.
void DestroyTree(const std::shared_ptr<Window>& window) {
    // Set before the first message, so that a DestroyWindow call from a WM_DESTROY handler returns
    // at once instead of starting a second teardown.
    window->destroying = true;
    Deliver(window->hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> g(WindowsLock());
        // A copy is needed: each child's Unlink erases it from the original list, and the lock
        // cannot be held while messages are delivered. A child that a handler has already
        // destroyed is skipped by the Find below.
        children = window->children;
    }
    for (HWND child : children)
        if (auto w = Find(child)) DestroyTree(w);
    Deliver(window->hwnd, WM_NCDESTROY, 0, 0);
    Queue& queue = OwnQueue();
    ForgetWindow(queue, window->hwnd);
    {
        // Focus and capture are dropped silently: WM_KILLFOCUS is not sent to a window that has
        // already had WM_NCDESTROY.
        std::lock_guard<std::mutex> g(queue.lock);
        if (queue.focus == window->hwnd) queue.focus = nullptr;
        if (queue.capture == window->hwnd) queue.capture = nullptr;
    }
    PassActivation(*window);
    Unlink(window);
    gdi::ForgetDisplay(window->hwnd);
    x11::WindowGone(window->hwnd);
    // The host is told last, after the queue, the table and the display have let go of the handle
    // it gave out.
    CallForError(wire::WindowDestroy{WireFromHwnd(window->hwnd)});
}

// Where a new window goes: CW_USEDEFAULT places a top-level window at a
// cascade position and gives it a default size.
RECT Placement(int x, int y, int width, int height, bool child) {
    // The x value decides for both coordinates, as the width does for both sizes. With x =
    // CW_USEDEFAULT, y = 100, width 300 and height 200 the result is {40, 40, 340, 240}; the given
    // y is ignored.
    if (!child && x == CW_USEDEFAULT) {
        x = 40;
        y = 40;
    }
    if (!child && width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    // Only a child can still have CW_USEDEFAULT here. It is a large negative number and would put
    // the child far outside its parent, so position and size each fall back to 0. Other negative
    // sizes are raised to 0 below.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = height = 0;
    return RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
}

// The show commands that make a top-level window its thread's active window.
bool Activates(int command) {
    switch (command) {
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE:
    case SW_SHOWMINNOACTIVE:
    case SW_MINIMIZE:
        return false;
    // SW_SHOWMINIMIZED lands here too and activates, unlike SW_MINIMIZE. So does SW_HIDE, which is
    // why ShowLocal checks that the window is being shown before it asks.
    default:
        return true;
    }
}

// Carries out a show command on the window's own thread: ShowWindow calls it directly there, and
// Deliver calls it for a request from elsewhere. wasVisible receives the state before the change,
// which becomes the result of ShowWindow.
bool ShowLocal(const std::shared_ptr<Window>& window, int command, bool* wasVisible) {
    DWORD style = window->style;
    *wasVisible = (style & WS_VISIBLE) != 0;
    bool show = command != SW_HIDE;
    switch (command) {
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        style |= WS_MINIMIZE;
        style &= ~WS_MAXIMIZE;
        break;
    case SW_SHOWMAXIMIZED:
        style |= WS_MAXIMIZE;
        style &= ~WS_MINIMIZE;
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
        style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
        break;
    // SW_SHOW and SW_HIDE keep the minimised and maximised bits, so a maximised window that is
    // hidden and shown again is still maximised.
    default:
        break;
    }
    style = show ? (style | WS_VISIBLE) : (style & ~WS_VISIBLE);
    // Stored before WM_SHOWWINDOW is delivered, so a handler that asks IsWindowVisible or IsIconic
    // gets the new state. PassActivation below likewise runs after the change.
    window->style = style;
    // Sent only when visibility really changes: SW_SHOW on a visible window causes a repaint but
    // no message.
    if (show != *wasVisible) Deliver(window->hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (show) InvalidateRect(window->hwnd, nullptr, TRUE);
    if (window->kind == qtr5host::WindowKind::TopLevel) {
        // SW_MINIMIZE keeps the window visible but does not activate, so it reaches the second
        // branch through WS_MINIMIZE and hands activation on. SW_SHOWNA on a window that is not
        // minimised takes neither branch and leaves the active window as it was.
        if (show && Activates(command))
            Activate(window->threadId, window->hwnd);
        else if (!show || (style & WS_MINIMIZE))
            PassActivation(*window);
    }
    if (window->kind == qtr5host::WindowKind::TopLevel && show != *wasVisible) x11::WindowShown(window->hwnd, show);
    return true;
}

}  // namespace

namespace qtr5um::user {

// Runs on the calling thread, so a message for another thread's window goes through SendMessageW
// instead. The local shared pointer keeps the window alive if its procedure destroys it. The
// caller must hold neither the windows lock nor its queue's lock, since procedures call functions
// that take them.
LRESULT Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = Find(hwnd);
    if (!window) return 0;
    switch (message) {
    // Sent by ShowWindow when the window belongs to another thread or process. The answer is the
    // earlier visibility, the same value a direct call returns.
    case kShowWindowRequest: {
        bool wasVisible = false;
        ShowLocal(window, static_cast<int>(wParam), &wasVisible);
        return wasVisible ? TRUE : FALSE;
    }
    // Only the window's own bit is reported here; IsWindowVisible checks the ancestors too when
    // the window is in its own process.
    case kVisibleQuery:
        return (window->style & WS_VISIBLE) ? TRUE : FALSE;
    case kIconicQuery:
        return (window->style & WS_MINIMIZE) ? TRUE : FALSE;
    default:
        break;
    }
    return CallWindowProcW(window->proc, hwnd, message, wParam, lParam);
}

}  // namespace qtr5um::user

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // The name must be a real string, since it is copied below and a small number is not an
    // address. The extra sizes must not be negative: CreateWindowExW converts cbWndExtra to
    // size_t, where -1 would become a huge allocation.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpszClassName || !lpwcx->lpfnWndProc ||
        IsAtom(lpwcx->lpszClassName) || lpwcx->cbWndExtra < 0 || lpwcx->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One lock covers both the search and the insertion, so two threads cannot register the same
    // name.
    std::lock_guard<std::mutex> g(WindowsLock());
    if (FindClassLocked(lpwcx->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = lpwcx->lpszClassName;
    c->info = *lpwcx;
    c->info.lpszClassName = nullptr;  // the caller's string may go
    c->info.lpszMenuName = nullptr;
    c->atom = NextAtom();
    Classes().push_back(c);
    return c->atom;
}

// The instance is ignored, here and in GetClassInfoExW: a class name is unique in the whole
// process.
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    std::lock_guard<std::mutex> g(WindowsLock());
    auto c = FindClassLocked(lpClassName);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The count goes up when CreateWindowExW enters a window in the table and down in Unlink, so
    // the class is held until its last window is completely torn down.
    if (c->windows) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    Classes().erase(std::find(Classes().begin(), Classes().end(), c));
    return TRUE;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    std::lock_guard<std::mutex> g(WindowsLock());
    auto c = FindClassLocked(lpszClass);
    // A missing class is reported before a missing buffer when both apply.
    if (!c || !lpwcx) {
        SetLastError(c ? ERROR_INVALID_PARAMETER : ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = c->info;
    // Points into the class's own string, in the spelling used at registration. The pointer is
    // good only while the class stays registered.
    lpwcx->lpszClassName = c->name.c_str();
    // The atom serves as the nonzero success value.
    return c->atom;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    std::shared_ptr<WindowClass> windowClass;
    // The first attempt sees the classes already registered, and only a miss brings in the system
    // classes. They are registered before the lock is taken, because RegisterClassExW needs that
    // same lock.
    for (int attempt = 0; attempt < 2 && !windowClass; ++attempt) {
        if (attempt) RegisterSystemClasses();
        std::lock_guard<std::mutex> g(WindowsLock());
        windowClass = FindClassLocked(lpClassName);
    }
    if (!windowClass) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // HWND_MESSAGE is a marker, not a window to look up. It takes precedence over WS_CHILD, so
    // such a window has neither parent nor owner.
    bool messageOnly = hWndParent == HWND_MESSAGE;
    bool child = (dwStyle & WS_CHILD) && !messageOnly;
    std::shared_ptr<Window> parent;
    // Parent and owner must be windows of this process, as they are looked up only in the local
    // table.
    if (hWndParent && !messageOnly) {
        parent = Find(hWndParent);
        if (!parent) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    if (child && !parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->threadId = GetCurrentThreadId();
    window->windowClass = windowClass;
    window->proc = windowClass->info.lpfnWndProc;
    window->kind = messageOnly ? qtr5host::WindowKind::MessageOnly
                               : (child ? qtr5host::WindowKind::Child : qtr5host::WindowKind::TopLevel);
    // One argument fills one of two fields: a child is placed inside its parent, while a top-level
    // window only remembers the window as its owner, which PassActivation uses later.
    window->parent = child ? hWndParent : nullptr;
    window->owner = (!child && parent) ? hWndParent : nullptr;
    window->style = dwStyle & ~WS_VISIBLE;  // shown below, after WM_CREATE
    window->exStyle = dwExStyle;
    window->text = lpWindowName ? lpWindowName : u"";
    window->rect = Placement(X, Y, nWidth, nHeight, child);
    // For a child the menu argument carries its control ID.
    window->id = child ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    window->instance = hInstance;
    window->extra.assign(static_cast<size_t>(windowClass->info.cbWndExtra), 0);
    wire::Handle made;
    // The host supplies the handle, so the window cannot enter the table earlier. If the call
    // fails, nothing has been registered locally and there is nothing to undo.
    if (!Invoke(wire::WindowCreate{GetCurrentThreadId(), child ? WireFromHwnd(hWndParent) : 0,
                                   static_cast<uint32_t>(window->kind), windowClass->name, window->text},
                &made)) {
        return nullptr;
    }
    window->hwnd = HwndFromWire(made.handle);
    // Called for its effect: the thread's queue exists before other threads can find the window.
    // Activate and SetForegroundWindow do nothing for a thread without one.
    OwnQueue();
    {
        std::lock_guard<std::mutex> g(WindowsLock());
        Table()[window->hwnd] = window;
        ++windowClass->windows;
        if (child) {
            auto p = Table().find(hWndParent);
            // The list runs from top to bottom, so a new child starts below its siblings.
            if (p != Table().end()) p->second->children.push_back(window->hwnd);
        }
    }
    // The initialisers follow the member order of CREATESTRUCTW, which has height before width and
    // y before x. The structure lives on this stack, so its address is valid only during the two
    // messages below.
    CREATESTRUCTW create = {lpParam,
                            hInstance,
                            hMenu,
                            hWndParent,
                            static_cast<int>(window->rect.bottom - window->rect.top),
                            static_cast<int>(window->rect.right - window->rect.left),
                            static_cast<int>(window->rect.top),
                            static_cast<int>(window->rect.left),
                            static_cast<LONG>(dwStyle),
                            lpWindowName,
                            windowClass->name.c_str(),
                            dwExStyle};
    auto lp = reinterpret_cast<LPARAM>(&create);
    // A procedure refuses creation by returning 0 to WM_NCCREATE or -1 to WM_CREATE; after the
    // first refusal WM_CREATE is not sent. Either way the window is already in the table and known
    // to the host, so it gets the full teardown.
    if (!Deliver(window->hwnd, WM_NCCREATE, 0, lp) || Deliver(window->hwnd, WM_CREATE, 0, lp) == -1) {
        DestroyTree(window);
        // Set after the teardown, whose handlers and calls may leave another error behind.
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // Tests the caller's style, because the stored one had WS_VISIBLE removed. Going through
    // ShowWindow gives the first appearance its WM_SHOWWINDOW, activation and paint mark.
    if (dwStyle & WS_VISIBLE) ShowWindow(window->hwnd, SW_SHOW);
    return window->hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto window = OwnWindow(hWnd);
    if (!window) return FALSE;
    // Destruction delivers messages directly and clears the calling thread's queue, so only the
    // window's own thread may do it.
    if (window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (window->destroying) return TRUE;
    DestroyTree(window);
    return TRUE;
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto window = Find(hWnd);
    if (!window) return 0;
    switch (Msg) {
    // A nonzero answer is what lets CreateWindowExW go on; WM_CREATE falls to the default below,
    // whose 0 also means success.
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT: {
        auto text = reinterpret_cast<LPCWSTR>(lParam);
        window->text = text ? text : u"";
        // Only top-level titles go to the host and the display. A child's text is kept locally and
        // appears with the repaint.
        if (window->kind == qtr5host::WindowKind::TopLevel) {
            CallForError(wire::WindowSetText{WireFromHwnd(hWnd), window->text});
            x11::TitleChanged(hWnd, window->text);
        }
        InvalidateRect(hWnd, nullptr, TRUE);
        return TRUE;
    }
    case WM_GETTEXT: {
        auto buffer = reinterpret_cast<LPWSTR>(lParam);
        // A size of 0 has to be refused first, because wParam is unsigned and wParam - 1 would
        // wrap to a huge count.
        if (!buffer || wParam == 0) return 0;
        // The size includes the terminator: with wParam = 5 the text "Window" is cut to "Wind" and
        // 4 is returned.
        size_t n = std::min<size_t>(window->text.size(), wParam - 1);
        std::copy_n(window->text.data(), n, buffer);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(window->text.size());
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        // A class brush of COLOR_x + 1 names a system colour, as on Windows.
        HBRUSH brush = window->windowClass->info.hbrBackground;
        auto value = reinterpret_cast<ULONG_PTR>(brush);
        // COLOR_WINDOW is 5, so a class brush of 6 becomes GetSysColorBrush(5). Larger values are
        // used as real brush handles.
        if (value && value <= 31) brush = GetSysColorBrush(static_cast<int>(value - 1));
        // Zero tells the sender that the background was not erased, which leaves it to the
        // window's own painting.
        if (!brush) return 0;
        RECT client;
        GetClientRect(hWnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        return 1;
    }
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command internally, so they are masked off before
        // the comparison: 0xF063 still counts as SC_CLOSE, 0xF060.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            // Sent as a message rather than destroying the window here, so its own procedure can
            // ask the user or refuse.
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            ShowWindow(hWnd, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(hWnd, SW_SHOWMAXIMIZED);
            break;
        case SC_RESTORE:
            ShowWindow(hWnd, SW_RESTORE);
            break;
        default:
            break;  // moving is the window manager's business
        }
        return 0;
    case WM_SYSKEYDOWN:
        // Alt+F4 closes the top-level window, whichever of its children has the key.
        if (wParam == VK_F4) {
            HWND top = hWnd;
            while (GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
            // Goes through the top-level window's procedure as SC_CLOSE, the same path as closing
            // from the system menu, so a window that handles either message keeps its say.
            SendMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    // Agrees to the end of the session; a window that objects must answer this in its own
    // procedure.
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_POWERBROADCAST:
        return TRUE;
    case WM_DEVICECHANGE:
        return TRUE;
    default:
        return 0;
    }
}

BOOL WINAPI IsWindow(HWND hWnd) {
    if (Find(hWnd)) return TRUE;
    wire::WindowQuery::Reply reply;
    return RemoteQuery(hWnd, &reply) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    auto window = Find(hWnd);
    // The owning process answers this in Deliver, before any window procedure sees it.
    if (!window) return SendMessageW(hWnd, kVisibleQuery, 0, 0) ? TRUE : FALSE;
    // Visible only with every ancestor visible.
    for (auto w = window; w; w = w->parent ? Find(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE)) return FALSE;
    return TRUE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
    auto window = Find(hWnd);
    if (!window) return SendMessageW(hWnd, kIconicQuery, 0, 0) ? TRUE : FALSE;
    return (window->style & WS_MINIMIZE) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    if (auto window = Find(hWnd)) {
        if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
        return window->threadId;
    }
    wire::WindowQuery::Reply reply;
    // On failure the caller's process ID is left untouched and the thread ID returned is 0.
    if (!RemoteQuery(hWnd, &reply)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = reply.processId;
    return reply.threadId;
}

HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow) {
    // With a real parent the search runs over the local child list. A null parent or HWND_MESSAGE
    // makes the host search top-level or message-only windows.
    if (hWndParent && hWndParent != HWND_MESSAGE) {
        // Children are this process's own.
        auto parent = Find(hWndParent);
        if (!parent) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        std::vector<HWND> children;
        {
            std::lock_guard<std::mutex> g(WindowsLock());
            // Copied because Find takes the lock again for each child. A child destroyed since the
            // copy is skipped in the loop.
            children = parent->children;
        }
        auto start = hWndChildAfter ? std::find(children.begin(), children.end(), hWndChildAfter) : children.begin();
        // The search resumes behind the given child, so passing in the last result lists all the
        // matches in turn. A handle that is not in the list leaves start at the end, and nothing
        // is found.
        if (hWndChildAfter && start != children.end()) ++start;
        for (auto it = start; it != children.end(); ++it) {
            auto w = Find(*it);
            if (!w) continue;
            if (lpszClass && !SameName(w->windowClass->name, lpszClass)) continue;
            if (lpszWindow && !SameName(w->text, lpszWindow)) continue;
            return *it;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (lpszClass && IsAtom(lpszClass)) {
        std::lock_guard<std::mutex> g(WindowsLock());
        auto c = FindClassLocked(lpszClass);
        if (!c) return nullptr;
        lpszClass = nullptr;  // an atom names one of our classes: search by its name
        (void)c;
    }
    auto kind = hWndParent == HWND_MESSAGE ? qtr5host::WindowKind::MessageOnly : qtr5host::WindowKind::TopLevel;
    wire::Handle found;
    // The two flags tell a null argument, which matches anything, apart from a string that was
    // given but is empty.
    if (!Invoke(wire::WindowFind{static_cast<uint32_t>(kind), WireFromHwnd(hWndChildAfter), lpszClass ? 1u : 0u,
                                 Text(lpszClass), lpszWindow ? 1u : 0u, Text(lpszWindow)},
                &found))
        return nullptr;
    return HwndFromWire(found.handle);
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

HWND WINAPI GetParent(HWND hWnd) {
    auto window = Find(hWnd);
    if (!window) return nullptr;
    // A top-level window reports its owner here, so a non-null result does not prove that the
    // window is a child. Windows of other processes give null.
    return window->parent ? window->parent : window->owner;
}

BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) {
    auto window = Find(hWnd);
    // Follows parents only, not owners, and begins above the window itself, so a window is not its
    // own child.
    while (window && window->parent) {
        if (window->parent == hWndParent) return TRUE;
        window = Find(window->parent);
    }
    return FALSE;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    auto window = Find(hWnd);
    if (!window) return nullptr;
    // Taken after Find, which locks the same mutex, and held to the end because the sibling list
    // is read in place.
    std::lock_guard<std::mutex> g(WindowsLock());
    if (uCmd == GW_CHILD) return window->children.empty() ? nullptr : window->children.front();
    if (uCmd == GW_OWNER) return window->owner;
    // Sibling commands work only for children. There is no local list of top-level windows, so
    // they get null.
    auto parent = window->parent ? Table().find(window->parent) : Table().end();
    if (parent == Table().end()) return nullptr;
    auto& siblings = parent->second->children;
    auto it = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST:
        return siblings.front();
    case GW_HWNDLAST:
        return siblings.back();
    case GW_HWNDNEXT:
        // Next means one step further down the z order, previous one step up; there is no wrapping
        // at either end.
        return (it == siblings.end() || it + 1 == siblings.end()) ? nullptr : *(it + 1);
    case GW_HWNDPREV:
        return (it == siblings.begin() || it == siblings.end()) ? nullptr : *(it - 1);
    default:
        return nullptr;
    }
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!Find(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Sent as a message so that the window's procedure can react to it and the text is changed on
    // its own thread.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (!lpString || nMaxCount <= 0) return 0;
    // Terminated first, so the caller has a valid empty string even when the window is not found.
    lpString[0] = 0;
    if (!Find(hWnd)) return 0;
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    if (!Find(hWnd)) return 0;
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    auto window = OwnWindow(hWnd);
    if (!window || !lpClassName || nMaxCount <= 0) return 0;
    const std::u16string& name = window->windowClass->name;
    // One place is kept for the terminator: with nMaxCount = 4 the name "Button" comes back as
    // "But" and the result is 3.
    size_t n = std::min<size_t>(name.size(), static_cast<size_t>(nMaxCount - 1));
    std::copy_n(name.data(), n, lpClassName);
    lpClassName[n] = 0;
    return static_cast<int>(n);
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    auto window = OwnWindow(hWnd);
    if (!window) return 0;
    switch (nIndex) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(window->parent ? window->parent : window->owner);
    case GWLP_ID:
        return window->id;
    case GWL_STYLE:
        return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_USERDATA:
        return window->userData;
    default:
        break;
    }
    // Indexes from 0 up are byte offsets into the extra bytes, and the whole value must fit. With
    // 16 extra bytes and an 8-byte LONG_PTR, offset 8 is the last valid one. Negative values are
    // caught before the cast, which would make them huge.
    if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value = 0;
    // Copied bytewise, since the offset need not be aligned for a LONG_PTR.
    memcpy(&value, window->extra.data() + nIndex, sizeof value);
    return value;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    auto window = OwnWindow(hWnd);
    if (!window) return 0;
    // Read before the switch overwrites it. For subclassing, the old procedure returned here is
    // what the new one passes to CallWindowProcW.
    LONG_PTR old = GetWindowLongPtrW(hWnd, nIndex);
    switch (nIndex) {
    case GWLP_WNDPROC:
        window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        return old;
    case GWLP_HINSTANCE:
        window->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
        return old;
    case GWLP_HWNDPARENT:
        window->owner = reinterpret_cast<HWND>(dwNewLong);
        return old;
    case GWLP_ID:
        window->id = dwNewLong;
        return old;
    case GWL_STYLE:
        // Replaces all the style bits at once without messages or a repaint; changes of visibility
        // and enabled state that need them go through ShowWindow and EnableWindow.
        window->style = static_cast<DWORD>(dwNewLong);
        return old;
    case GWL_EXSTYLE:
        window->exStyle = static_cast<DWORD>(dwNewLong);
        return old;
    case GWLP_USERDATA:
        window->userData = dwNewLong;
        return old;
    default:
        break;
    }
    if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
    return old;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    auto window = Find(hWnd);
    // Another thread's or process's window is shown by its own thread.
    if (!window || window->threadId != GetCurrentThreadId()) {
        // The host is asked only when the handle is unknown locally, so that a bad handle gets a
        // proper error instead of a pointless send.
        if (!window && !IsWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        return SendMessageW(hWnd, kShowWindowRequest, static_cast<WPARAM>(nCmdShow), 0) ? TRUE : FALSE;
    }
    bool wasVisible = false;
    ShowLocal(window, nCmdShow, &wasVisible);
    return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    wire::Handle reply;
    // A first field of 1 sets the foreground window; GetForegroundWindow sends 0 to read it.
    if (!Invoke(wire::WindowForeground{1, WireFromHwnd(hWnd)}, &reply)) return FALSE;
    if (auto window = Find(hWnd)) {
        // The window may belong to another thread of this process, so its own thread's queue is
        // updated and not the caller's.
        Queue* queue = QueueOf(window->threadId, false);
        if (queue) {
            std::lock_guard<std::mutex> g(queue->lock);
            queue->active = hWnd;
        }
    }
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void) {
    wire::Handle reply;
    if (!Invoke(wire::WindowForeground{0, 0}, &reply)) return nullptr;
    return HwndFromWire(reply.handle);
}

HWND WINAPI GetActiveWindow(void) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    return queue.active;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    auto window = OwnWindow(hWnd);
    if (!window) return FALSE;
    bool wasDisabled = (window->style & WS_DISABLED) != 0;
    if (bEnable)
        window->style &= ~WS_DISABLED;
    else
        window->style |= WS_DISABLED;
    // True only when the state changes: a disabled window being enabled compares true with true,
    // an enabled one being disabled false with false. Repeating the same call sends nothing.
    if (wasDisabled == (bEnable != FALSE)) {
        Deliver(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
        InvalidateRect(hWnd, nullptr, TRUE);
    }
    // A disabled window must not keep the keyboard. GetFocus knows only the calling thread's
    // focus, so this works when the window's own thread disables it.
    if (!bEnable && GetFocus() == hWnd) SetFocus(nullptr);
    return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    auto window = Find(hWnd);
    return window && !(window->style & WS_DISABLED) ? TRUE : FALSE;
}

HWND WINAPI SetFocus(HWND hWnd) {
    if (hWnd) {
        auto window = OwnWindow(hWnd);
        // Null is also the answer when no window had the focus before, so it does not by itself
        // mean failure.
        if (!window || window->threadId != GetCurrentThreadId()) return nullptr;
    }
    Queue& queue = OwnQueue();
    HWND old;
    {
        // The new focus is stored and the lock released before any message goes out. Handlers may
        // call GetFocus, which takes this lock, and already during WM_KILLFOCUS they see the new
        // window.
        std::lock_guard<std::mutex> g(queue.lock);
        old = queue.focus;
        queue.focus = hWnd;
    }
    if (old == hWnd) return old;
    if (old) Deliver(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd) Deliver(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    // Both windows are repainted, as controls draw themselves differently with the focus.
    if (old) InvalidateRect(old, nullptr, TRUE);
    if (hWnd) InvalidateRect(hWnd, nullptr, TRUE);
    return old;
}

HWND WINAPI GetFocus(void) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    return queue.focus;
}

// The mouse capture of the calling thread: the display sends it every mouse
// message of the thread's windows, wherever the pointer is.
HWND WINAPI SetCapture(HWND hWnd) {
    // Null is not accepted as a way to let go of the mouse; that is what ReleaseCapture is for.
    auto window = OwnWindow(hWnd);
    if (!window || window->threadId != GetCurrentThreadId()) return nullptr;
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    HWND old = queue.capture;
    queue.capture = hWnd;
    return old;
}

BOOL WINAPI ReleaseCapture(void) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    queue.capture = nullptr;
    return TRUE;
}

HWND WINAPI GetCapture(void) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    return queue.capture;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    auto window = OwnWindow(hWnd);
    if (!window || !lpRect) return FALSE;
    RECT r = window->rect;
    // A child's rectangle is kept in its parent's client coordinates.
    if (window->parent) {
        POINT origin = {0, 0};
        // With the parent at (40, 40) and a frame of 3 at the left and 26 on top, its client
        // origin is (43, 66). A child kept as {10, 10, 110, 35} is then reported as {53, 76, 153,
        // 101}.
        ClientToScreen(window->parent, &origin);
        OffsetRect(&r, origin.x, origin.y);
    }
    *lpRect = r;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    auto window = OwnWindow(hWnd);
    if (!window || !lpRect) return FALSE;
    // The client area is derived on each call, so a changed style takes effect at once. A 640 by
    // 480 top-level window with a caption and thick frame has a client area of 634 by 451; one
    // smaller than its frame gets 0, not a negative size.
    RECT frame = FrameOf(window->style, window->exStyle, window->parent != nullptr);
    LONG width = window->rect.right - window->rect.left - frame.left - frame.right;
    LONG height = window->rect.bottom - window->rect.top - frame.top - frame.bottom;
    *lpRect = RECT{0, 0, std::max<LONG>(width, 0), std::max<LONG>(height, 0)};
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    auto window = OwnWindow(hWnd);
    if (!window) return FALSE;
    // The position is in the space the rectangle is kept in: the parent's client area for a child,
    // the screen otherwise.
    window->rect = RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)};
    Deliver(hWnd, WM_SIZE, 0, MAKELPARAM(nWidth, nHeight));
    if (bRepaint) InvalidateRect(hWnd, nullptr, TRUE);
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    auto window = OwnWindow(hWnd);
    if (!window || !lpPoint) return FALSE;
    // Each level adds its position and its left and top frame, because a child's rectangle starts
    // at its parent's client corner. The walk ends at the top-level window, whose rectangle is in
    // screen coordinates.
    for (auto w = window; w; w = w->parent ? Find(w->parent) : nullptr) {
        RECT frame = FrameOf(w->style, w->exStyle, w->parent != nullptr);
        lpPoint->x += w->rect.left + frame.left;
        lpPoint->y += w->rect.top + frame.top;
    }
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    POINT origin = {0, 0};
    // Converts the client corner (0, 0) to the screen and subtracts it, so both directions share
    // the same walk. The point is unchanged on failure.
    if (!lpPoint || !ClientToScreen(hWnd, &origin)) return FALSE;
    lpPoint->x -= origin.x;
    lpPoint->y -= origin.y;
    return TRUE;
}

// The rectangle and the erase flag are ignored: the whole window is marked. Several calls before
// the next paint merge into one, and NextToPaint finds the mark later.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL) {
    auto window = Find(hWnd);
    if (!window) return FALSE;
    window->needsPaint = true;
    return TRUE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
    auto window = Find(hWnd);
    if (!window) return FALSE;
    if (window->needsPaint) {
        // Cleared before the message, so that an invalidation made while painting sets it again
        // and leads to another paint.
        window->needsPaint = false;
        Deliver(hWnd, WM_PAINT, 0, 0);
    }
    return TRUE;
}

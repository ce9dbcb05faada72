// The X11 renderer: when a display is there (DISPLAY set, QTR5_HEADLESS not
// set), every visible captioned top-level window gets a real X window of its
// client size and title. The window's thread replays the composed display
// list into it whenever it has painted (Xlib for fills and lines, Xft with
// fontconfig for text, XRender for images with alpha); a reader thread turns
// the X window's mouse and key events into the messages a user's input
// posts to the child under the pointer or the focused window.
#include "gdi_private.h"
#include "user_private.h"
#include "x11display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <thread>

using namespace qtr5um;

namespace {

// The X side of one top-level window. The entry is made at the first show and survives hiding;
// WindowGone removes it. width and height are the client size at that first show, at least 1 each,
// and nothing here changes them afterwards. dirty asks for a replay and starts true, so a new
// window gets its first picture.
struct Mirror {
    HWND hwnd;
    DWORD threadId;
    Window window = 0;
    LONG width = 0, height = 0;
    bool dirty = true;
};

// The one X connection with everything both threads share. lock guards mirrors and is not
// recursive, so none of the x11 hooks that take it may be called while it is held.
struct Display_ {
    Display* display = nullptr;
    std::mutex lock;  // the mirrors; Xlib calls are made under it too
    std::map<HWND, Mirror> mirrors;
    Atom deleteWindow = 0;
    Atom utf8 = 0;
    Atom netName = 0;
};

// Opens the connection on the first call and returns the same result ever after, a null one
// included: changing DISPLAY later has no effect. The object is never deleted once opened, because
// the detached reader thread keeps using it until the process ends.
Display_* Connection() {
    static Display_* connection = [] {
        const char* display = getenv("DISPLAY");
        const char* headless = getenv("QTR5_HEADLESS");
        // Only the first character of QTR5_HEADLESS counts: unset, empty or "0" leaves the display
        // on, "1" or "yes" turns it off.
        if (!display || !*display || (headless && *headless && *headless != '0')) return (Display_*)nullptr;
        // Must come before any other Xlib call. The reader waits in XNextEvent while window
        // threads draw on the same connection, and only this gives Xlib its internal locking.
        XInitThreads();
        auto* d = new Display_;
        d->display = XOpenDisplay(nullptr);
        if (!d->display) {
            delete d;
            return (Display_*)nullptr;
        }
        d->deleteWindow = XInternAtom(d->display, "WM_DELETE_WINDOW", False);
        d->utf8 = XInternAtom(d->display, "UTF8_STRING", False);
        d->netName = XInternAtom(d->display, "_NET_WM_NAME", False);
        return d;
    }();
    return connection;
}

// A COLORREF holds red in its low byte, the X pixel holds it in the high one, so the bytes swap:
// RGB(255, 128, 0) is 0x000080FF as a COLORREF and becomes 0xFF8000. This relies on a true-color
// visual with 8 bits per channel and red on top.
unsigned long Pixel(COLORREF color) {
    return (static_cast<unsigned long>(GetRValue(color)) << 16) | (GetGValue(color) << 8) | GetBValue(color);
}

// XRender channels have 16 bits. Times 257 repeats the byte in both halves, so the ends of the
// range meet exactly: 255 gives 65535, 128 gives 0x8080. Alpha is fixed at fully opaque.
XRenderColor RenderColor(COLORREF color) {
    return XRenderColor{static_cast<unsigned short>(GetRValue(color) * 257),
                        static_cast<unsigned short>(GetGValue(color) * 257),
                        static_cast<unsigned short>(GetBValue(color) * 257), 0xFFFF};
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A surrogate pair is joined into one code point, and ++i consumes its second half. D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which the last branch writes as F0 9F 98
        // 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The font of a LOGFONT through fontconfig: the dialog font is a sans face
// of its pixel height; weights from 900 are black.
XftFont* FontFor(Display_& d, const LOGFONTW& font) {
    // The cache has no lock of its own: Replay reaches it with the display lock held. Its key is
    // height and weight only, so fonts that differ just in face name or slant share one entry.
    static std::map<std::pair<LONG, LONG>, XftFont*> fonts;
    // The sign of lfHeight is dropped and 0 means 11 pixels, so -11, 11 and 0 all find the same
    // font.
    LONG height = font.lfHeight < 0 ? -font.lfHeight : (font.lfHeight ? font.lfHeight : 11);
    LONG weight = font.lfWeight ? font.lfWeight : FW_NORMAL;
    auto& cached = fonts[{height, weight}];
    // A failed open leaves null in the map, so the next text of that size tries again; the caller
    // has to check for null.
    if (!cached) {
        // Weights fall into three steps: 600 is still regular, 700 to 899 is bold, 900 and up is
        // black.
        int fcWeight = weight >= FW_HEAVY ? FC_WEIGHT_BLACK : weight >= FW_BOLD ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
        cached =
            XftFontOpen(d.display, DefaultScreen(d.display), XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_PIXEL_SIZE,
                        XftTypeDouble, static_cast<double>(height), XFT_WEIGHT, XftTypeInteger, fcWeight, nullptr);
    }
    return cached;
}

// Blends an image over the canvas through a temporary 32-bit pixmap, since the window's own depth
// may have no alpha channel. Only the left and top of op.rect are used: the image is drawn at its
// own pixel size, without scaling.
void DrawImage(Display_& d, Picture target, const simum::DrawOp& op) {
    const simum::Pixels& pixels = *op.image;
    if (pixels.width <= 0 || pixels.height <= 0) return;
    Window root = DefaultRootWindow(d.display);
    Pixmap source =
        XCreatePixmap(d.display, root, static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height), 32);
    XImage* image = XCreateImage(d.display, nullptr, 32, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint32_t*>(pixels.bgra.data())),
                                 static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height), 32, 0);
    // The GC is made on the pixmap, not on the window: XPutImage needs a GC of the same depth as
    // its target, here 32.
    GC gc = XCreateGC(d.display, source, 0, nullptr);
    XPutImage(d.display, source, gc, image, 0, 0, 0, 0, static_cast<unsigned>(pixels.width),
              static_cast<unsigned>(pixels.height));
    // XDestroyImage also frees the data pointer, which here points into the op's vector. Clearing
    // it first keeps that memory with its owner.
    image->data = nullptr;  // the pixels are the op's
    XDestroyImage(image);
    XFreeGC(d.display, gc);
    XRenderPictFormat* format = XRenderFindStandardFormat(d.display, PictStandardARGB32);
    Picture picture = XRenderCreatePicture(d.display, source, format, 0, nullptr);
    XRenderComposite(d.display, PictOpOver, picture, None, target, 0, 0, 0, 0, op.rect.left, op.rect.top,
                     static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height));
    XRenderFreePicture(d.display, picture);
    XFreePixmap(d.display, source);
}

// Draws the whole list into an off-screen pixmap and copies it to the window in one step, so
// half-drawn states don't show. Ops are painted in list order, later ones over earlier ones. The
// caller holds the display lock.
void Replay(Display_& d, Mirror& m, const std::vector<simum::DrawOp>& ops) {
    int screen = DefaultScreen(d.display);
    Visual* visual = DefaultVisual(d.display, screen);
    Colormap colormap = DefaultColormap(d.display, screen);
    int depth = DefaultDepth(d.display, screen);
    // X rejects a pixmap with a zero side, hence the minimum of 1.
    Pixmap canvas = XCreatePixmap(d.display, m.window, static_cast<unsigned>(std::max<LONG>(m.width, 1)),
                                  static_cast<unsigned>(std::max<LONG>(m.height, 1)), static_cast<unsigned>(depth));
    GC gc = XCreateGC(d.display, canvas, 0, nullptr);
    // A new pixmap has undefined contents, so the dialog background goes down first for the areas
    // no op covers.
    XSetForeground(d.display, gc, Pixel(GetSysColor(COLOR_BTNFACE)));
    XFillRectangle(d.display, canvas, gc, 0, 0, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height));
    XftDraw* draw = XftDrawCreate(d.display, canvas, visual, colormap);
    // Images are composited through the Xft drawable's own picture, so text, fills and images land
    // on the same canvas. The picture belongs to draw and goes away with it.
    Picture target = XftDrawPicture(draw);
    for (const simum::DrawOp& op : ops) {
        const RECT& r = op.rect;
        // An inverted rectangle counts as empty; its negative size would otherwise turn into a
        // huge unsigned one.
        unsigned width = static_cast<unsigned>(std::max<LONG>(r.right - r.left, 0));
        unsigned height = static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 0));
        switch (op.kind) {
        case simum::DrawOp::Fill:
            XSetForeground(d.display, gc, Pixel(op.color));
            XFillRectangle(d.display, canvas, gc, r.left, r.top, width, height);
            break;
        case simum::DrawOp::Frame:
        case simum::DrawOp::Edge:
            // XDrawRectangle covers one pixel more than the width and height it gets. A box from
            // 10 to 20 has width 10 and is passed as 9, touching pixels 10 to 19. An empty box is
            // skipped, since 0 - 1 would wrap around.
            if (width && height) {
                XSetForeground(d.display, gc, Pixel(op.color));
                XDrawRectangle(d.display, canvas, gc, r.left, r.top, width - 1, height - 1);
            }
            break;
        case simum::DrawOp::FocusRect:
            if (width && height) {
                XSetForeground(d.display, gc, 0);
                XSetLineAttributes(d.display, gc, 1, LineOnOffDash, CapButt, JoinMiter);
                XDrawRectangle(d.display, canvas, gc, r.left, r.top, width - 1, height - 1);
                // The GC is shared by all ops, so the solid style has to come back or later frames
                // would be dashed too.
                XSetLineAttributes(d.display, gc, 1, LineSolid, CapButt, JoinMiter);
            }
            break;
        case simum::DrawOp::Text: {
            XftFont* font = FontFor(d, op.font);
            // Without a font the op is dropped entirely, its opaque background included.
            if (!font) break;
            if (op.opaque) {
                XSetForeground(d.display, gc, Pixel(op.back));
                XFillRectangle(d.display, canvas, gc, r.left, r.top, width, height);
            }
            XRenderColor rc = RenderColor(op.color);
            XftColor color;
            XftColorAllocValue(d.display, visual, colormap, &rc, &color);
            // One line after another at the font's height; the op's box is where GDI put the text.
            std::u16string text = op.text;
            // Xft places text by its baseline, not by its top. With top 10, ascent 11 and line
            // height 14, the first baseline is 21 and the second 35.
            int y = r.top + font->ascent;
            size_t start = 0;
            // start may equal the size: for empty text or after a final newline. substr then
            // yields an empty line and the loop ends at the break.
            while (start <= text.size()) {
                size_t end = text.find(u'\n', start);
                std::u16string line =
                    text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
                // Lines may end in CR LF; the CR would otherwise be drawn as a glyph.
                if (!line.empty() && line.back() == u'\r') line.pop_back();
                std::string utf8 = Utf8(line);
                XftDrawStringUtf8(draw, &color, font, r.left, y, reinterpret_cast<const FcChar8*>(utf8.data()),
                                  static_cast<int>(utf8.size()));
                if (end == std::u16string::npos) break;
                start = end + 1;
                y += font->height;
            }
            XftColorFree(d.display, visual, colormap, &color);
            break;
        }
        case simum::DrawOp::Image:
            if (op.image) DrawImage(d, target, op);
            break;
        }
    }
    XCopyArea(d.display, canvas, m.window, gc, 0, 0, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height), 0,
              0);
    // The Xft drawable refers to the canvas, so it is released before the pixmap.
    XftDrawDestroy(draw);
    XFreeGC(d.display, gc);
    XFreePixmap(d.display, canvas);
    XFlush(d.display);
}

// The child of a top-level window under a client point, deepest first.
HWND ChildAt(HWND top, POINT point, POINT* local) {
    // Goes down one level per round. Siblings are tried from the top of the Z order, so the first
    // hit is the one the user sees; hidden children are passed over. Without a hit the result is
    // the window reached so far, at worst top itself.
    HWND found = top;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (HWND child = GetWindow(found, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            if (!IsWindowVisible(child)) continue;
            RECT r;
            GetWindowRect(child, &r);
            POINT screen = point;
            ClientToScreen(top, &screen);
            // Group boxes only frame others: clicks go through them.
            bool frame = (GetWindowLongPtrW(child, GWL_STYLE) & 0xF) == BS_GROUPBOX;
            if (PtInRect(&r, screen) && !frame) {
                found = child;
                deeper = true;
                break;
            }
        }
    }
    *local = point;
    // The point goes through screen coordinates to become relative to the window found, as mouse
    // messages expect.
    POINT screen = point;
    ClientToScreen(top, &screen);
    ScreenToClient(found, &screen);
    *local = screen;
    return found;
}

// Maps the keys used for dialog navigation; 0 means the key has no mapping, and HandleEvent then
// drops it.
WPARAM VirtualKey(KeySym sym) {
    switch (sym) {
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return VK_TAB;
    case XK_Return:
    case XK_KP_Enter:
        return VK_RETURN;
    case XK_Escape:
        return VK_ESCAPE;
    case XK_Left:
        return VK_LEFT;
    case XK_Right:
        return VK_RIGHT;
    case XK_Up:
        return VK_UP;
    case XK_Down:
        return VK_DOWN;
    case XK_Prior:
        return VK_PRIOR;
    case XK_Next:
        return VK_NEXT;
    case XK_Home:
        return VK_HOME;
    case XK_End:
        return VK_END;
    case XK_space:
        return VK_SPACE;
    case XK_Shift_L:
    case XK_Shift_R:
        return VK_SHIFT;
    default:
        return 0;
    }
}

// Reads the capture of the thread that owns top. The queue's lock is held just for the copy, so
// the capture may change right after; null means no queue or no capture.
HWND CaptureOf(HWND top) {
    user::Queue* queue = user::QueueOf(GetWindowThreadProcessId(top, nullptr), false);
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> g(queue->lock);
    return queue->capture;
}

// Runs on the reader thread and only posts messages, so window procedures still run on their own
// threads. The display lock covers just the lookup of the window and is free again before any
// window function is called.
void HandleEvent(Display_& d, const XEvent& event) {
    HWND top = nullptr;
    {
        std::lock_guard<std::mutex> g(d.lock);
        for (auto& [hwnd, m] : d.mirrors)
            if (m.window == event.xany.window) {
                top = hwnd;
                if (event.type == Expose) m.dirty = true;
            }
    }
    // Events can still be queued for a window WindowGone has already removed; they end here.
    if (!top) return;
    switch (event.type) {
    case Expose:
        PostMessageW(top, WM_NULL, 0, 0);  // wakes the thread to render
        break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify: {
        // The X window has exactly the client size, so its event coordinates are client
        // coordinates of top.
        POINT point = event.type == MotionNotify ? POINT{event.xmotion.x, event.xmotion.y}
                                                 : POINT{event.xbutton.x, event.xbutton.y};
        POINT local;
        HWND target = ChildAt(top, point, &local);
        // A window of that thread that has the capture takes it wherever the pointer is.
        if (HWND capture = CaptureOf(top)) {
            POINT screen = point;
            ClientToScreen(top, &screen);
            ScreenToClient(capture, &screen);
            target = capture;
            local = screen;
        }
        // Only the left button is passed on. X reports wheel turns as buttons 4 and 5, so they are
        // dropped here as well.
        if (event.type != MotionNotify && event.xbutton.button != Button1) break;
        UINT message = event.type == ButtonPress     ? WM_LBUTTONDOWN
                       : event.type == ButtonRelease ? WM_LBUTTONUP
                                                     : WM_MOUSEMOVE;
        WPARAM buttons = (event.type == MotionNotify && (event.xmotion.state & Button1Mask)) ? MK_LBUTTON : 0;
        PostMessageW(target, message, buttons, MAKELPARAM(local.x, local.y));
        break;
    }
    case KeyPress:
    case KeyRelease: {
        XKeyEvent key = event.xkey;
        // Index 0 is the key without modifiers. Shift+Tab therefore arrives as Tab, with Shift as
        // a key message of its own.
        KeySym sym = XLookupKeysym(&key, 0);
        WPARAM vk = VirtualKey(sym);
        if (!vk) break;
        // Keys go to the window with the focus on the top-level window's thread.
        HWND target = top;
        if (user::Queue* queue = user::QueueOf(GetWindowThreadProcessId(top, nullptr), false)) {
            std::lock_guard<std::mutex> g(queue->lock);
            if (queue->focus) target = queue->focus;
        }
        PostMessageW(target, event.type == KeyPress ? WM_KEYDOWN : WM_KEYUP, vk, 0);
        break;
    }
    case ClientMessage:
        // The window manager's close button arrives as this message. It becomes a WM_CLOSE,
        // leaving it to the window whether it closes.
        if (static_cast<Atom>(event.xclient.data.l[0]) == d.deleteWindow) PostMessageW(top, WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

void ReadEvents(Display_* d) {
    for (;;) {
        XEvent event;
        XNextEvent(d->display, &event);  // Xlib's own lock (XInitThreads)
        HandleEvent(*d, event);
    }
}

// Starts the reader once per process, at the first window shown. WindowShown still holds the
// display lock at that point, so the first event waits in HandleEvent until the mirror is
// complete.
void StartReader(Display_& d) {
    static std::once_flag once;
    std::call_once(once, [&d] { std::thread(ReadEvents, &d).detach(); });
}

// Sets the title twice: WM_NAME for old window managers, and _NET_WM_NAME, which is defined as
// UTF-8 and so keeps non-Latin titles intact. The caller holds the display lock.
void SetTitle(Display_& d, Window window, const std::u16string& title) {
    std::string utf8 = Utf8(title);
    XStoreName(d.display, window, utf8.c_str());
    XChangeProperty(d.display, window, d.netName, d.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
}

}  // namespace

namespace qtr5um::x11 {

void WindowShown(HWND hwnd, bool shown) {
    Display_* d = Connection();
    if (!d) return;
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    // WS_CAPTION consists of two bits, one of them WS_BORDER. Comparing with the full mask keeps
    // out popups that have just a border.
    if (style & WS_CHILD || (style & WS_CAPTION) != WS_CAPTION) return;
    std::lock_guard<std::mutex> g(d->lock);
    auto it = d->mirrors.find(hwnd);
    if (!shown) {
        // Hiding only unmaps: the mirror stays, and the next show maps the same X window again.
        if (it != d->mirrors.end()) XUnmapWindow(d->display, it->second.window);
        XFlush(d->display);
        return;
    }
    if (it == d->mirrors.end()) {
        RECT client;
        GetClientRect(hwnd, &client);
        // The mirror belongs to the thread that shows the window first; Painted and RenderIdle
        // find it by that ID.
        Mirror m{hwnd, GetCurrentThreadId()};
        m.width = std::max<LONG>(client.right, 1);
        m.height = std::max<LONG>(client.bottom, 1);
        int screen = DefaultScreen(d->display);
        m.window = XCreateSimpleWindow(d->display, RootWindow(d->display, screen), 0, 0, static_cast<unsigned>(m.width),
                                       static_cast<unsigned>(m.height), 0, 0, Pixel(GetSysColor(COLOR_BTNFACE)));
        XSelectInput(
            d->display, m.window,
            ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask);
        // Asks the window manager to send a message on close instead of cutting the connection,
        // which would end all windows at once.
        XSetWMProtocols(d->display, m.window, &d->deleteWindow, 1);
        XSizeHints hints = {};
        // Equal minimum and maximum ask the window manager for a fixed size, matching the size the
        // mirror keeps.
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = static_cast<int>(m.width);
        hints.min_height = hints.max_height = static_cast<int>(m.height);
        XSetWMNormalHints(d->display, m.window, &hints);
        char16_t title[256];
        GetWindowTextW(hwnd, title, 256);
        SetTitle(*d, m.window, title);
        it = d->mirrors.emplace(hwnd, m).first;
    }
    XMapRaised(d->display, it->second.window);
    // Nothing is drawn here; the picture follows at the owning thread's next RenderIdle.
    it->second.dirty = true;
    XFlush(d->display);
    StartReader(*d);
}

// Finding no mirror is normal: child windows, windows without a caption and those never shown have
// none.
void WindowGone(HWND hwnd) {
    Display_* d = Connection();
    if (!d) return;
    std::lock_guard<std::mutex> g(d->lock);
    auto it = d->mirrors.find(hwnd);
    if (it == d->mirrors.end()) return;
    XDestroyWindow(d->display, it->second.window);
    XFlush(d->display);
    d->mirrors.erase(it);
}

void TitleChanged(HWND hwnd, const std::u16string& title) {
    Display_* d = Connection();
    if (!d) return;
    std::lock_guard<std::mutex> g(d->lock);
    auto it = d->mirrors.find(hwnd);
    if (it == d->mirrors.end()) return;
    SetTitle(*d, it->second.window, title);
    XFlush(d->display);
}

// Marks all mirrors of the thread, whichever window painted, and draws nothing. Many paints before
// the next idle thus cost one replay per window.
void Painted(DWORD threadId) {
    Display_* d = Connection();
    if (!d) return;
    std::lock_guard<std::mutex> g(d->lock);
    for (auto& [hwnd, m] : d->mirrors)
        if (m.threadId == threadId) m.dirty = true;
}

// Works in two steps: it collects the dirty windows under the lock, then composes each one without
// it, so the reader isn't held up meanwhile.
void RenderIdle(DWORD threadId) {
    Display_* d = Connection();
    if (!d) return;
    std::vector<HWND> due;
    {
        std::lock_guard<std::mutex> g(d->lock);
        for (auto& [hwnd, m] : d->mirrors)
            if (m.threadId == threadId && m.dirty) due.push_back(hwnd);
    }
    for (HWND hwnd : due) {
        std::vector<simum::DrawOp> ops = simum::Compose(hwnd);
        std::lock_guard<std::mutex> g(d->lock);
        // The mirror is looked up again because the lock was free during Compose and the window
        // may be gone by now.
        auto it = d->mirrors.find(hwnd);
        if (it == d->mirrors.end()) continue;
        // Cleared under the same lock as the replay. An Expose that set it earlier is answered by
        // this replay; a later one sets it again.
        it->second.dirty = false;
        Replay(*d, it->second, ops);
    }
}

}  // namespace qtr5um::x11

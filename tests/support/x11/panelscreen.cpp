/*
 * Opens one X connection, to the display given or to an Xvfb it starts, and does all its work
 * through it. Waiting is done by polling the server up to a deadline, since a window appearing, a
 * first drawing or a repaint is judged from what the server answers at that moment. Input goes out
 * as synthetic events sent to a window, and its effect is seen only by reading pixels back. The
 * constructor decides whether the object is usable, and the destructor closes the connection
 * before it stops the server.
 */
#include "panelscreen.h"

#include "programs.h"
#include "waituntil.h"

#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qtr5test {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Each poll is a round trip to the X server, so it sleeps 20 ms between tries instead of spinning.
// The condition runs at least once.
bool Within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    return testwait::WaitUntil(condition, limit, std::chrono::milliseconds(20));
}

// Depth first below the window: window managers put a frame around a
// top-level window.
Window FindByName(Display* display, Window below, const std::string& title, int depth) {
    // A depth of 3 looks at four levels: the children of the given window, then three more below
    // them. A window that goes away during the walk makes XQueryTree fail, which counts as not
    // found in that branch.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, below, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned index = 0; index < count && !found; ++index) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[index], &name) && name) {
            // An unmapped window with the right title is passed over, and the search goes on among
            // its children and siblings.
            if (title == name && XGetWindowAttributes(display, children[index], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[index];
            XFree(name);
        }
        if (!found && depth > 0) found = FindByName(display, children[index], title, depth - 1);
    }
    if (children) XFree(children);
    return found;
}

// Windows come and go while they are looked at (a message box closing): a
// request about one that has gone fails, and the search goes on.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Defined here so that the header needs no Xlib. The display stays null when no open succeeded,
// hence the check before closing.
struct PanelScreen::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

PanelScreen::PanelScreen(Server server) : connection_(std::make_unique<Connection>()) {
    // Xlib's default handler ends the process on a protocol error, such as a request about a
    // window just closed. The handler holds for the whole process, not only for this object.
    XSetErrorHandler(IgnoreErrors);
    const char* given = server == Server::Own ? nullptr : getenv("DISPLAY");
    // An empty DISPLAY counts as none, and one that cannot be opened falls through to an Xvfb.
    if (given && *given && (connection_->display = XOpenDisplay(given)) != nullptr) {
        name_ = given;
        ready_ = true;
        return;
    }
    if (access(kXvfb, X_OK) != 0) {
        problem_ = "no display, and Xvfb is not installed (./qtr5 installs the xvfb package)";
        return;
    }
    // Gives a number from 300 to 899, so that test processes running side by side get different
    // displays as long as their ids differ by less than 600. Process 12345 gets :645.
    name_ = ":" + std::to_string(300 + getpid() % 600);
    server_ = StartProgram({kXvfb, name_, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    if (server_ <= 0) {
        problem_ = "Xvfb did not start";
        return;
    }
    // The program has started before it listens, so the open is tried again until it succeeds. A
    // failed try leaves the display null.
    ready_ = Within(std::chrono::seconds(20),
                    [&] { return (connection_->display = XOpenDisplay(name_.c_str())) != nullptr; });
    if (!ready_) problem_ = "Xvfb did not answer on " + name_;
}

PanelScreen::~PanelScreen() {
    // The order matters: Xlib ends the process when it finds its server gone, so the connection
    // has to close while the server still runs.
    connection_.reset();
    if (server_ > 0) {
        kill(server_, SIGTERM);
        WaitForProgram(server_);
    }
}

unsigned long PanelScreen::WaitForWindow(const std::string& title) {
    Window found = 0;
    if (!ready_) return 0;
    Display* display = connection_->display;
    // Each poll overwrites the result, so it is 0 after a timeout.
    Within(std::chrono::seconds(20),
           [&] { return (found = FindByName(display, DefaultRootWindow(display), title, 3)) != 0; });
    return found;
}

bool PanelScreen::Shows(const std::string& title) {
    Display* display = connection_->display;
    // The display is null when not ready; the test of ready_ comes first so that it is not used
    // then.
    return ready_ && FindByName(display, DefaultRootWindow(display), title, 3) != 0;
}

bool PanelScreen::SavePng(unsigned long window, const std::string& path, int* width, int* height) {
    Display* display = connection_->display;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    *width = attributes.width;
    *height = attributes.height;
    std::vector<unsigned char> rgb;
    // Drawn once it holds more than one colour.
    const bool drawn = Within(std::chrono::seconds(20), [&] {
        // The size was read once above. The server refuses an area outside the window or a window
        // not viewable; that gives null here and another try.
        XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) return false;
        // Only the last picture is kept, as three bytes per pixel from the top row down.
        rgb.clear();
        unsigned long first = XGetPixel(image, 0, 0);
        bool varied = false;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                varied = varied || pixel != first;
                rgb.push_back(static_cast<unsigned char>(pixel >> 16));
                rgb.push_back(static_cast<unsigned char>(pixel >> 8));
                rgb.push_back(static_cast<unsigned char>(pixel));
            }
        XDestroyImage(image);
        return varied;
    });
    if (!drawn) return false;
    png_image png = {};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(attributes.width);
    png.height = static_cast<png_uint_32>(attributes.height);
    png.format = PNG_FORMAT_RGB;
    // A row stride of 0 means rows packed without padding, which is how rgb was filled: 800 pixels
    // make 2400 bytes.
    return png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

void PanelScreen::Click(unsigned long window, int x, int y) {
    PressAndRelease(window, ButtonPress, ButtonRelease, [&](XEvent& event) {
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = Button1;
        // X reports the buttons held just before the event, so the press carries none and the
        // release carries button 1.
        event.xbutton.state = event.type == ButtonRelease ? Button1Mask : 0;
    });
}

bool PanelScreen::Size(unsigned long window, int* width, int* height) {
    XWindowAttributes attributes;
    if (!ready_ || !XGetWindowAttributes(connection_->display, window, &attributes)) return false;
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

std::vector<unsigned long> PanelScreen::Pixels(unsigned long window, int left, int top, int right, int bottom) {
    std::vector<unsigned long> pixels;
    // Right and bottom are exclusive: left 10 and right 30 read 20 columns.
    XImage* image = ready_ ? XGetImage(connection_->display, window, left, top, static_cast<unsigned>(right - left),
                                       static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap)
                           : nullptr;
    if (!image) return pixels;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

bool PanelScreen::ClickAndSee(unsigned long window, int x, int y, int left, int top, int right, int bottom) {
    // Taken before the click, or a fast repaint would already be in it and no change would be
    // seen. A window that the click closes reads as empty, which also counts as a change.
    const std::vector<unsigned long> before = Pixels(window, left, top, right, bottom);
    Click(window, x, y);
    return Within(std::chrono::seconds(20), [&] { return Pixels(window, left, top, right, bottom) != before; });
}

void PanelScreen::Key(unsigned long window, const char* name) {
    // The name is a keysym name and case matters. The server's key map turns it into the keycode
    // that the event carries.
    const KeyCode code = XKeysymToKeycode(connection_->display, XStringToKeysym(name));
    PressAndRelease(window, KeyPress, KeyRelease, [&](XEvent& event) { event.xkey.keycode = code; });
}

// Sent as the server delivers a user's input to a client that selected it;
// the button and key events share the fields set here.
void PanelScreen::PressAndRelease(unsigned long window, int press, int release,
                                  const std::function<void(XEvent&)>& fill) {
    Display* display = connection_->display;
    for (int type : {press, release}) {
        XEvent event = {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow(display);
        event.xbutton.same_screen = True;
        fill(event);
        const long mask = type == ButtonPress     ? ButtonPressMask
                          : type == ButtonRelease ? ButtonReleaseMask
                          : type == KeyPress      ? KeyPressMask
                                                  : KeyReleaseMask;
        // With True, an event that no client selected on this window goes on to its ancestors. The
        // mask must fit the event type, as it picks the clients that receive it.
        XSendEvent(display, window, True, mask, &event);
    }
    // XSendEvent only queues the request; without the flush it could stay in Xlib's buffer while
    // the caller waits for its effect.
    XFlush(display);
}

}  // namespace qtr5test

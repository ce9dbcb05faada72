// vrqtr5audiocp under Xvfb: its window has the dialog's client size and
// title, the selected unit's row is highlighted, the texts and the logo are drawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hosttest.h"
#include "unitsmachine.h"

// After gtest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& each : extra) env.push_back(const_cast<char*>(each.c_str()));
    for (char** each = environ; *each; ++each) env.push_back(*each);
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
    return pid;
}

struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Windows come and go while the tree is walked (the program's own, as it
// starts): a request about one that has gone fails, and the search goes on.
// Xlib's default handler would end the test process from inside the call.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Window FindByName(Display* display, const char* name) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned index = 0; index < count && !found; ++index) {
        char* title = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[index], &title) && title) {
            if (std::string(title) == name && XGetWindowAttributes(display, children[index], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[index];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

void Send(Display* display, Window window, int type, long mask, int x, int y, unsigned detail) {
    XEvent event = {};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = detail;  // the key code of a key event
    event.xbutton.same_screen = True;
    XSendEvent(display, window, True, mask, &event);
    XFlush(display);
}

void Click(Display* display, Window window, int x, int y) {
    Send(display, window, ButtonPress, ButtonPressMask, x, y, Button1);
    Send(display, window, ButtonRelease, ButtonReleaseMask, x, y, Button1);
}

void Key(Display* display, Window window, const char* name) {
    const unsigned code = XKeysymToKeycode(display, XStringToKeysym(name));
    Send(display, window, KeyPress, KeyPressMask, 0, 0, code);
    Send(display, window, KeyRelease, KeyReleaseMask, 0, 0, code);
}

unsigned long PixelAt(XImage* image, int x, int y) { return XGetPixel(image, x, y) & 0xFFFFFF; }

int CountOther(XImage* image, int left, int top, int right, int bottom, unsigned long colour) {
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (PixelAt(image, x, y) != colour) ++count;
    return count;
}

void SavePpm(XImage* image, const std::string& path) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = PixelAt(image, x, y);
            unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                    static_cast<unsigned char>(pixel)};
            fwrite(rgb, 1, 3, file);
        }
    fclose(file);
}

TEST(ControlPanelScreenshot, TheProgramsWindowShowsTheUnitsTheirSettingsAndTheLogo) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (./qtr5 installs the xvfb package)";
    qtr5test::UnitsMachine machine;
    machine.Plug("SN-A");
    machine.Plug("SN-B");
    const std::string display = ":" + std::to_string(600 + getpid() % 300);
    Reaper server{Spawn({"/usr/bin/Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {})};
    ASSERT_GT(server.pid, 0);
    Display* x = nullptr;
    XSetErrorHandler(IgnoreErrors);
    ASSERT_TRUE(qtr5test::Eventually([&] { return (x = XOpenDisplay(display.c_str())) != nullptr; }));
    Reaper program{Spawn({QTR5_CONTROL_PANEL_PROGRAM}, {"DISPLAY=" + display, "QTR5_HEADLESS=0"})};
    ASSERT_GT(program.pid, 0);
    Window window = 0;
    ASSERT_TRUE(qtr5test::Eventually([&] { return (window = FindByName(x, "VORA QTR-5 Control Panel")) != 0; }));
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(x, window, &attributes));
    EXPECT_EQ(attributes.width, 501);  // 334 x 143 dialog units
    EXPECT_EQ(attributes.height, 232);
    XImage* image = nullptr;
    ASSERT_TRUE(qtr5test::Eventually([&] {
        if (image) XDestroyImage(image);
        image = XGetImage(x, window, 0, 0, 501, 232, AllPlanes, ZPixmap);
        return image && PixelAt(image, 150, 14) == 0x0078D7u;
    }));
    SavePpm(image, std::string(QTR5_SCREENSHOT_DIR) + "/controlpanel.ppm");
    // The selected first row in the highlight colour, with text on it; the second row's text.
    EXPECT_EQ(PixelAt(image, 150, 14), 0x0078D7u);
    EXPECT_GT(CountOther(image, 12, 11, 100, 24, 0x0078D7), 10);
    EXPECT_GT(CountOther(image, 12, 25, 100, 38, 0xFFFFFF), 10);
    // The logo, centred on placeholder 1008 ((10, 156) to (180, 221)) and flush with its top.
    const int logoLeft = 10 + (180 - 64 - 10) / 2, logoTop = 156;
    EXPECT_TRUE(qtr5test::Eventually([&] {
        XImage* shot = XGetImage(x, window, 0, 0, 501, 232, AllPlanes, ZPixmap);
        bool drawn = shot && CountOther(shot, logoLeft, logoTop, logoLeft + 64, logoTop + 64, 0xF0F0F0) > 1000 &&
                     CountOther(shot, logoLeft - 12, logoTop, logoLeft - 2, logoTop + 64, 0xF0F0F0) == 0;
        if (drawn) SavePpm(shot, std::string(QTR5_SCREENSHOT_DIR) + "/controlpanel.ppm");
        if (shot) XDestroyImage(shot);
        return drawn;
    }));
    // The group caption (the unit's name), the buffer-size text and the information text.
    EXPECT_GT(CountOther(image, 205, 8, 260, 20, 0xF0F0F0), 10);
    EXPECT_GT(CountOther(image, 310, 28, 390, 42, 0xF0F0F0), 10);
    EXPECT_GT(CountOther(image, 280, 158, 480, 186, 0xF0F0F0), 10);
    XDestroyImage(image);

    // A click drops the rate list below its field (207, 52 dialog units:
    // 310, 84), a click on its fourth row chooses 96000 Hz. No service runs:
    // the refusal's box shows, and Enter answers it.
    auto listArea = [&] {
        XImage* shot = XGetImage(x, window, 312, 108, 96, 60, AllPlanes, ZPixmap);
        int count = shot ? CountOther(shot, 0, 0, 96, 60, 0xF0F0F0) : 0;
        if (shot) XDestroyImage(shot);
        return count;
    };
    const int face = listArea();
    Click(x, window, 330, 94);
    // As a user does, the row is clicked once the list shows.
    EXPECT_TRUE(qtr5test::Eventually([&] { return listArea() != face; }));
    Click(x, window, 330, 84 + 21 + 3 * 13 + 7);
    Window box = 0;
    EXPECT_TRUE(qtr5test::Eventually([&] { return (box = FindByName(x, "vrqtr5audiocp")) != 0; }));
    if (box) {
        Key(x, box, "Return");
        EXPECT_TRUE(qtr5test::Eventually([&] { return FindByName(x, "vrqtr5audiocp") == 0; }));
    }
    XCloseDisplay(x);
}

}  // namespace

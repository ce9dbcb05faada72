// The X11 renderer under Xvfb: a dialog program opens a real window of the
// dialog's client size and title, and the screenshot shows the list rows,
// the caption text and the logo where the template puts them.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hosttest.h"

// After gtest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// A process started with extra environment; killed at the end.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd = -1) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e) all.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        (void)keepFd;
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool HaveXvfb() { return access("/usr/bin/Xvfb", X_OK) == 0; }

Window FindByName(Display* display, const char* name) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &title) && title) {
            if (strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

unsigned long PixelAt(XImage* image, int x, int y) { return XGetPixel(image, x, y) & 0xFFFFFF; }

// Pixels of a box that differ from colour.
int CountOther(XImage* image, int left, int top, int right, int bottom, unsigned long colour) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (PixelAt(image, x, y) != colour) ++n;
    return n;
}

void SavePpm(XImage* image, const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", image->width, image->height);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            unsigned long p = PixelAt(image, x, y);
            unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p)};
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

TEST(X11Screenshot, TheDialogProgramShowsItsWindowUnderXvfb) {
    if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed (./qtr5 installs the xvfb package)";
    qtr5test::TestHost host;
    // A display number of this test's own.
    std::string display = ":" + std::to_string(90 + getpid() % 500);
    Process server({"/usr/bin/Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {});
    ASSERT_GT(server.pid(), 0);
    Display* x = nullptr;
    ASSERT_TRUE(qtr5test::Eventually([&] { return (x = XOpenDisplay(display.c_str())) != nullptr; }));
    Process program({QTR5_DIALOG_PROGRAM}, {"DISPLAY=" + display, "QTR5_HEADLESS=0"});
    ASSERT_GT(program.pid(), 0);
    Window window = 0;
    ASSERT_TRUE(qtr5test::Eventually([&] { return (window = FindByName(x, "Test Panel")) != 0; }));
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(x, window, &attributes));
    // The client area of 334 by 143 dialog units in the 8-point font.
    EXPECT_EQ(attributes.width, 501);
    EXPECT_EQ(attributes.height, 232);
    // The logo (its opaque red square) is drawn once the program has painted.
    const int logoX = 11 + (180 - 11 - 64) / 2 + 32, logoY = 156 + 32;
    XImage* image = nullptr;
    ASSERT_TRUE(qtr5test::Eventually([&] {
        if (image) XDestroyImage(image);
        image = XGetImage(x, window, 0, 0, 501, 232, AllPlanes, ZPixmap);
        return image && PixelAt(image, logoX, logoY) == 0xC81E1E;
    }));
    SavePpm(image, std::string(QTR5_SCREENSHOT_DIR) + "/dialog.ppm");
    // The list box (9,10)-(180,146): a white field with the selected first
    // row in the highlight colour and text in both rows.
    EXPECT_EQ(PixelAt(image, 100, 120), 0xFFFFFFu);
    EXPECT_EQ(PixelAt(image, 150, 14), 0x0078D7u);
    EXPECT_GT(CountOther(image, 12, 11, 100, 24, 0x0078D7), 10);  // row 1's text
    EXPECT_GT(CountOther(image, 12, 25, 100, 38, 0xFFFFFF), 10);  // row 2's text
    // The group caption "Setting" and the labels are text on the dialog face.
    EXPECT_GT(CountOther(image, 210, 10, 260, 22, 0xF0F0F0), 10);
    EXPECT_GT(CountOther(image, 243, 29, 300, 41, 0xF0F0F0), 10);  // "Buffer Size:"
    XDestroyImage(image);

    // A click on the second row reaches the list box through the X window:
    // the row turns to the highlight colour.
    for (int type : {ButtonPress, ButtonRelease}) {
        XEvent event = {};
        event.xbutton.type = type;
        event.xbutton.display = x;
        event.xbutton.window = window;
        event.xbutton.x = 50;
        event.xbutton.y = 30;
        event.xbutton.button = Button1;
        event.xbutton.same_screen = True;
        XSendEvent(x, window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
    XFlush(x);
    image = nullptr;
    EXPECT_TRUE(qtr5test::Eventually([&] {
        if (image) XDestroyImage(image);
        image = XGetImage(x, window, 0, 0, 501, 232, AllPlanes, ZPixmap);
        return image && PixelAt(image, 150, 30) == 0x0078D7 && PixelAt(image, 150, 14) == 0xFFFFFF;
    }));
    if (image) XDestroyImage(image);
    XCloseDisplay(x);
}

}  // namespace

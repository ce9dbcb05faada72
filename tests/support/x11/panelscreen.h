// The X display the control panel's demo and tests show the program on: the
// one DISPLAY names, or an Xvfb of its own. It finds the program's windows by title,
// saves a window's picture as PNG, and gives clicks and keys to a window as
// the X server delivers a user's. Kept free of the Windows headers (Xlib's
// names clash with them).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

union _XEvent;  // Xlib's XEvent

namespace qtr5test {

class PanelScreen {
public:
    // Own: an Xvfb of its own even when DISPLAY names one (a test's
    // windows stay off the user's screen).
    enum class Server { GivenOrOwn, Own };
    explicit PanelScreen(Server server = Server::GivenOrOwn);
    ~PanelScreen();
    PanelScreen(const PanelScreen&) = delete;
    PanelScreen& operator=(const PanelScreen&) = delete;

    // Whether a display could be opened; why not otherwise.
    bool Ready() const { return ready_; }
    const std::string& Problem() const { return problem_; }
    // ":N", for the programs started on it; whether it is an Xvfb of our own.
    const std::string& Name() const { return name_; }
    bool Virtual() const { return server_ > 0; }

    // The mapped top-level window of that title, 0 when none came in 20 s.
    unsigned long WaitForWindow(const std::string& title);
    // Whether a mapped top-level window of that title is there now.
    bool Shows(const std::string& title);
    // The window's picture once something is drawn in it; false when it could not be read or written.
    bool SavePng(unsigned long window, const std::string& path, int* width, int* height);
    // A left click at the point of the window (its client coordinates).
    void Click(unsigned long window, int x, int y);
    // A click after which the window's picture changes in the area (as a
    // list that drops below the point); false when nothing changed in 20 s.
    bool ClickAndSee(unsigned long window, int x, int y, int left, int top, int right, int bottom);
    // A key press and release by its X name ("Down", "Return").
    void Key(unsigned long window, const char* name);
    // The window's size; false when it cannot be asked.
    bool Size(unsigned long window, int* width, int* height);
    // The area's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
    std::vector<unsigned long> Pixels(unsigned long window, int left, int top, int right, int bottom);

private:
    void PressAndRelease(unsigned long window, int press, int release, const std::function<void(::_XEvent&)>& fill);
    struct Connection;
    std::unique_ptr<Connection> connection_;
    pid_t server_ = -1;
    bool ready_ = false;
    std::string name_;
    std::string problem_;
};

}  // namespace qtr5test

// vrqtr5audiocp under Xvfb: its window has the dialog's client size and
// title, the selected unit's row is highlighted, the texts and the logo are drawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hosttest.h"
#include "panelscreen.h"
#include "programs.h"
#include "unitsmachine.h"

namespace {

using qtr5test::PanelScreen;

constexpr int kWidth = 501, kHeight = 232;  // 334 x 143 dialog units

struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            qtr5test::WaitForProgram(pid);
        }
    }
};

// The pixels of the whole window, row by row.
class Shot {
public:
    Shot(PanelScreen& screen, unsigned long window) : pixels_(screen.Pixels(window, 0, 0, kWidth, kHeight)) {}
    bool Read() const { return pixels_.size() == static_cast<size_t>(kWidth) * kHeight; }
    unsigned long At(int x, int y) const { return Read() ? pixels_[static_cast<size_t>(y) * kWidth + x] : 0; }
    int CountOther(int left, int top, int right, int bottom, unsigned long colour) const {
        int count = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                if (At(x, y) != colour) ++count;
        return count;
    }

private:
    std::vector<unsigned long> pixels_;
};

TEST(ControlPanelScreenshot, TheProgramsWindowShowsTheUnitsTheirSettingsAndTheLogo) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (./qtr5 installs the xvfb package)";
    qtr5test::UnitsMachine machine;
    machine.Plug("SN-A");
    machine.Plug("SN-B");
    PanelScreen screen(PanelScreen::Server::Own);
    ASSERT_TRUE(screen.Ready()) << screen.Problem();
    Reaper program{
        qtr5test::StartProgram({QTR5_CONTROL_PANEL_PROGRAM}, {"DISPLAY=" + screen.Name(), "QTR5_HEADLESS=0"})};
    ASSERT_GT(program.pid, 0);
    unsigned long window = 0;
    ASSERT_TRUE(qtr5test::Eventually([&] { return (window = screen.WaitForWindow("VORA QTR-5 Control Panel")) != 0; }));
    int width = 0, height = 0;
    ASSERT_TRUE(screen.Size(window, &width, &height));
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    ASSERT_TRUE(qtr5test::Eventually([&] { return Shot(screen, window).At(150, 14) == 0x0078D7u; }));
    const Shot shot(screen, window);
    // The selected first row in the highlight colour, with text on it; the second row's text.
    EXPECT_EQ(shot.At(150, 14), 0x0078D7u);
    EXPECT_GT(shot.CountOther(12, 11, 100, 24, 0x0078D7), 10);
    EXPECT_GT(shot.CountOther(12, 25, 100, 38, 0xFFFFFF), 10);
    // The logo, centred on placeholder 1008 ((10, 156) to (180, 221)) and flush with its top.
    const int logoLeft = 10 + (180 - 64 - 10) / 2, logoTop = 156;
    EXPECT_TRUE(qtr5test::Eventually([&] {
        const Shot drawn(screen, window);
        return drawn.CountOther(logoLeft, logoTop, logoLeft + 64, logoTop + 64, 0xF0F0F0) > 1000 &&
               drawn.CountOther(logoLeft - 12, logoTop, logoLeft - 2, logoTop + 64, 0xF0F0F0) == 0;
    }));
    EXPECT_TRUE(screen.SavePng(window, std::string(QTR5_SCREENSHOT_DIR) + "/controlpanel.png", &width, &height));
    // The group caption (the unit's name), the buffer-size text and the information text.
    EXPECT_GT(shot.CountOther(205, 8, 260, 20, 0xF0F0F0), 10);
    EXPECT_GT(shot.CountOther(310, 28, 390, 42, 0xF0F0F0), 10);
    EXPECT_GT(shot.CountOther(280, 158, 480, 186, 0xF0F0F0), 10);

    // A click drops the rate list below its field (207, 52 dialog units:
    // 310, 84), a click on its fourth row chooses 96000 Hz. No service runs:
    // the refusal's box shows, and Enter answers it.
    auto listArea = [&] {
        int count = 0;
        for (unsigned long pixel : screen.Pixels(window, 312, 108, 408, 168)) count += pixel != 0xF0F0F0;
        return count;
    };
    const int face = listArea();
    screen.Click(window, 330, 94);
    // As a user does, the row is clicked once the list shows.
    EXPECT_TRUE(qtr5test::Eventually([&] { return listArea() != face; }));
    screen.Click(window, 330, 84 + 21 + 3 * 13 + 7);
    unsigned long box = 0;
    EXPECT_TRUE(qtr5test::Eventually([&] { return (box = screen.WaitForWindow("vrqtr5audiocp")) != 0; }));
    if (box) {
        screen.Key(box, "Return");
        EXPECT_TRUE(qtr5test::Eventually([&] { return !screen.Shows("vrqtr5audiocp"); }));
    }
}

}  // namespace

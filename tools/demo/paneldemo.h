// Demo step: the control panel over two units while the test ASIO host streams.
#pragma once

namespace demo {

bool RunPanelDemo();

}  // namespace demo

// One fuzz input through the Audio Class model: a unit whose configuration
// descriptor is the input is plugged on the bus, and the model is built,
// configured and exercised on each of its functions.
//
// Input layout: byte 0 holds flags, the rest is the configuration descriptor.
//   bits 1..0  bus speed: 0 full, 1 high, 2 and 3 super
//   bit 2      the unit's vendor ID is not the vendor-class vendor's
//   bit 3      wTotalLength stays as given (else it is set to the set's size)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzinput {

constexpr uint8_t kFullSpeed = 0;
constexpr uint8_t kHighSpeed = 1;
constexpr uint8_t kSuperSpeed = 2;
constexpr uint8_t kOtherVendor = 0x04;
constexpr uint8_t kKeepTotalLength = 0x08;

struct Outcome {
    size_t functions = 0;       // function PDOs the bus made
    size_t started = 0;         // functions whose model was built and configured
    bool audioStarted = false;  // the first function started
};

// Boots the machine once; later calls do nothing.
void Setup();
void Teardown();
// Stops the process when the model leaves pool behind.
Outcome Run(const uint8_t* data, size_t size);

std::vector<uint8_t> Encode(uint8_t flags, const std::vector<uint8_t>& configuration);

}  // namespace fuzzinput

// libFuzzer entry: arbitrary configuration descriptors through the Audio
// Class model's build, configuration and requests.
#include "descriptorinput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzinput::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzinput::Run(data, size);
    return 0;
}

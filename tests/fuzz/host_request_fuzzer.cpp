// libFuzzer entry: arbitrary requests of every code through a live host.
#include "hostrequestinput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostfuzz::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostfuzz::Run(data, size);
    return 0;
}

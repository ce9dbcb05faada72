// libFuzzer entry: arbitrary requests of every code through a live host.
#include "hostrequestinput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostfuzz::Setup();
    // The host stops before the leak check at exit, so its threads' memory is theirs.
    atexit(hostfuzz::Teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostfuzz::Run(data, size);
    return 0;
}

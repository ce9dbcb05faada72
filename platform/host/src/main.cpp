// qtr5host: the simulated machine for user-mode programs, with no drivers of
// its own (later programs link their drivers and units and call HostMain).
#include <qtr5host/host.h>

int main(int argc, char** argv) { return qtr5host::HostMain(argc, argv, {}); }

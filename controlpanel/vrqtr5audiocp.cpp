// The one application object of vrqtr5audiocp.
#include "asiocontrolpanelapp.h"

CAsioControlPanelApp theApp;

// Resource IDs of vrqtr5service.
#pragma once

#define IDS_SERVICENAME 100
#define IDR_VRQTR5SERVICE 101

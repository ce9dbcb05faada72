// IDs of the dialog test's resources.
#define IDD_TEST 102
#define IDI_TEST 128
#define IDB_LOGO 129
// Shared by controls that code never looks up, so it does not identify a single one.
#define IDC_STATIC -1
#define IDC_LIST 1000
#define IDC_SLIDER 1001
#define IDC_GROUP 1002
#define IDC_SIZE_LABEL 1004
#define IDC_SIZE 1005
#define IDC_RATE 1006
#define IDC_LOGO 1008
#define IDC_INFO 1009
#define IDC_RATE_LABEL 1010
#define IDC_HIDDEN 1014

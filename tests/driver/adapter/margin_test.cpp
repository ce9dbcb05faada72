// The driver's load reads the output-margin tables of its service key; a
// table without a value keeps its built-in rows.
#include "drivermachine.h"

#include "engine/margintables.h"

#include <cstring>

namespace {

using namespace adaptertest;

TEST(MarginLoadTest, TheDriversLoadReadsTheServiceParameters) {
    const MarginFormulaTable builtInHs = g_MarginFormulaHS;
    MarginFormulaTable ss = {};
    ss.Bands[1][0] = {256, 1, 2, 10};  // up to 256 samples: n / 2 + 10
    ss.Bands[1][1] = {0, 5, 1, 0};     // a zero threshold ends the band
    ss.Bands[1][2] = {4096, 1, 1, 0};  // never reached

    DriverMachine machine;
    simkm::registry::KeyRef key;
    ASSERT_EQ(simkm::registry::CreateKey(
                  nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vrqtr5audio\\Parameters", false,
                  &key, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(simkm::registry::SetValue(key, MARGIN_FORMULA_SS_VALUE, REG_BINARY, &ss, sizeof ss), STATUS_SUCCESS);
    machine.Plug();  // loads the driver
    ASSERT_TRUE(simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService));

    EXPECT_EQ(std::memcmp(&g_MarginFormulaSS, &ss, sizeof ss), 0);
    EXPECT_EQ(std::memcmp(&g_MarginFormulaHS, &builtInHs, sizeof builtInHs), 0);
    EXPECT_EQ(ComputeMargin(3, 96000, 128), 74u);
    EXPECT_EQ(ComputeMargin(3, 96000, 512), 0u);  // past the band's end
    EXPECT_EQ(ComputeMargin(3, 44100, 128), 0u);  // an empty band
    EXPECT_EQ(ComputeMargin(2, 96000, 128), ComputeMarginFromTable(&builtInHs, 96000, 128));
    EXPECT_EQ(ComputeMargin(0, 96000, 128), 0u);  // full speed has no margin
}

}  // namespace

/*
 * Checks the engine's static helpers for version text, device type text and progress percentage
 * against fixed expected values.
 */
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineTexts, VersionDisplayAndDeviceType)
{
    struct Case {
        int32_t firmware;
        int32_t hardware;
        const char* text;
    };
    using enginetest::version;
    // A minor part with bit 0x80 set is expected to show as an L prefix before the low part, and a
    // hardware value of -1 or 0 is expected to show as NA.
    for (const Case& c : {Case{version(2, 0x83), version(1, 5), "L 2.3 / 1.5"},
                          Case{version(2, 3), version(1, 5), "2.3 / 1.5"}, Case{version(2, 5), -1, "2.5 / NA"},
                          Case{version(2, 5), 0, "2.5 / NA"}, Case{version(300, 1000), -1, "300.1000 / NA"}})
        EXPECT_EQ(KWOCFwUpgraderRS485::versionDisplayText(c.firmware, c.hardware), c.text);
    EXPECT_EQ(KWOCFwUpgraderRS485::deviceTypeText(version(1, 2)), "1.2");
    EXPECT_EQ(KWOCFwUpgraderRS485::deviceTypeText(version(18, 4)), "18.4");
}

TEST(EngineTexts, ProgressValues)
{
    // The expected values match blocks × 64 × 100 / image bytes, truncated: 1 × 6400 / 192 = 33,
    // and in the last case 0x100000 × 6400 needs more than 32 bits before the division.
    EXPECT_EQ(KWOCFwUpgraderRS485::progressValue(1, 192), 33);
    EXPECT_EQ(KWOCFwUpgraderRS485::progressValue(2, 192), 66);
    EXPECT_EQ(KWOCFwUpgraderRS485::progressValue(1, 128), 50);
    // Large images: computed without overflow.
    EXPECT_EQ(KWOCFwUpgraderRS485::progressValue(0x100000, 0x40000000), 6);
}

} // namespace

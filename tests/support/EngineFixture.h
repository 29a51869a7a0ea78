#pragma once
// One engine with a MainLoop as its UI thread and a recording owner, made
// afresh for every test. Programs that use it stand the recorder in for the
// reporting service (support/LogRecorder.cpp), so report texts can be checked.
#include "platform/MainLoop.h"
#include "support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace enginetest {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Decodes a payload as the answer of a request that read `registers`.
    bool analyse(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& registers);

    platform::MainLoop loop;
    RecordingOwner owner;
    bool ok = false;
    std::unique_ptr<KWOCFwUpgraderRS485> engine;
};

} // namespace enginetest

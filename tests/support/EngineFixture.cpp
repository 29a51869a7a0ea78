/*
 * Builds a fresh engine for each test, with the fixture's loop installed as the UI thread and the
 * log record cleared, and feeds raw answer payloads straight to the engine's decoder.
 */
#include "support/EngineFixture.h"

#include "support/LogRecorder.h"

namespace enginetest {

void EngineFixture::SetUp()
{
    logrec::clear();
    platform::UiBridge::install(&loop);
    engine = std::make_unique<KWOCFwUpgraderRS485>(&ok, &owner);
    ASSERT_TRUE(ok);
}

void EngineFixture::TearDown()
{
    engine.reset();
    platform::UiBridge::install(nullptr);
}

bool EngineFixture::analyse(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& registers)
{
    engine->m_nAnswerRegisterCount = 0;
    // Fills the answer registers from index 0, in the order a request that read them would have
    // used.
    for (uint8_t reg : registers)
        engine->m_AnswerRegisters[size_t(engine->m_nAnswerRegisterCount++)] = reg;
    return engine->analyseData(payload.data(), int(payload.size()));
}

} // namespace enginetest

// Requests that change the firmware: upgrade-mode entry, block upload,
// read-back verification and flashing, and the upload loop that each block's
// status or read-back answer drives.
#include "engine/Fwupgraderrs485.h"

#include "diagnostics/Globalfunctions.h"

namespace {

// Every log line ends with this tab-separated class prefix plus the function name, so "sendData
// failed" + PLACE + "putDeviceInLittleMode" reads as the message followed by where it came from.
const std::string PLACE = "\tKWOCFwUpgraderRS485::";
const std::string ANALYSE_DATA = PLACE + "analyseData";
constexpr const char* LOAD_CLOSED = "Load bin file error. communication closed !";

// Records of the requests (function byte, register, data).
void appendWord(std::vector<uint8_t>& payload, uint32_t word)
{
    // The function byte is the request kind plus the count of data bytes that follow. Here that
    // count is six: the four bytes of the word, least significant first, then the two marker
    // bytes. For example, word 0x00012345 goes out as 45 23 01 00.
    payload.push_back(uint8_t(FUNC_WRITE + 6));
    payload.push_back(REG_FLASH_POINTER);
    for (int i = 0; i < 4; ++i)
        payload.push_back(uint8_t(word >> (8 * i)));
    payload.push_back(FLASH_MARKER[0]);
    payload.push_back(FLASH_MARKER[1]);
}

// An execute record carries no data bytes. Each request places it right after the pointer word, so
// the device acts on the word just written.
void appendExecute(std::vector<uint8_t>& payload)
{
    payload.push_back(FUNC_WRITE);
    payload.push_back(REG_FLASH_EXECUTE);
}

// Asks for FLASH_STATUS_SIZE bytes from the flash pointer register; analyseFlashStatus interprets
// the first of them.
void appendStatusRead(std::vector<uint8_t>& payload)
{
    payload.push_back(uint8_t(FUNC_READ + FLASH_STATUS_SIZE));
    payload.push_back(REG_FLASH_POINTER);
}

// A record in an answer is two header bytes plus its data. A block read returns four slice
// records, and both sizes go through expectedAnswerLength to get the full answer length.
constexpr int STATUS_RECORD_BYTES = 2 + FLASH_STATUS_SIZE;
constexpr int BLOCK_RECORD_BYTES = 4 * (2 + DATA_SLICE_SIZE);

} // namespace

// Swapping with an empty KWOImage frees the storage as well as the contents. m_nBigImageSize is
// reset only when the current buffer is the big image, and once the pointer is null a second call
// changes no buffer.
void KWOCFwUpgraderRS485::releaseCurrentImage()
{
    // The current image is one of the owned buffers: releasing it empties
    // that buffer, once.
    if (m_pFatBuffer) {
        KWOImage().swap(*m_pFatBuffer);
        if (m_pFatBuffer == &m_pBigImage)
            m_nBigImageSize = 0;
    }
    m_pFatBuffer = nullptr;
    m_nFatBufferSize = 0;
}

// Does nothing and returns false while connected. When the line is down it records LineLost, frees
// the image, shows and logs the text, and returns true; every caller then returns false at once.
bool KWOCFwUpgraderRS485::lineClosed(const char* text, const char* function, bool direct)
{
    if (m_bConnected)
        return false;
    noteFailure(KWOERunFailure::LineLost);
    releaseCurrentImage();
    message(text, direct);
    reportError(text + PLACE + function);
    return true;
}

// Sends a single request, the CMD_ENTER_LITTLE_MODE word followed by execute, and registers no
// answer registers and a length of 0.
bool KWOCFwUpgraderRS485::putDeviceInLittleMode(bool direct)
{
    if (lineClosed("Put Device in firmware upgrade mode error. communication closed !", "putDeviceInLittleMode",
                   direct))
        return false;
    std::vector<uint8_t> payload;
    appendWord(payload, CMD_ENTER_LITTLE_MODE);
    appendExecute(payload);
    if (!sendRequest(payload, {}, 0)) {
        reportError("sendData failed" + PLACE + "putDeviceInLittleMode");
        return false;
    }
    // The device restarts: the next answer may be missing or cut.
    m_bIgnoreShortAnswer = true;
    return true;
}

// Block m_nBlockIndex starts at index × BLOCK_SIZE. The buffer must hold that whole block; a
// missing buffer or a block that runs past the end returns false without sending anything.
bool KWOCFwUpgraderRS485::sendWriteBlock()
{
    const size_t start = size_t(m_nBlockIndex) * BLOCK_SIZE;
    if (!m_pFatBuffer || start + BLOCK_SIZE > m_pFatBuffer->size())
        return false;
    std::vector<uint8_t> payload;
    // The pointer word is the block's byte offset plus CMD_WRITE_BLOCK; block 3 gives 3 ×
    // BLOCK_SIZE + CMD_WRITE_BLOCK.
    appendWord(payload, uint32_t(start) + CMD_WRITE_BLOCK);
    // Four slice records, REG_DATA_0 through REG_DATA_0 + 3, carry the first 4 × DATA_SLICE_SIZE
    // bytes of the block in order.
    for (int slice = 0; slice < 4; ++slice) {
        payload.push_back(uint8_t(FUNC_WRITE + DATA_SLICE_SIZE));
        payload.push_back(uint8_t(REG_DATA_0 + slice));
        const auto from = m_pFatBuffer->begin() + long(start) + slice * DATA_SLICE_SIZE;
        payload.insert(payload.end(), from, from + DATA_SLICE_SIZE);
    }
    appendExecute(payload);
    // The trailing status read makes the answer to this request the flash status, and
    // analyseFlashStatus then drives the next step.
    appendStatusRead(payload);
    return sendRequest(payload, {REG_FLASH_POINTER}, expectedAnswerLength(STATUS_RECORD_BYTES));
}

// Used only while the device answers busy. It re-reads the status without sending the block again.
bool KWOCFwUpgraderRS485::sendStatusPoll()
{
    std::vector<uint8_t> payload;
    appendStatusRead(payload);
    return sendRequest(payload, {REG_FLASH_POINTER}, expectedAnswerLength(STATUS_RECORD_BYTES));
}

// Asks the device to load the block at index × BLOCK_SIZE, then reads it back as four slice
// records. The answer must carry all four data registers, and blockVerified advances to the next
// block.
bool KWOCFwUpgraderRS485::sendReadBlock()
{
    std::vector<uint8_t> payload;
    appendWord(payload, uint32_t(m_nBlockIndex) * BLOCK_SIZE + CMD_READ_BLOCK);
    appendExecute(payload);
    for (int slice = 0; slice < 4; ++slice) {
        payload.push_back(uint8_t(FUNC_READ + DATA_SLICE_SIZE));
        payload.push_back(uint8_t(REG_DATA_0 + slice));
    }
    return sendRequest(payload, {REG_DATA_0, REG_DATA_0 + 1, REG_DATA_0 + 2, REG_DATA_3},
                       expectedAnswerLength(BLOCK_RECORD_BYTES));
}

// Upload state and busy polling are reset before the line check, so a failed start leaves no stale
// flags. Only block 0 is sent here; each status answer then moves the upload on through
// analyseFlashStatus.
bool KWOCFwUpgraderRS485::startSendBinFile(bool direct)
{
    m_bUploadComplete = false;
    m_nBlockIndex = 0;
    stopBusyPolling();
    if (lineClosed(LOAD_CLOSED, "startSendBinFile", direct))
        return false;
    if (!sendWriteBlock()) {
        reportError("sendData failed" + PLACE + "startSendBinFile");
        return false;
    }
    return true;
}

// Read-back restarts at block 0 with progress at 0, and blockVerified requests each block after
// it.
bool KWOCFwUpgraderRS485::startVerifyBinFile(bool direct)
{
    m_nBlockIndex = 0;
    progress(0, direct);
    if (lineClosed(LOAD_CLOSED, "startLoadBinFile", direct))
        return false;
    if (!sendReadBlock()) {
        reportError("sendData failed" + ANALYSE_DATA);
        return false;
    }
    return true;
}

// For a sections file the word is the little image size plus one block plus the command; which ==
// 1 selects CMD_FLASH_FIRST_OF_TWO. Otherwise the file size plus 2 is rounded down to whole
// blocks, and one block and CMD_FLASH are added. A file of 10 × BLOCK_SIZE − 2 bytes gives 11 ×
// BLOCK_SIZE + CMD_FLASH, while 10 × BLOCK_SIZE − 3 bytes gives 10 × BLOCK_SIZE + CMD_FLASH.
uint32_t KWOCFwUpgraderRS485::flashCommandWord(int32_t format, uint64_t fileSize, int32_t littleImageSize, int which)
{
    if (format == FORMAT_SECTIONS)
        return uint32_t(littleImageSize) + BLOCK_SIZE + (which == 1 ? CMD_FLASH_FIRST_OF_TWO : CMD_FLASH);
    // The length of a one-image file is the legacy image's, whatever its format.
    return uint32_t(((fileSize + 2) / BLOCK_SIZE) * BLOCK_SIZE + BLOCK_SIZE + CMD_FLASH);
}

// With no file loaded the size counts as 0.
uint32_t KWOCFwUpgraderRS485::flashCommandWord(int which) const
{
    return flashCommandWord(m_File.m_nFileFormat, m_pBinFile ? m_pBinFile->bytes.size() : 0, m_nLittleImageSize, which);
}

// Uses the same shape as the little-mode entry: the command word, then execute, with no answer
// expected. The device then restarts, so a short answer is tolerated.
bool KWOCFwUpgraderRS485::startDeviceFlashing(bool direct, int which)
{
    if (lineClosed("Start device flashing error. communication closed !", "startDeviceFlashing", direct))
        return false;
    std::vector<uint8_t> payload;
    appendWord(payload, flashCommandWord(which));
    appendExecute(payload);
    if (!sendRequest(payload, {}, 0)) {
        reportError("sendData failed" + PLACE + "startDeviceFlashing");
        return false;
    }
    m_bIgnoreShortAnswer = true;
    return true;
}

// Points the upload at the big image. If that image is empty, releasing it also clears the pointer
// and m_nBigImageSize before failing. Otherwise the upload restarts from block 0.
bool KWOCFwUpgraderRS485::startSecondImage(bool direct)
{
    m_pFatBuffer = &m_pBigImage;
    m_nFatBufferSize = m_nBigImageSize;
    if (m_pBigImage.empty()) {
        releaseCurrentImage();
        reportError("Big code image empty" + PLACE + "startSecondImage");
        return false;
    }
    return startSendBinFile(direct);
}

// The signed difference can go negative without wrapping. For an image of 2.5 blocks, index 1
// leaves 1.5 blocks and index 2 leaves 0.5, so both are read, while index 3 leaves −0.5 and ends
// the check. The end sets progress to 100 and frees the image.
bool KWOCFwUpgraderRS485::blockVerified()
{
    ++m_nBlockIndex;
    if (int64_t(m_nFatBufferSize) - int64_t(m_nBlockIndex) * BLOCK_SIZE > 0) {
        progress(progressValue(m_nBlockIndex, m_nFatBufferSize), false);
        if (!sendReadBlock()) {
            reportError("sendData failed" + ANALYSE_DATA);
            return false;
        }
        return true;
    }
    progress(100, false);
    releaseCurrentImage();
    return true;
}

// The return value is 1 when a new request is out and awaits its answer, 0 when the last block was
// accepted, and −1 when a failure has already been reported.
int KWOCFwUpgraderRS485::analyseFlashStatus(uint8_t status)
{
    switch (status) {
    case STATUS_DONE:
        stopBusyPolling();
        ++m_nBlockIndex;
        if (int64_t(m_nFatBufferSize) - int64_t(m_nBlockIndex) * BLOCK_SIZE > 0) {
            progress(progressValue(m_nBlockIndex, m_nFatBufferSize), false);
            if (!sendWriteBlock()) {
                reportError("sendData failed" + ANALYSE_DATA);
                return -1;
            }
            return 1;
        }
        m_bUploadComplete = true;
        progress(100, false);
        return 0;
    // The first busy answer starts m_pBusyTimer and clears the expiry flag. Later busy answers
    // keep polling until m_bBusyExpired is set, and the next busy answer after that fails with
    // WriteRefused.
    case STATUS_BUSY:
        // A device stuck busy must not hold the run for ever.
        if (!m_bBusyPolling) {
            m_bBusyPolling = true;
            m_bBusyExpired = false;
            if (m_pBusyTimer)
                m_pBusyTimer->start(uint32_t(WAIT_TIME), true);
        } else if (m_bBusyExpired) {
            stopBusyPolling();
            noteFailure(KWOERunFailure::WriteRefused);
            reportError("flash pointer busy timeout" + ANALYSE_DATA);
            return -1;
        }
        if (!sendStatusPoll()) {
            reportError("sendData failed" + ANALYSE_DATA);
            return -1;
        }
        return 1;
    case STATUS_POINTER_ERROR:
        stopBusyPolling();
        noteFailure(KWOERunFailure::WriteRefused);
        reportError("read flash pointer error" + ANALYSE_DATA);
        return -1;
    default:
        stopBusyPolling();
        noteFailure(KWOERunFailure::WriteRefused);
        reportError("unknown flash pointer write result" + ANALYSE_DATA);
        return -1;
    }
}

// Clearing both flags makes the next busy answer start a fresh wait instead of inheriting an
// expired one.
void KWOCFwUpgraderRS485::stopBusyPolling()
{
    m_bBusyPolling = false;
    m_bBusyExpired = false;
    if (m_pBusyTimer)
        m_pBusyTimer->stop();
}

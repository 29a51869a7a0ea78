// The firmware file: its dialog, its loading and the labels that show it.
#include "window/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "platform/DataDirectory.h"

#include <filesystem>

namespace window {

// ---------------------------------------------------------------------------
// Firmware file

void Mainform::BFUOpenFileBinClick()
{
    // Waits for the operator only: the dialog's own loop serves every call
    // the engine's threads wait for.
    const std::optional<std::string> chosen = m_view.chooseFirmwareFile(
        openDialogFolder(m_lastFolder, platform::executableDirectory(), m_view.homeFolder()));
    if (!chosen)
        return;
    m_binFilePath = *chosen;
    m_lastFolder = std::filesystem::path(m_binFilePath).parent_path().string();
    if (openBinFile(m_binFilePath)) {
        m_view.setEnabled(Control::BFUStart, true);
        return;
    }
    // A rejected file leaves nothing that could be uploaded.
    m_view.setEnabled(Control::BFUStart, false);
    reportError("Bin file not valid.");
    reportError("Bin file not valid.\tTFormMain::BFUOpenFileBinClick");
}

bool Mainform::openBinFile(const std::string& path)
{
    if (!m_upgrader) {
        reportError("Failed to create KWOCFwUpgrader object !\tTFormMain::openBinFile");
        return false;
    }
    KWOSBinFileLabels labels{"---", "0 Bytes", "--.--", "--.--"};
    const bool ok = ::openBinFile(path, m_binFile, m_upgrader->m_File, labels);
    m_view.setText(Control::LFUFileNameVal, labels.fileName);
    m_view.setText(Control::LFUFileLengthVal, labels.fileLength);
    m_view.setText(Control::LFUVersionNewVal, labels.version);
    m_view.setText(Control::LFUVersionNewVal2, labels.version2);
    // The whole path behind a name that may be cut in its middle.
    if (labels.fileName != "---")
        m_view.setToolTip(Control::LFUFileNameVal, path);
    return ok;
}

std::string openDialogFolder(const std::string& lastFolder, const std::string& programFolder,
                             const std::string& homeFolder)
{
    if (!lastFolder.empty())
        return lastFolder;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(programFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string extension = entry->path().extension().string();
        if ((extension == ".bin" || extension == ".bi2") && entry->is_regular_file(error))
            return programFolder;
    }
    return homeFolder;
}

} // namespace window

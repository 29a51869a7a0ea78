// The firmware file: its dialog, its loading and the labels that show it.
#include "ui/Mainform.h"

#include "diagnostics/Globalfunctions.h"
#include "platform/DataDirectory.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <filesystem>

// ---------------------------------------------------------------------------
// Firmware file

void TFormMain::BFUOpenFileBinClick()
{
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("Bin files (*.bin *.bi2)"));
    dialog.setDirectory(QString::fromStdString(
        openDialogFolder(m_lastFolder, platform::executableDirectory(), QDir::homePath().toStdString())));
    // Waits for the operator only: its own event loop serves every call the
    // engine's threads wait for.
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    if (files.size() != 1)
        return;
    m_binFilePath = files.front().toStdString();
    m_lastFolder = std::filesystem::path(m_binFilePath).parent_path().string();
    if (openBinFile(m_binFilePath)) {
        BFUStart->setEnabled(true);
        return;
    }
    // A rejected file leaves nothing that could be uploaded.
    BFUStart->setEnabled(false);
    reportError("Bin file not valid.");
    reportError("Bin file not valid.\tTFormMain::BFUOpenFileBinClick");
}

bool TFormMain::openBinFile(const std::string& path)
{
    if (!m_upgrader) {
        reportError("Failed to create KWOCFwUpgrader object !\tTFormMain::openBinFile");
        return false;
    }
    KWOSBinFileLabels labels{"---", "0 Bytes", "--.--", "--.--"};
    const bool ok = ::openBinFile(path, m_binFile, m_upgrader->m_File, labels);
    setLabel(LFUFileNameVal, labels.fileName);
    setLabel(LFUFileLengthVal, labels.fileLength);
    setLabel(LFUVersionNewVal, labels.version);
    setLabel(LFUVersionNewVal2, labels.version2);
    // The whole path behind a name that may be cut in its middle.
    if (LFUFileNameVal->text() != QStringLiteral("---"))
        LFUFileNameVal->setToolTip(QString::fromStdString(path));
    return ok;
}

std::string TFormMain::openDialogFolder(const std::string& lastFolder, const std::string& programFolder,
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

#pragma once
// What rs485-upgrade --json writes (one object per device run, one line
// each) and what --info shows of a file, as JSON or as "key: value" lines.
#include "cli/CliOptions.h"
#include "engine/BinFile.h"
#include "engine/BusScan.h"
#include "engine/Fwupgraderrs485.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace cli {

// What the device said during a run; empty: not read.
struct DeviceReading {
    std::string type;
    std::string versionBefore;
    std::string hardware;
    std::string versionAfter;
};

// What the record says of the file: its description once the reader took it,
// its hash once the reader read its bytes.
struct FileFacts {
    const KWOSBinFileDescription* description = nullptr; // null: refused
    std::string sha256;                                  // empty: not read
};

struct RunRecord {
    std::string portDevice;          // empty: the port did not resolve
    int target = -1;                 // -1: no device was addressed
    const FileFacts* file = nullptr; // null: no FILE
    DeviceReading device;
    std::string result;     // "finished", "check_done", "failed", "interrupted", "refused"
    std::string reason;     // empty: none
    std::string reasonCode; // empty: none (the run succeeded)
    double seconds = 0;
    std::chrono::system_clock::time_point started;
};

nlohmann::ordered_json runRecord(const Options& options, const RunRecord& run);
// The record of one device a scan found: where it was reached, what it
// said, when it was read.
nlohmann::ordered_json scanRecord(const Options& options, const std::string& portDevice, const KWOSBusDevice& device,
                                  std::chrono::system_clock::time_point read);
// The record of arguments refused before any option could be trusted: only
// what does not depend on them.
nlohmann::ordered_json refusedArgumentsRecord(const std::string& reason, std::chrono::system_clock::time_point when);

// The stable word of a record's reason_code for the engine's cause of a
// failed run; the words the program adds itself.
std::string reasonCodeOf(KWOERunFailure failure);
constexpr const char* REASON_INTERRUPTED = "interrupted";
constexpr const char* REASON_BAD_ARGUMENTS = "bad_arguments";
constexpr const char* REASON_FILE_REFUSED = "file_refused";
constexpr const char* REASON_PORT_UNUSABLE = "port_unusable";
constexpr const char* REASON_LOG_FILE_UNUSABLE = "log_file_unusable";
constexpr const char* REASON_INTERNAL = "internal_error";

// ISO 8601 local time with its offset: 2026-12-13T11:02:03+01:00.
std::string isoLocalTime(std::chrono::system_clock::time_point when);
// SHA-256 of the bytes, in lowercase hexadecimal.
std::string sha256Hex(std::span<const uint8_t> bytes);
// A record or --info as one line, with its line end. Bytes that are not
// UTF-8 (a file or port named in another encoding) become U+FFFD: a name
// must not end a batch half-way.
std::string jsonLine(const nlohmann::ordered_json& value);

// What the file holds and the images an upgrade would upload, built by the
// engine's own builders. Their refusal when they refuse the file (their
// report went to the diagnostics, as at the start of an upgrade).
KWOSFileVerdict fileInfo(const std::string& path, const KWOSBinFile& file, const KWOSBinFileDescription& description,
                         nlohmann::ordered_json& info);
// The same as "key: value" lines; "none" for a limit that is not set, flash
// words in hexadecimal.
std::string infoText(const nlohmann::ordered_json& info);

} // namespace cli

/*
 * Builds the JSON that rs485-upgrade writes, using nlohmann's ordered_json so that keys come out
 * in the order they are inserted. runRecord describes one device run, scanRecord one device that
 * answered a scan, and refusedArgumentsRecord a refusal of the command line. runRecord and
 * refusedArgumentsRecord produce the same keys in the same order. fileInfo checks a file by
 * building its images and then lists what it holds, and infoText renders that list as "key: value"
 * lines. jsonLine serialises any record as one line.
 */
#include "cli/Report.h"

#include "engine/FirmwareImages.h"
#include "engine/Fwupgraderrs485.h"
#include "engine/VersionText.h"

#include "platform/Files.h"
#include "platform/Sha256.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

// An empty string becomes JSON null, so absent values read the same way in every record.
Json textOrNull(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

std::string hex2(int value)
{
    // Four bytes fit the two digits and the terminator; the & 0xFF keeps wider values to two
    // digits, so 0x1A5 gives "A5".
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// A hardware limit of the file: null when it sets none.
Json limit(int32_t word)
{
    // -1 is the file's marker for "no limit".
    return word == -1 ? Json(nullptr) : Json(versionWordText(word));
}

const char* formatName(int32_t format)
{
    // Any format value not listed here is shown as "none".
    switch (format) {
    case FORMAT_LEGACY: return "legacy";
    case FORMAT_32BITS: return "32bits";
    case FORMAT_SECTIONS: return "sections";
    default: return "none";
    }
}

// A sections file shows lt_version and bg_version with version null, and any other format shows
// the reverse. Without a description every field is null except path and sha256.
Json fileRecord(const std::string& path, const FileFacts& facts)
{
    const KWOSBinFileDescription* d = facts.description;
    const bool sections = d && d->m_nFileFormat == FORMAT_SECTIONS;
    // When d is null the word passed in is 0, but it is never read, because the lambda returns
    // null first.
    const auto version = [d](bool shown, int32_t word) {
        return d && shown ? Json(unmarkedVersionText(word)) : Json(nullptr);
    };
    return Json{{"path", path},
                {"format", d ? Json(formatName(d->m_nFileFormat)) : Json(nullptr)},
                {"version", version(!sections, d ? d->m_nFileVersion : 0)},
                {"lt_version", version(sections, d ? d->m_nSectionVersion[SECTION_LT] : 0)},
                {"bg_version", version(sections, d ? d->m_nSectionVersion[SECTION_BG] : 0)},
                {"sha256", textOrNull(facts.sha256)}};
}

// Keys are unique because parseTag refused duplicates, and ordered_json keeps them in the order
// typed.
Json tagsRecord(const std::vector<Tag>& tags)
{
    Json object = Json::object();
    for (const Tag& tag : tags)
        object[tag.key] = tag.value;
    return object;
}

Json routeRecord(const std::vector<Hop>& via)
{
    Json route = Json::array();
    for (const Hop& hop : via)
        route.push_back(Json{{"address", hex2(hop.address)}, {"interface", hop.interfaceNumber}});
    return route;
}

} // namespace

// A target below 0 gives a null address, and a run without file facts gives a null file.
Json runRecord(const Options& options, const RunRecord& run)
{
    return Json{{"port", {{"given", options.port}, {"device", textOrNull(run.portDevice)}}},
                {"baud", options.baudRate},
                {"route", routeRecord(options.via)},
                {"address", run.target < 0 ? Json(nullptr) : Json(hex2(run.target))},
                {"file", run.file ? fileRecord(options.file, *run.file) : Json(nullptr)},
                {"device",
                 {{"type", textOrNull(run.device.type)},
                  {"version_before", textOrNull(run.device.versionBefore)},
                  {"hardware", textOrNull(run.device.hardware)},
                  {"version_after", textOrNull(run.device.versionAfter)}}},
                {"result", run.result},
                {"reason", textOrNull(run.reason)},
                {"reason_code", textOrNull(run.reasonCode)},
                {"seconds", std::round(run.seconds * 100) / 100},
                {"started", isoLocalTime(run.started)},
                {"tool", VERSION_TEXT},
                {"tags", tagsRecord(options.tags)}};
}

Json scanRecord(const Options& options, const std::string& portDevice, const KWOSBusDevice& device,
                std::chrono::system_clock::time_point read)
{
    // "version" leaves out the little-code mark, which is given separately as the boolean
    // little_code from LITTLE_CODE_BIT.
    return Json{
        {"port", {{"given", options.port}, {"device", textOrNull(portDevice)}}},
        {"baud", options.baudRate},
        {"route", routeRecord(options.via)},
        {"address", hex2(device.address)},
        {"device",
         {{"type", versionWordText(device.deviceType)},
          {"version", firmwareVersionText(device.firmwareVersion, device.hardwareVersion, LittleCodeMark::LeftOut)},
          {"hardware", textOrNull(hardwareVersionText(device.hardwareVersion))},
          {"little_code", (device.firmwareVersion & LITTLE_CODE_BIT) != 0}}},
        {"started", isoLocalTime(read)},
        {"tool", VERSION_TEXT},
        {"tags", tagsRecord(options.tags)}};
}

Json refusedArgumentsRecord(const std::string& reason, std::chrono::system_clock::time_point when)
{
    // Every key of runRecord is present, mostly null, so a reader handles a refused line like any
    // other record.
    return Json{{"port", nullptr},
                {"baud", nullptr},
                {"route", nullptr},
                {"address", nullptr},
                {"file", nullptr},
                {"device", nullptr},
                {"result", "refused"},
                {"reason", reason},
                {"reason_code", REASON_BAD_ARGUMENTS},
                {"seconds", 0},
                {"started", isoLocalTime(when)},
                {"tool", VERSION_TEXT},
                {"tags", nullptr}};
}

std::string reasonCodeOf(KWOERunFailure failure)
{
    switch (failure) {
    case KWOERunFailure::NoAnswer: return "no_answer";
    case KWOERunFailure::LineLost: return "line_lost";
    case KWOERunFailure::BadAnswer: return "bad_answer";
    case KWOERunFailure::Checksum: return "checksum";
    case KWOERunFailure::DeviceError: return "device_error";
    case KWOERunFailure::WriteRefused: return "write_refused";
    case KWOERunFailure::ReadbackMismatch: return "readback_mismatch";
    case KWOERunFailure::TypeMismatch: return "type_mismatch";
    case KWOERunFailure::HardwareMismatch: return "hardware_mismatch";
    case KWOERunFailure::VersionTooOld: return "version_too_old";
    case KWOERunFailure::DowngradeRefused: return "downgrade_refused";
    case KWOERunFailure::UpgradeModeFailed: return "upgrade_mode_failed";
    case KWOERunFailure::VersionAfterMismatch: return "version_after_mismatch";
    case KWOERunFailure::FileRefused: return REASON_FILE_REFUSED;
    case KWOERunFailure::PortUnusable: return REASON_PORT_UNUSABLE;
    case KWOERunFailure::None: // a failure without a cause is the program's own fault
    case KWOERunFailure::Internal: break;
    }
    // None and Internal both end here and report REASON_INTERNAL.
    return REASON_INTERNAL;
}

std::string isoLocalTime(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const std::tm local = platform::localTime(seconds);
    char text[40];
    // Not %z: Windows' C library writes the zone's name there.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = platform::utcOffsetSeconds(seconds);
    // The sign is taken once and the magnitude split afterwards: an offset of -16200 s gives 270
    // minutes and "-04:30"; +3600 gives "+01:00".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text, n) + zone;
}

// Two lowercase hex digits per byte, so a SHA-256 digest of 32 bytes gives 64 characters.
std::string sha256Hex(std::span<const uint8_t> bytes)
{
    std::string hex;
    for (const uint8_t byte : platform::sha256(bytes)) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

std::string jsonLine(const Json& value)
{
    // -1 writes the record on one line without indentation; ensure_ascii false keeps UTF-8 as it
    // is, and `replace` turns invalid UTF-8 into U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Builds the images first, so a file that cannot be flashed is refused. On refusal `info` keeps
// only file, format and file_size, and the failed verdict is returned.
KWOSFileVerdict fileInfo(const std::string& path, const KWOSBinFile& file, const KWOSBinFileDescription& d, Json& info)
{
    info = Json{{"file", path}, {"format", formatName(d.m_nFileFormat)}, {"file_size", file.bytes.size()}};
    const uint64_t size = file.bytes.size();
    if (d.m_nFileFormat != FORMAT_SECTIONS) {
        KWOImage image;
        if (KWOSFileVerdict built = buildSingleImage(file, d, image); !built)
            return built;
        info["device_type"] = versionWordText(d.m_nFileDeviceType);
        info["version"] = unmarkedVersionText(d.m_nFileVersion);
        info["min_version"] = unmarkedVersionText(d.m_nFileMinVersion);
        info["max_hardware"] = limit(d.m_nFileMaxHardware);
        info["min_hardware"] = limit(d.m_nFileMinHardware);
        info["image_size"] = image.size();
        info["flash_word"] = KWOCFwUpgraderRS485::flashCommandWord(d.m_nFileFormat, size, 0, 1);
        return KWOSFileVerdict::accept();
    }
    KWOSSectionImages images;
    if (KWOSFileVerdict built = buildSectionImages(file, d, images); !built)
        return built;
    // Both sections add the same keys, each with its own prefix, except the minimum version key,
    // whose name differs.
    for (const auto& [section, prefix] : {std::pair{SECTION_LT, "lt_"}, std::pair{SECTION_BG, "bg_"}}) {
        const std::string p = prefix;
        info[p + "device_type"] = versionWordText(d.m_nSectionDeviceType[section]);
        info[p + "version"] = unmarkedVersionText(d.m_nSectionVersion[section]);
        // The big code's minimum is the little-code version it needs.
        info[section == SECTION_LT ? "lt_min_version" : "bg_needs_lt"] = unmarkedVersionText(
            d.m_nSectionMinVersion[section]);
        info[p + "max_hardware"] = limit(d.m_nSectionMaxHardware[section]);
        info[p + "min_hardware"] = limit(d.m_nSectionMinHardware[section]);
    }
    info["processor"] = images.processor;
    // The little image's size goes into both flash words, the little one's (1) and the big one's
    // (2).
    const int32_t little = int32_t(images.little.size());
    info["little_image_size"] = images.little.size();
    info["little_flash_word"] = KWOCFwUpgraderRS485::flashCommandWord(d.m_nFileFormat, size, little, 1);
    info["big_image_size"] = images.big.size();
    info["big_flash_word"] = KWOCFwUpgraderRS485::flashCommandWord(d.m_nFileFormat, size, little, 2);
    return KWOSFileVerdict::accept();
}

std::string infoText(const Json& info)
{
    std::string text;
    // Lines follow the insertion order of `info`. Null prints "none" and strings print without
    // quotes. Any key ending in flash_word prints in hex, so 4660 gives "0x1234", and other
    // numbers use their JSON text.
    for (const auto& [key, value] : info.items()) {
        std::string shown;
        if (value.is_null()) {
            shown = "none";
        } else if (value.is_string()) {
            shown = value.get<std::string>();
        } else if (key.ends_with("flash_word")) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%X", value.get<unsigned>());
            shown = hex;
        } else {
            shown = value.dump();
        }
        text += key + ": " + shown + "\n";
    }
    return text;
}

} // namespace cli

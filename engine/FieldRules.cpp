/*
 * Turns operator text into checked numbers. Each rule returns the value or -1, the decimal fields
 * go through toIntOr, and addresses go through the hexadecimal conversion, which
 * addressWithoutReport guards first so malformed text never reaches its report.
 */
#include "engine/FieldRules.h"

#include "comm/Convertions.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace field_rules {

int toIntOr(const std::string& text, int fallback)
{
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars accepts a leading '-' but not '+', so '+' is skipped by hand: "+5" gives 5, and
    // "+" alone leaves an empty range and the fallback.
    if (first != last && *first == '+')
        ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // A partial parse is refused too: "12a" stops before the end and gives the fallback, as does a
    // value past int range.
    if (first == last || error != std::errc() || end != last)
        return fallback;
    return value;
}

int address(const std::string& text)
{
    uint8_t byte = 0;
    int32_t length = 1;
    if (!hexStringToBuffer(text, &byte, &length) || length != 1 || byte == 0)
        return -1;
    return byte;
}

int addressWithoutReport(const std::string& text)
{
    const auto hexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.size() != 2 || !hexDigit(text[0]) || !hexDigit(text[1]))
        return -1;
    return address(text);
}

int interfaceNumber(const std::string& text)
{
    const int value = toIntOr(text);
    return value >= 0 && value <= 15 ? value : -1;
}

int baudRate(const std::string& text)
{
    const int value = toIntOr(text);
    return value > 0 ? value : -1;
}

int comPortOfEntry(const std::string& entry)
{
    // The prefix itself is never checked: any entry longer than three characters is cut after its
    // third, so "COM07" gives "07", then 7.
    if (entry.size() <= 3)
        return -1;
    return toIntOr(entry.substr(3));
}

std::string entryOfComPort(int port)
{
    return (port < 10 ? "COM0" : "COM") + std::to_string(port);
}

} // namespace field_rules

/*
 * Shared helpers of the firmware tests. They provide a temporary folder removed with its content,
 * and loaders that run the bin file readers while capturing what they print to standard error.
 * They also run the rs485-mkfw tool and collect its output and key=value lines, and build a
 * sectioned file in memory. When a helper fails it records the failure with ADD_FAILURE and hands
 * back an empty or default result, so the test goes on.
 */
#include "FirmwareTestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fwtest {

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the XXXXXX in the buffer itself, so after the call pattern holds the
    // created folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "rs485-fwtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "cannot create a scratch folder";
    m_dir = pattern;
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports a failed removal there instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::string ScratchDir::write(const std::string& name, const Bytes& bytes) const
{
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

Load loadBytes(const Bytes& bytes, const std::string& name)
{
    Load load;
    load.reports = reportsOf(
        [&] { load.ok = loadBinFileBytes(bytes, "/some/folder/" + name, load.file, load.description, load.labels); });
    return load;
}

Load loadPath(const std::string& path)
{
    Load load;
    load.reports = reportsOf([&] { load.ok = openBinFile(path, load.file, load.description, load.labels); });
    return load;
}

uint64_t MkfwRun::number(const std::string& key) const
{
    const auto it = keys.find(key);
    if (it == keys.end()) {
        // A missing key fails the test and gives 0; a value that is not a number makes stoull
        // throw.
        ADD_FAILURE() << "rs485-mkfw printed no " << key;
        return 0;
    }
    return std::stoull(it->second);
}

namespace {
// Quotes text as one shell word: each ' becomes '\'' (close, escaped quote, reopen), so it's turns
// into 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
} // namespace

MkfwRun runMkfw(const std::vector<std::string>& args)
{
    std::string command = shellQuoted(RS485_MKFW);
    for (const std::string& a : args)
        command += " " + shellQuoted(a);
    // Standard error is merged into the pipe, so run.out also holds the tool's messages.
    command += " 2>&1";
    MkfwRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        run.out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    // -1 when the tool did not exit normally, for example when a signal ended it.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(run.out);
    // Only the first '=' splits a line, so a value may itself contain '='; a repeated key keeps
    // its last value.
    for (std::string line; std::getline(lines, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            run.keys[line.substr(0, eq)] = line.substr(eq + 1);
    return run;
}

Bytes SectionsFile::build() const
{
    // Fill bytes are (i*7+1) mod 256, with 0xFF turned into 0, so the fill holds no 0xFF byte and
    // only the line written at endLine is all 0xFF.
    Bytes f(size);
    for (size_t i = 0; i < f.size(); ++i) {
        const uint8_t b = uint8_t(i * 7 + 1);
        f[i] = b == 0xFF ? 0x00 : b;
    }
    // Writes one 36-byte header at h: size word 36, five-letter signature, then processor,
    // reserved and structure id at 9..11, twelve field bytes at 12 and twelve zeros at 24.
    const auto header = [&](size_t h, const char* signature, int index, uint8_t reserved, const Bytes& fields) {
        putLe32(f, h, 36);
        putText(f, h + 4, signature);
        put(f, h + 9, {processor[index], reserved, structureId[index]});
        put(f, h + 12, fields);
        put(f, h + 24, Bytes(12, 0));
    };
    // Device type 18.4, versions, hardware 2.9 down to 1.0 (see the worked headers).
    header(0x200, "VltBl", 2, 0, {0x04, 0x00, 0x12, 0x00, 0x82, 0x01, 0x09, 0x02, 0x00, 0x01, 0x00, 0x01});
    header(0x1200, "VltLt", 0, reserved[0], {0x04, 0x00, 0x12, 0x00, 0x82, 0x01, 0x09, 0x02, 0x00, 0x01, 0x00, 0x01});
    header(bgHeader, "VltBg", 1, reserved[1], {0x04, 0x00, 0x12, 0x00, 0x05, 0x01, 0x09, 0x02, 0x02, 0x01, 0x00, 0x01});
    // value is laid out little-endian and passed through descrambleFileBytes at its own file
    // offset, so the loader's descrambling gives value back.
    Bytes scrambled{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    descrambleFileBytes(scrambled, LITTLE_VALUE_OFFSET); // the key is its own inverse
    // A file too small for the value goes without it instead of growing past size.
    if (f.size() >= LITTLE_VALUE_OFFSET + 4)
        put(f, LITTLE_VALUE_OFFSET, scrambled);
    // The end line is sixteen 0xFF bytes, cut short if the file ends first.
    for (size_t i = endLine; i < endLine + 16 && i < f.size(); ++i)
        f[i] = 0xFF;
    return f;
}

} // namespace fwtest

/*
 * Turns the program's argument words into an Options value or a refusal message. parseArguments
 * gives each option a CLI11 callback that runs as the option is met. The callback writes into the
 * Options or into a Typed scratch record, and throws Refused for a value it can reject on its own.
 * After parsing, leftover words are refused and at most one FILE is taken. modeOf then settles the
 * mode from the mode flags in typed order, and refusalOfWhole runs the checks that need every
 * option: route, targets, combinations and scan range. usageText, asksForJson, routeOf and
 * comNumberOf are small helpers that work on the same words or on the finished Options.
 */
#include "cli/CliOptions.h"

#include "cmdline/CommandLine.h"
#include "diagnostics/Globalfunctions.h"
#include "engine/FieldRules.h"
#include "platform/DataDirectory.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

namespace cli {
namespace {

// The window's field names for the place an address or interface takes in
// the route, so both refuse a value with the same message.
std::string addressName(size_t position)
{
    // Position 0 is the line's first device, "Main"; each hop after it is numbered, so position 2
    // gives "Nested 2". For a target the position is the number of --via hops, so a target behind
    // one router is "Nested 1".
    return position == 0 ? "Main" : "Nested " + std::to_string(position);
}

// A value the window's rules refuse, thrown from an option's callback.
struct Refused {
    // The text that becomes ParseResult::error unchanged.
    std::string why;
};

// Throws out of CLI11's parse so that the option's callback stops at once; parseArguments catches
// it and refuses with `why`. [[noreturn]] lets callers go on as if the value had been accepted.
[[noreturn]] void refuse(std::string why)
{
    throw Refused{std::move(why)};
}

// A mode flag as the operator typed it.
struct ModeFlag {
    // Which mode the flag selects; several flags may select the same one.
    Mode mode;
    // The spelling used in the conflict message; it is always a string literal, so the pointer
    // outlives the parse.
    const char* name;
};

// --help and --version win wherever they stand; two other modes are refused
// rather than letting the last one win (--info FILE --check would check a
// device on COM1).
Mode modeOf(const std::vector<ModeFlag>& flags, std::string& conflict)
{
    // Help is tried before Version, so "--version --help" gives Help.
    for (Mode wins : {Mode::Help, Mode::Version})
        if (std::any_of(flags.begin(), flags.end(), [wins](const ModeFlag& f) { return f.mode == wins; }))
            return wins;
    // No mode flag at all means an upgrade.
    if (flags.empty())
        return Mode::Upgrade;
    // The first flag typed decides, and the first one that differs from it names the conflict:
    // "--info --check --scan" gives "--info and --check cannot be combined". The same flag
    // repeated ("--check --check") is no conflict.
    for (const ModeFlag& f : flags)
        if (f.mode != flags.front().mode) {
            conflict = std::string(flags.front().name) + " and " + f.name + " cannot be combined";
            break;
        }
    // The first flag's mode is returned even when there is a conflict; refusalOfWhole reports the
    // conflict from `conflict`.
    return flags.front().mode;
}

// The items of a comma-separated list, empty ones kept: "55," is two items.
std::vector<std::string> listItems(const std::string& list)
{
    // Starting with one empty item makes "" one empty item and ",55" the two items "" and "55", so
    // an empty entry stays visible to the check in refusalOfWhole.
    std::vector<std::string> items(1);
    for (char c : list) {
        if (c == ',')
            items.emplace_back();
        else
            items.back() += c;
    }
    return items;
}

// A key names a column of a station's database: plain characters only, so
// that it needs no quoting wherever the records go next.
bool validTagKey(const std::string& key)
{
    // From 1 to MAX_TAG_KEY_LENGTH characters. The cast to unsigned char keeps bytes above 127
    // from reaching std::isalnum as negative values.
    return !key.empty() && key.size() <= MAX_TAG_KEY_LENGTH && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
// value, which is accepted. `earlier` holds the tags taken so far, so a key given twice is refused
// at its second occurrence.
Tag parseTag(const std::string& text, const std::vector<Tag>& earlier)
{
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        refuse("--tag needs KEY=VALUE, got '" + text + "'");
    Tag tag{text.substr(0, equals), text.substr(equals + 1)};
    if (!validTagKey(tag.key))
        refuse("Invalid tag key '" + tag.key + "' (1 to " + std::to_string(MAX_TAG_KEY_LENGTH) +
               " letters, digits, '_', '-' or '.')");
    if (std::any_of(earlier.begin(), earlier.end(), [&tag](const Tag& t) { return t.key == tag.key; }))
        refuse("Tag " + tag.key + " is given twice");
    return tag;
}

// What the operator typed, for the checks that need every option.
struct Typed {
    // Holds the default target as text, so that without -a or --addresses the default goes through
    // the same checks as a typed one.
    std::vector<std::string> addressTexts{"55"};
    // Kept only for the message that names an empty entry.
    std::string addressList; // --addresses as given
    std::vector<std::string> viaTexts;
    // Filled in the order typed; --info and --scan name the offending option from it.
    std::vector<std::string> runOptions; // options only a run uses, in order
    std::string modeConflict;
    std::string scanRange;     // --scan's RANGE; empty: every address
    // Set by -a and --addresses only, so --scan can tell a typed target from the default.
    bool targetsTyped = false; // -a or --addresses given
};

// "HH" or "HH-HH", hexadecimal bus addresses by the window's rules, the first
// not above the last. False when the text is none of these.
bool parseScanRange(const std::string& text, int& first, int& last)
{
    // Without a dash, substr(0, npos) is the whole text and the last address equals the first:
    // "2F" gives 2F to 2F, and "20-2F" gives 20 to 2F. A result of 0 or below on either side
    // refuses the range.
    const size_t dash = text.find('-');
    first = field_rules::addressWithoutReport(text.substr(0, dash));
    last = dash == std::string::npos ? first : field_rules::addressWithoutReport(text.substr(dash + 1));
    // first and last are written even when the range is refused; the caller then returns a
    // refusal, so the values go unused.
    return first > 0 && last > 0 && first <= last;
}

// A scan reads every address of its range behind the --via routers: it
// takes no target and no file.
std::string refusalOfScan(Options& o, const Typed& typed)
{
    // Only a typed -a or --addresses is refused here; the default target built in refusalOfWhole
    // stays in Options::targets.
    if (typed.targetsTyped)
        return "--scan reads every address of its range; it takes no --address or --addresses";
    if (!o.file.empty())
        return "--scan reads no bin file";
    // What only an upgrade uses would be ignored: refused, as --info refuses it.
    for (const std::string& name : typed.runOptions)
        if (name == "--yes" || name == "--no-downgrade" || name == "--restart-wait" || name == "--poll-ready")
            return "--scan and " + name + " cannot be combined";
    // With no RANGE, scanFirst and scanLast keep their defaults of 01 and FF.
    if (!typed.scanRange.empty() && !parseScanRange(typed.scanRange, o.scanFirst, o.scanLast))
        return "Invalid scan range '" + typed.scanRange + "' (HH or HH-HH, hexadecimal, the first not above the last)";
    // Only a range that holds nothing but 10 is refused here. A wider range that spans 10 passes
    // this check.
    if (o.scanFirst == 0x10 && o.scanLast == 0x10)
        return "Nothing to scan: 10 is the PC's own address";
    return {};
}

// Checks that need every option: the route, the targets, the combinations.
std::string refusalOfWhole(Options& o, const Typed& typed)
{
    // Help and Version skip every later check, so "--help --check" or "--help -b x..." is not
    // refused here.
    if (o.mode == Mode::Help || o.mode == Mode::Version)
        return {};
    // The conflict comes first, ahead of the checks that depend on which mode won.
    if (!typed.modeConflict.empty())
        return typed.modeConflict;
    if (!o.logFile.empty() && o.noLogFile)
        return "--log-file and --no-log-file cannot be combined";
    // --list-ports ignores the route, targets and run options.
    if (o.mode == Mode::ListPorts)
        return {};
    // Any option a run uses, including --port, --address, --via and --tag, refuses --info; --json,
    // --verbose, --quiet and the log options do not, since they never call `ran`.
    if (o.mode == Mode::Info) {
        if (!typed.runOptions.empty())
            return "--info and " + typed.runOptions.front() + " cannot be combined";
        return o.file.empty() ? "No bin file has been selected." : "";
    }
    const std::vector<std::string>& viaTexts = typed.viaTexts;
    // More than MAX_VIA_HOPS, which is 2, is refused before any hop is read.
    if (viaTexts.size() > MAX_VIA_HOPS)
        return "At most " + std::to_string(MAX_VIA_HOPS) + " routing devices (--via)";
    for (size_t hop = 0; hop < viaTexts.size(); ++hop) {
        const std::string& text = viaTexts[hop];
        // Without a colon the whole text is the address and the interface stays -1, so "--via 20"
        // is refused as "Invalid Nested 1 interface".
        const size_t colon = text.find(':');
        Hop h;
        h.address = field_rules::addressWithoutReport(text.substr(0, colon));
        // Hop 0 is named "Main" and hop 1 "Nested 1", matching the field names of the device each
        // hop stands for.
        if (h.address < 0)
            return "Invalid " + addressName(hop) + " address";
        h.interfaceNumber = colon == std::string::npos ? -1 : field_rules::interfaceNumber(text.substr(colon + 1));
        // A router's interface leads to the next position, hence hop + 1.
        if (h.interfaceNumber < 0)
            return "Invalid Nested " + std::to_string(hop + 1) + " interface";
        // Hops are appended only when both parts are valid. After a refusal o.via may hold the
        // earlier hops, and result.ok is then false.
        o.via.push_back(h);
    }
    // Drops the default 0x55 so that targets is rebuilt entirely from the texts, the default "55"
    // included.
    o.targets.clear();
    for (const std::string& text : typed.addressTexts) {
        // Only --addresses refuses an empty entry with this message; an empty -a value goes to the
        // address check below.
        if (o.severalTargets && text.empty())
            return "Empty address in --addresses: " + typed.addressList;
        const int address = field_rules::addressWithoutReport(text);
        // The target's field name depends on the hop count: "Main" with no --via, "Nested 2"
        // behind two routers.
        if (address < 0)
            return "Invalid " + addressName(viaTexts.size()) + " address";
        // A device flashed twice in a row is never what was meant.
        if (std::find(o.targets.begin(), o.targets.end(), address) != o.targets.end())
            return "Address " + text + " is given twice in --addresses";
        // Targets keep the order typed, and with --addresses that is the order the devices are
        // handled.
        o.targets.push_back(address);
    }
    if (o.verbose && o.quiet)
        return "--verbose and --quiet cannot be combined";
    // Only an upgrade needs FILE; --check takes it as optional and --scan refuses it.
    if (o.mode == Mode::Upgrade && o.file.empty())
        return "No bin file has been selected.";
    // Scan is checked last, so its refusals come only once the route and the default target have
    // been built.
    if (o.mode == Mode::Scan)
        return refusalOfScan(o, typed);
    return {};
}

} // namespace

// Each call starts from default Options and a fresh CLI11 app, so no state is kept between calls.
ParseResult parseArguments(const std::vector<std::string>& args)
{
    ParseResult result;
    Options& o = result.options;
    Typed typed;
    std::vector<ModeFlag> modes;
    // The positional FILE words; CLI11 collects all of them so that more than one can be refused
    // below.
    std::vector<std::string> files;

    // Callbacks run as each option is met, so a later option overrides an
    // earlier one (-a after --addresses) as the operator typed them.
    CLI::App app;
    // With no arguments this removes CLI11's own help flag, so -h and --help arrive as a mode like
    // the others.
    app.set_help_flag();
    app.allow_extras(); // unknown options are refused below with their own text
    const auto flag = [&](const char* names, std::function<void()> action) {
        app.add_flag_callback(names, std::move(action))->trigger_on_parse();
    };
    const auto option = [&](const char* names, std::function<void(const std::string&)> action) {
        app.add_option_function<std::string>(names, std::move(action))->trigger_on_parse();
    };
    const auto mode = [&](const char* names, Mode m, const char* name) {
        // m and name are copied into the callback, and modes is captured by reference because it
        // outlives the parse.
        flag(names, [&modes, m, name] { modes.push_back({m, name}); });
    };
    // An option that only a run uses: --info refuses it.
    const auto ran = [&typed](const char* name) { typed.runOptions.emplace_back(name); };
    mode("-h,--help", Mode::Help, "--help");
    mode("--version", Mode::Version, "--version");
    mode("--check", Mode::Check, "--check");
    mode("--info", Mode::Info, "--info");
    mode("--list-ports", Mode::ListPorts, "--list-ports");
    // RANGE is optional: "--scan" alone reads every address.
    app.add_option_function<std::string>("--scan",
                                         [&](const std::string& v) {
                                             // Each --scan pushes a mode flag; with several, the
                                             // last RANGE given is kept.
                                             modes.push_back({Mode::Scan, "--scan"});
                                             typed.scanRange = v;
                                         })
        ->expected(0, 1)
        ->trigger_on_parse();
    option("-p,--port", [&](const std::string& v) {
        ran("--port");
        // The value is not checked further here; comNumberOf later tells COMn from a device path.
        if (v.empty())
            refuse("Invalid Com port");
        o.port = v;
    });
    option("-b,--baud", [&](const std::string& v) {
        ran("--baud");
        // Any result below 0 from field_rules::baudRate is a refusal.
        o.baudRate = field_rules::baudRate(v);
        if (o.baudRate < 0)
            refuse("Invalid Baudrate value");
    });
    option("-a,--address", [&](const std::string& v) {
        ran("--address");
        typed.targetsTyped = true;
        // Replaces any earlier --addresses list entirely, so the last of -a and --addresses wins.
        typed.addressTexts = {v};
        o.severalTargets = false;
    });
    option("--addresses", [&](const std::string& v) {
        ran("--addresses");
        typed.targetsTyped = true;
        // "20,21" gives two texts; duplicates and empty entries are refused in refusalOfWhole.
        typed.addressTexts = listItems(v);
        typed.addressList = v;
        o.severalTargets = true;
    });
    option("-V,--via", [&](const std::string& v) {
        ran("--via");
        // Appended in the order typed, which is the route's order from the PC outwards.
        typed.viaTexts.push_back(v);
    });
    flag("--yes", [&] {
        ran("--yes");
        // --yes and --no-downgrade do not refuse each other; the last one typed decides.
        o.downgrade = Downgrade::Accept;
    });
    flag("--no-downgrade", [&] {
        ran("--no-downgrade");
        o.downgrade = Downgrade::Refuse;
    });
    option("--restart-wait", [&](const std::string& v) {
        ran("--restart-wait");
        // "30" gives 30000 ms. At the upper bound, 3600 s is 3600000 ms, well inside int32_t.
        const int seconds = field_rules::toIntOr(v);
        if (seconds < 0 || seconds > 3600)
            refuse("Invalid restart wait (seconds, 0 to 3600): " + v);
        o.restartWaitMs = seconds * 1000;
    });
    flag("--poll-ready", [&] {
        ran("--poll-ready");
        o.pollReady = true;
    });
    // The output flags do not call `ran`, so they are allowed with --info.
    flag("-v,--verbose", [&] { o.verbose = true; });
    flag("-q,--quiet", [&] { o.quiet = true; });
    option("--log-file", [&](const std::string& v) {
        if (v.empty())
            refuse("--log-file needs a file name");
        o.logFile = v;
    });
    flag("--no-log-file", [&] { o.noLogFile = true; });
    flag("--json", [&] { o.json = true; });
    option("--tag", [&](const std::string& v) {
        ran("--tag");
        // The tags taken so far are passed in, so a repeated key is refused at its second
        // occurrence.
        o.tags.push_back(parseTag(v, o.tags));
    });
    // Positional words after "--" land here too, even when they start with '-'.
    app.add_option("FILE", files);

    // result.ok stays false, so a refusal carries only its message and whatever Options were set
    // so far.
    const auto refused = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    try {
        app.parse(cmdline::parserArguments(args));
    } catch (const Refused& r) {
        return refused(r.why);
    } catch (const CLI::ArgumentMismatch&) {
        // CLI11's ArgumentMismatch derives from ParseError, so it must be caught first to get its
        // own message naming the option.
        return refused("Option " + cmdline::optionWithoutValue(args) + " needs a value");
    } catch (const CLI::ParseError& e) {
        return refused(e.what());
    }
    // allow_extras keeps unknown words here instead of failing the parse; a bare "--" separator is
    // skipped.
    for (const std::string& extra : app.remaining())
        if (extra != "--")
            return refused("Unknown option " + extra);
    if (files.size() > 1)
        return refused("Only one bin file can be given");
    if (!files.empty())
        o.file = files.front();
    // The mode is settled only after the whole parse, since the conflict depends on every mode
    // flag and on their order.
    o.mode = modeOf(modes, typed.modeConflict);
    result.error = refusalOfWhole(o, typed);
    // An empty error string is the only sign of success.
    result.ok = result.error.empty();
    return result;
}

// Built on each call, because the data directory's rule and the rotation size are read from the
// platform and diagnostics code. The size is shown in whole MiB, truncated by integer division.
std::string usageText()
{
    return R"(Usage:
  rs485-upgrade [options] FILE            upgrade the device with FILE (.bin or .bi2)
  rs485-upgrade --check [options] [FILE]  read type and version, judge them against FILE if given
  rs485-upgrade --scan [RANGE] [options]  list the devices that answer at the addresses of RANGE
                                          (HH-HH or HH, hexadecimal; default 01-FF, never 10,
                                          the PC's own); -p, -b and --via apply
  rs485-upgrade --info [--json] FILE      show what FILE holds (no port is opened)
  rs485-upgrade --list-ports              list COM numbers with their device and stable name

Options:
  -p, --port PORT        COMn (as the window numbers them) or a device path; default: COM1
  -b, --baud N           default 115200
  -a, --address HH       bus address of the target, two hexadecimal digits; default 55
  -V, --via HH:I         a routing device on the way and its interface that leads on; repeat for
                         each hop, from the PC outwards (at most 2, as the window offers)
      --yes              accept a downgrade within the same major version without asking
      --no-downgrade     refuse such a downgrade without asking
      --restart-wait S   seconds to wait for the device to restart (default 25)
      --poll-ready       from 1 s into each restart wait, read the device every 0.5 s and end
                         the wait once it answers as the next step needs (default: off)
      --addresses LIST   upgrade (with --check: check) several devices on the same bus in turn
                         (comma-separated, each once), then print one summary line per device
  -v, --verbose          also print the communication trace
  -q, --quiet            only the final line
      --log-file FILE    write the diagnostic entries of this run to FILE (appended to; its folder
                         must exist) instead of the data directory's diagnostic file
      --no-log-file      write no diagnostic file at all
      --json             one JSON object per device on standard output when its run ends (with
                         --info: the file's; with --scan: one per device found), every other
                         line on standard error
      --tag KEY=VALUE    attach KEY=VALUE to every JSON record (serial number, work order,
                         station); repeatable, each KEY once, of letters, digits, '_', '-', '.'
  -h, --help             this text
      --version          the program's version

A value follows its option as a word of its own or joined: -b 9600, -b9600, --baud=9600.
Short flags combine (-qv is -q -v); after -- every word is FILE, even one starting with -.
--check, --scan, --info and --list-ports exclude each other; --info takes no option of a run.

Exit status: 0 upgrade finished or check done; 1 the run failed; 2 bad arguments,
unusable file or port; 128 + signal when SIGHUP, SIGINT or SIGTERM stopped the run.
With --addresses, 0 only when every device succeeded. --scan: 0 when at least one device
answered, 1 when none did, 2 also when the port failed during the scan.
The diagnostic file is written to the data directory ()" +
           platform::dataDirectoryRule() + R"(), as the window does.
Each of its entries names the port as given and the process id; past )" +
           std::to_string(LOG_FILE_ROTATION_BYTES / (1024 * 1024)) +
           R"( MiB it is renamed
with ".1" before ".log" (replacing the previous one) and started afresh.
)";
}

// Reads the raw words rather than a parse, so it also answers when parseArguments refused them. It
// matches only the exact word "--json", and a "--json" after "--" is a FILE.
bool asksForJson(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--")
            return false;
        if (arg == "--json")
            return true;
    }
    return false;
}

// Both vectors are cleared first. addresses ends with the target, so it holds one more entry than
// interfaces: hops 20:1 and 30:2 with target 55 give addresses 20, 30, 55 and interfaces 1, 2.
void routeOf(const Options& options, int target, std::vector<int32_t>& addresses, std::vector<int32_t>& interfaces)
{
    addresses.clear();
    interfaces.clear();
    for (const Hop& hop : options.via) {
        addresses.push_back(hop.address);
        interfaces.push_back(hop.interfaceNumber);
    }
    addresses.push_back(target);
}

// "com7" gives 7. "COM0", "COM256", "COM7x" and "/dev/ttyS0" give 0, as does "COM" alone, which
// the size check catches.
int comNumberOf(const std::string& port)
{
    if (port.size() < 4 || std::toupper(static_cast<unsigned char>(port[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(port[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(port[2])) != 'M')
        return 0;
    int n = 0;
    const char* first = port.data() + 3;
    const char* last = port.data() + port.size();
    // std::from_chars takes a leading '-' but no '+' or space, so "COM-1" is refused by n < 1 and
    // "COM 1" by the error code.
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end != last || n < 1 || n > 255)
        return 0;
    return n;
}

} // namespace cli

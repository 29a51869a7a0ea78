// rs485-upgrade's option tables: what each argument list is accepted as, or
// the message it is refused with.
#include "cli/CliOptions.h"
#include "cli/Scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each case is parsed on its own, and its expected message must match r.error character for
// character, so rewording a message in the parser breaks the matching row here.
TEST(CliArguments, ValuesFollowTheWindowsRules)
{
    // A non-null error is the exact refusal text, and the case also expects ok to be false.
    struct Case {
        std::vector<std::string> args;
        const char* error; // null: accepted
    };
    // The rows show the rules the parser keeps. Bus addresses are exactly two hex digits in either
    // case, and 00 is refused. Once a -V is given, the first -V address is reported as "Main" and
    // later hops and the target as "Nested 1", "Nested 2", so -a 00 after one -V fails as "Nested
    // 1 address". A -V interface must be 0 to 15, and at most two -V are allowed. Mode options
    // like --scan, --check and --info refuse each other and the options they cannot use.
    const Case cases[] = {
        {{"fw.bin"}, nullptr},
        {{"-a", "0a", "fw.bin"}, nullptr},
        {{"-a", "FF", "fw.bin"}, nullptr},
        {{"-a", "00", "fw.bin"}, "Invalid Main address"},
        {{"-a", "5", "fw.bin"}, "Invalid Main address"},
        {{"-a", "555", "fw.bin"}, "Invalid Main address"},
        {{"-a", "G1", "fw.bin"}, "Invalid Main address"},
        {{"-b", "0", "fw.bin"}, "Invalid Baudrate value"},
        {{"--baud=-5", "fw.bin"}, "Invalid Baudrate value"},
        {{"-b", "abc", "fw.bin"}, "Invalid Baudrate value"},
        {{"-b", "1", "fw.bin"}, nullptr},
        {{"-V", "20:0", "-a", "33", "fw.bin"}, nullptr},
        {{"-V", "20:15", "-V", "21:3", "-a", "33", "fw.bin"}, nullptr},
        {{"-V", "20:16", "fw.bin"}, "Invalid Nested 1 interface"},
        {{"-V", "20", "fw.bin"}, "Invalid Nested 1 interface"},
        {{"-V", "00:1", "fw.bin"}, "Invalid Main address"},
        {{"-V", "20:1", "-a", "00", "fw.bin"}, "Invalid Nested 1 address"},
        {{"-V", "20:1", "-V", "G1:1", "fw.bin"}, "Invalid Nested 1 address"},
        {{"-V", "20:1", "-V", "21:x", "fw.bin"}, "Invalid Nested 2 interface"},
        {{"-V", "20:1", "-V", "21:1", "-a", "0", "fw.bin"}, "Invalid Nested 2 address"},
        {{"-V", "20:1", "-V", "21:1", "-V", "22:1", "fw.bin"}, "At most 2 routing devices (--via)"},
        {{"--addresses", "55,5G", "fw.bin"}, "Invalid Main address"},
        {{}, "No bin file has been selected."},
        {{"a.bin", "b.bin"}, "Only one bin file can be given"},
        {{"--bogus", "fw.bin"}, "Unknown option --bogus"},
        {{"fw.bin", "-p"}, "Option -p needs a value"},
        {{"--restart-wait", "-1", "fw.bin"}, "Invalid restart wait (seconds, 0 to 3600): -1"},
        {{"-v", "-q", "fw.bin"}, "--verbose and --quiet cannot be combined"},
        {{"--check"}, nullptr},
        {{"--check", "--addresses", "55,56"}, nullptr},
        // --scan [RANGE]: bus addresses by the same rules, no target, no file.
        {{"--scan"}, nullptr},
        {{"--scan", "20-3f", "-V", "20:1", "-p", "COM2"}, nullptr},
        {{"--scan=7F"}, nullptr},
        {{"--scan", "3F-20"}, "Invalid scan range '3F-20' (HH or HH-HH, hexadecimal, the first not above the last)"},
        {{"--scan", "00-3F"}, "Invalid scan range '00-3F' (HH or HH-HH, hexadecimal, the first not above the last)"},
        {{"--scan", "20-"}, "Invalid scan range '20-' (HH or HH-HH, hexadecimal, the first not above the last)"},
        {{"--scan", "fw.bin"}, "Invalid scan range 'fw.bin' (HH or HH-HH, hexadecimal, the first not above the last)"},
        {{"--scan", "20-3F", "fw.bin"}, "--scan reads no bin file"},
        {{"--scan", "-a", "55"}, "--scan reads every address of its range; it takes no --address or --addresses"},
        {{"--scan", "10"}, "Nothing to scan: 10 is the PC's own address"},
        {{"--scan", "--check"}, "--scan and --check cannot be combined"},
        {{"--scan", "--json", "--yes"}, "--scan and --yes cannot be combined"},
        {{"--scan", "30-3F", "--poll-ready"}, "--scan and --poll-ready cannot be combined"},
        {{"--list-ports"}, nullptr},
        {{"--help"}, nullptr},
        // Joined values, combined flags and -- as a user types them by habit.
        {{"-b0", "fw.bin"}, "Invalid Baudrate value"},
        {{"--baud=115200", "fw.bin"}, nullptr},
        {{"-qv", "fw.bin"}, "--verbose and --quiet cannot be combined"},
        {{"fw.bin", "-qp"}, "Option -p needs a value"},
        {{"--port=", "fw.bin"}, "Invalid Com port"},
        {{"-x.bin"}, "Unknown option -x.bin"},
        {{"fw.bin", "--", "-x.bin"}, "Only one bin file can be given"},
        {{"--info"}, "No bin file has been selected."},
        {{"--info", "--json", "fw.bin"}, nullptr},
        // Modes do not override each other, and --info opens no port.
        {{"--info", "fw.bin", "--check"}, "--info and --check cannot be combined"},
        {{"--check", "--list-ports"}, "--check and --list-ports cannot be combined"},
        {{"--check", "--check", "--help"}, nullptr},
        {{"--info", "-p", "COM9", "fw.bin"}, "--info and --port cannot be combined"},
        {{"--info", "fw.bin", "-a56"}, "--info and --address cannot be combined"},
        {{"--yes", "--info", "fw.bin"}, "--info and --yes cannot be combined"},
        // Each device once, no empty item.
        {{"--addresses", "55,55", "fw.bin"}, "Address 55 is given twice in --addresses"},
        {{"--addresses", "5a,56,5A", "fw.bin"}, "Address 5A is given twice in --addresses"},
        {{"--addresses", "55,", "fw.bin"}, "Empty address in --addresses: 55,"},
        {{"--addresses", ",55", "fw.bin"}, "Empty address in --addresses: ,55"},
        {{"--addresses", "55,,56", "fw.bin"}, "Empty address in --addresses: 55,,56"},
        {{"--addresses=", "fw.bin"}, "Empty address in --addresses: "},
        // Tags: plain keys, each once, a value after the first "=".
        {{"--tag", "serial=SN-1=2", "--tag=wo.7_x-Y=", "fw.bin"}, nullptr},
        {{"--tag", "serial", "fw.bin"}, "--tag needs KEY=VALUE, got 'serial'"},
        {{"--tag", "=1", "fw.bin"}, "Invalid tag key '' (1 to 32 letters, digits, '_', '-' or '.')"},
        {{"--tag", "a b=1", "fw.bin"}, "Invalid tag key 'a b' (1 to 32 letters, digits, '_', '-' or '.')"},
        {{"--tag", "caf\xC3\xA9=1", "fw.bin"},
         "Invalid tag key 'caf\xC3\xA9' (1 to 32 letters, digits, '_', '-' or '.')"},
        {{"--tag", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk=1", "fw.bin"},
         "Invalid tag key 'kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk' (1 to 32 letters, digits, '_', '-' or '.')"},
        {{"--tag", "sn=1", "--tag", "sn=2", "fw.bin"}, "Tag sn is given twice"},
        {{"--info", "--tag", "sn=1", "fw.bin"}, "--info and --tag cannot be combined"},
    };
    // joined is only a label for failure output: the arguments separated by spaces, with a
    // trailing space.
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        // No state carries from one row to the next; parseArguments gets a fresh argument list
        // each time.
        const cli::ParseResult r = cli::parseArguments(c.args);
        if (c.error) {
            EXPECT_FALSE(r.ok) << joined;
            EXPECT_EQ(r.error, c.error) << joined;
        } else {
            // On an unexpected refusal, the parser's own message is printed after the arguments.
            EXPECT_TRUE(r.ok) << joined << ": " << r.error;
        }
    }
}

// One long argument list checks that every accepted value lands in its Options field, that the
// route is built from the -V hops, and that joined short forms, defaults and scan ranges come out
// as expected.
TEST(CliArguments, OptionsReachTheRun)
{
    const cli::ParseResult r = cli::parseArguments({"--port", "/dev/ttyUSB3", "--baud=9600", "-V", "20:4", "-V",
                                                    "21:15", "--addresses", "33,34", "--yes", "--restart-wait", "3",
                                                    "-v", "--tag", "serial=SN 42", "--tag=station=B3", "fw.bi2"});
    ASSERT_TRUE(r.ok) << r.error;
    const cli::Options& o = r.options;
    // Tags keep the order they were given, and a value may hold spaces. "--tag=station=B3" splits
    // at the first '=' after the option's own '='.
    ASSERT_EQ(o.tags.size(), 2u);
    EXPECT_EQ(o.tags[1].key + "|" + o.tags[1].value, "station|B3");
    EXPECT_EQ(o.tags[0].key + "|" + o.tags[0].value, "serial|SN 42");
    EXPECT_EQ(o.port, "/dev/ttyUSB3");
    EXPECT_EQ(o.baudRate, 9600);
    // --addresses "33,34" is read as hex, giving 0x33 and 0x34, and two targets set
    // severalTargets.
    EXPECT_EQ(o.targets, (std::vector<int>{0x33, 0x34}));
    EXPECT_TRUE(o.severalTargets);
    // --yes maps to Downgrade::Accept, while the default is Ask, as checked at the end of this
    // test.
    EXPECT_EQ(o.downgrade, cli::Downgrade::Accept);
    // --restart-wait is given in seconds and stored in milliseconds: 3 becomes 3000.
    EXPECT_EQ(o.restartWaitMs, 3000);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.file, "fw.bi2");
    std::vector<int32_t> addresses, interfaces;
    // For target 0x34 behind hops 20:4 and 21:15, the addresses are the hops then the target,
    // 0x20, 0x21, 0x34. The interfaces are one per hop, 4 and 15, so there is always one entry
    // fewer than in addresses.
    cli::routeOf(o, 0x34, addresses, interfaces);
    EXPECT_EQ(addresses, (std::vector<int32_t>{0x20, 0x21, 0x34}));
    EXPECT_EQ(interfaces, (std::vector<int32_t>{4, 15}));
    // The COM prefix is matched in any case. COM0, COM256 and names that are not COMn all give 0,
    // so 0 means "no COM number".
    EXPECT_EQ(cli::comNumberOf("COM7"), 7);
    EXPECT_EQ(cli::comNumberOf("com12"), 12);
    EXPECT_EQ(cli::comNumberOf("COM0"), 0);
    EXPECT_EQ(cli::comNumberOf("COM256"), 0);
    EXPECT_EQ(cli::comNumberOf("/dev/ttyS0"), 0);
    // -qa56 is the flag q followed by -a with the joined value 56. The -- ends option parsing, so
    // "-x.bin" is taken as the bin file rather than an unknown option.
    const cli::ParseResult joined = cli::parseArguments({"-b9600", "-pCOM3", "-qa56", "--json", "--", "-x.bin"});
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.options.baudRate, 9600);
    EXPECT_EQ(joined.options.port, "COM3");
    EXPECT_TRUE(joined.options.quiet);
    EXPECT_TRUE(joined.options.json);
    EXPECT_EQ(joined.options.targets, (std::vector<int>{0x56}));
    EXPECT_EQ(joined.options.file, "-x.bin");
    // With only a file, the defaults are COM1, 115200 baud, target 0x55, 25000 ms restart wait and
    // Downgrade::Ask.
    const cli::ParseResult defaults = cli::parseArguments({"fw.bin"});
    EXPECT_EQ(defaults.options.port, "COM1");
    EXPECT_EQ(defaults.options.baudRate, 115200);
    EXPECT_EQ(defaults.options.targets, (std::vector<int>{0x55}));
    EXPECT_EQ(defaults.options.restartWaitMs, 25000);
    EXPECT_EQ(defaults.options.downgrade, cli::Downgrade::Ask);
    // Every address but the PC's own, unless a range says otherwise.
    const std::vector<int> all = cli::scanAddresses(cli::parseArguments({"--scan"}).options);
    // 0x01 to 0xFF is 255 addresses; leaving out the PC's own 0x10 gives 254.
    EXPECT_EQ(all.size(), 254u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x10), 0);
    // Folding the first and last address into one number checks both ends in a single comparison:
    // 1*1000+255.
    EXPECT_EQ(all.front() * 1000 + all.back(), 0x01 * 1000 + 0xFF);
    // A range that contains 0x10 still skips it: 0f-11 yields only 0x0F and 0x11.
    EXPECT_EQ(cli::scanAddresses(cli::parseArguments({"--scan", "0f-11"}).options), (std::vector<int>{0x0F, 0x11}));
}

// --log-file and --no-log-file are checked for their stored values and for the errors they raise,
// including inside --check and --info.
TEST(CliArguments, LogFileOptions)
{
    struct Case {
        std::vector<std::string> args;
        const char* error; // null: accepted
        const char* logFile;
        bool noLogFile;
    };
    const Case cases[] = {
        {{"fw.bin"}, nullptr, "", false},
        {{"--log-file", "st.log", "fw.bin"}, nullptr, "st.log", false},
        {{"--check", "--no-log-file"}, nullptr, "", true},
        {{"--info", "--log-file=st.log", "fw.bin"}, nullptr, "st.log", false},
        {{"--log-file=", "fw.bin"}, "--log-file needs a file name", "", false},
        {{"--no-log-file", "--log-file", "st.log", "fw.bin"},
         "--log-file and --no-log-file cannot be combined",
         "",
         false},
    };
    for (const Case& c : cases) {
        const cli::ParseResult r = cli::parseArguments(c.args);
        // An accepted parse must leave error empty. The first argument labels a failing row.
        EXPECT_EQ(r.error, c.error ? c.error : "") << c.args.front();
        if (!c.error) {
            EXPECT_EQ(r.options.logFile, c.logFile);
            EXPECT_EQ(r.options.noLogFile, c.noLogFile);
        }
    }
}

// pollReady is off by default, can be turned on together with --restart-wait, and is refused with
// --info.
TEST(CliArguments, PollReadyIsAnOptionOfARun)
{
    EXPECT_FALSE(cli::parseArguments({"fw.bin"}).options.pollReady);
    const cli::ParseResult r = cli::parseArguments({"--poll-ready", "--restart-wait", "3", "fw.bin"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.pollReady);
    EXPECT_EQ(cli::parseArguments({"--info", "--poll-ready", "fw.bin"}).error,
              "--info and --poll-ready cannot be combined");
}

} // namespace

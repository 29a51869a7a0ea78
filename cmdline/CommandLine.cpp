/*
 * Prepares arguments for the option parser and guards a program's main: parserArguments and
 * optionWithoutValue work on argument vectors before and after parsing, while runGuarded turns any
 * exception that escapes into one report and a failure code.
 */
#include "cmdline/CommandLine.h"

#include <cstdio>
#include <exception>

namespace cmdline {

std::vector<std::string> parserArguments(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    bool options = true;
    for (const std::string& arg : args) {
        // The "--" itself is still passed on unchanged; only the arguments after it escape the
        // split.
        if (arg == "--")
            options = false;
        // Only "--name=" is an empty value; in "--tag=key=" the value is "key=".
        if (options && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
            out.push_back(arg.substr(0, arg.size() - 1));
            out.emplace_back();
        } else {
            out.push_back(arg);
        }
    }
    // Reversed only at the end so the loop can append in typed order, e.g. {"--a=", "x"} becomes
    // {"x", "", "--a"}.
    return {out.rbegin(), out.rend()};
}

std::string optionWithoutValue(const std::vector<std::string>& args)
{
    if (args.empty())
        return {};
    const std::string& last = args.back();
    // "-qp" yields "-p"; a lone "-p" or a long "--port" is returned whole.
    if (last.size() > 2 && last[0] == '-' && last[1] != '-')
        return std::string("-") + last.back();
    return last;
}

int runGuarded(const std::function<int()>& body, const std::function<void(const std::string& what)>& report,
               int failureCode)
{
    // Swallows whatever the report throws, so runGuarded still returns failureCode.
    const auto reportSafely = [&](const char* what) {
        try {
            report(what);
        } catch (...) {
        }
    };
    try {
        return body();
    } catch (const std::exception& e) {
        reportSafely(e.what());
    } catch (...) {
        reportSafely("unknown exception");
    }
    return failureCode;
}

std::function<void(const std::string& what)> reportToStandardError(const std::string& program)
{
    return [program](const std::string& what) {
        std::fprintf(stderr, "%s: internal error: %s\n", program.c_str(), what.c_str());
    };
}

} // namespace cmdline

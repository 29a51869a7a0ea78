#pragma once
// What the command lines of the programs share around their option parser
// (CLI11), so each program keeps its own texts and the same typing rules.
#include <functional>
#include <string>
#include <vector>

namespace cmdline {

// The arguments in the reversed order CLI11's parse takes. "--name=" becomes
// "--name" and an empty value: otherwise the parser would take the next
// argument as the value. Nothing after "--" changes.
std::vector<std::string> parserArguments(const std::vector<std::string>& args);

// The option whose value is missing, as typed. The parser finds a missing
// value only when the arguments run out, so it is the last argument; of
// combined short flags ("-qp") it is the last letter.
std::string optionWithoutValue(const std::vector<std::string>& args);

// A program's main, so that no exception leaves it: one that escapes `body`
// is handed to `report` (its what(), or "unknown exception") and the program
// ends with `failureCode`. A report that throws in turn is given up.
int runGuarded(const std::function<int()>& body, const std::function<void(const std::string& what)>& report,
               int failureCode = 1);
// The usual report: "<program>: internal error: <what>" on standard error.
std::function<void(const std::string& what)> reportToStandardError(const std::string& program);

} // namespace cmdline

// What qevhost and qevctl share on the command line: one parser (CLI11) with one behaviour,
// the exit codes, and the checks of numbers and addresses.
//
// --flag=value and --flag value are one; an option given twice is refused unless it is made to
// repeat; a flag takes no value; a number outside its range is refused with the range.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qevhost {

// Exit codes of both programs.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // could not do what was asked (said on stderr)
constexpr int kExitUsage = 2;    // a bad command line
// qevhost only: the driver left memory allocated, or the verifier found a fault, at the stop.
constexpr int kExitDriverFault = 3;

// The version both programs report: the driver's they come with (a running adapter's own is
// asked of its device, qevctl PATH version).
const char* ProgramVersion();

// What a command line asks for.
enum class Parsed { Run, Help, Version, Bad };
struct ParseResult {
    Parsed what = Parsed::Run;
    std::string text;  // the help or version text, or why the command line is refused
};

// A whole decimal number from low to high; the message names the range.
CLI::Validator WholeNumber(long long low, long long high);
// Parses a whole decimal number within [low, high]; false on anything else.
bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value);

// Options that may be given more than once (each adds a value) carry this policy; every other
// option is refused the second time.
CLI::Option* Repeatable(CLI::Option* option);

// Call first on a new app: the repeat policy of every option, -h/--help and --version (the app's
// name, "(qev)" and ProgramVersion), and the help's parts of one's own: the usage lines (each
// ending in a newline) in place of CLI11's one-line "Usage:", the exit codes (lines of
// "  N  what") after the description, and the footer. The app's description may hold several
// paragraphs, one a line.
void Prepare(CLI::App* app, std::string usage, std::string exit_status, std::string footer);

// Parses argv into the options bound to `app` (and its subcommands).
ParseResult ParseWith(CLI::App& app, int argc, char** argv);

}  // namespace qevhost

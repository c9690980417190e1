#include "host/common/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "driver/driver_version.h"

namespace qevhost {
namespace {

std::string RangeText(long long low, long long high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

constexpr size_t kHelpWidth = 79;
constexpr size_t kHelpColumn = 30;

// Words of `text` in lines of at most kHelpWidth, the first after `used` columns, the others
// indented by `indent`.
std::string Wrap(const std::string& text, size_t indent, size_t used) {
    std::string out, word;
    size_t column = used;
    bool first = true;
    std::istringstream words(text);
    while (words >> word) {
        if (!first && column + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out;
}

std::string OptionNames(const CLI::Option* option) {
    std::string names;
    for (const std::string& s : option->get_snames())
        names += (names.empty() ? "-" : ", -") + s;
    for (const std::string& l : option->get_lnames())
        names += (names.empty() ? "--" : ", --") + l;
    if (names.empty())
        names = option->get_name(true, false);
    const std::string type = option->get_type_name();
    if (option->get_items_expected_max() != 0 && !type.empty())
        names += " " + type;
    return names;
}

// "  NAMES   description", the description wrapped in its column.
std::string Item(const std::string& left, const std::string& description) {
    std::string line = "  " + left;
    if (line.size() + 2 > kHelpColumn)
        line += "\n" + std::string(kHelpColumn, ' ');
    else
        line += std::string(kHelpColumn - line.size(), ' ');
    return line + Wrap(description, kHelpColumn, kHelpColumn) + "\n";
}

std::string OptionList(const CLI::App& app) {
    std::string out;
    for (const CLI::Option* option : app.get_options()) {
        if (!option->get_positional())
            out += Item(OptionNames(option), option->get_description());
    }
    return out;
}

// The whole help of a program: usage, description, its options, its commands and theirs, and the
// footer (files, exit codes, examples). Generated from the parser's own options, so that it names
// every one; the manual pages are made from it.
class HelpFormatter : public CLI::FormatterBase {
  public:
    HelpFormatter(std::string usage, std::string exit_status)
        : usage_(std::move(usage)), exit_status_(std::move(exit_status)) {}

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        while (app->get_parent() != nullptr)
            app = app->get_parent();
        // Paragraphs of the description are kept apart.
        std::string out = usage_;
        std::istringstream paragraphs(app->get_description());
        std::string paragraph;
        while (std::getline(paragraphs, paragraph))
            out += paragraph.empty() ? "" : "\n" + Wrap(paragraph, 0, 0) + "\n";
        out += "\nExit status:\n" + exit_status_ + "\nOptions:\n" + OptionList(*app);
        const auto commands = app->get_subcommands([](const CLI::App*) { return true; });
        if (!commands.empty()) {
            out += "\nCommands:\n";
            for (const CLI::App* command : commands)
                out += Item(command->get_name(), command->get_description());
            for (const CLI::App* command : commands) {
                if (!command->get_options().empty())
                    out += "\nOptions of " + command->get_name() + ":\n" + OptionList(*command);
            }
        }
        return out + "\n" + app->get_footer();
    }

  private:
    std::string usage_, exit_status_;
};

std::vector<const CLI::App*> AppAndSubcommands(const CLI::App& app) {
    std::vector<const CLI::App*> apps = {&app};
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        apps.push_back(sub);
    return apps;
}

// The option a token names, in the app or one of its subcommands (their names do not overlap).
const CLI::Option* Named(const CLI::App& app, const std::string& name) {
    for (const CLI::App* a : AppAndSubcommands(app)) {
        for (const CLI::Option* option : a->get_options()) {
            if (!option->get_positional() && option->check_name(name))
                return option;
        }
    }
    return nullptr;
}

bool IsFlag(const CLI::Option* option) {
    return option->get_items_expected_max() == 0;
}

// What CLI11 would take quietly or say in its own words: a flag given a value, an option left
// without one (at the end, or followed by another option).
std::string CheckValues(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        if (token == "--")
            break;
        if (token.size() < 2 || token[0] != '-')
            continue;
        const size_t eq = token.find('=');
        const bool inline_value = token.rfind("--", 0) == 0 && eq != std::string::npos;
        const std::string name = inline_value ? token.substr(0, eq) : token;
        const CLI::Option* option = Named(app, name);
        if (option == nullptr)
            continue;
        if (IsFlag(option)) {
            if (inline_value)
                return "option " + name + " takes no value";
            continue;
        }
        if (inline_value) {
            if (eq + 1 == token.size())
                return "option " + name + " needs a value";
            continue;
        }
        const bool next_is_option =
            i + 1 < argc && argv[i + 1][0] == '-' &&
            Named(app, std::string(argv[i + 1]).substr(0, std::string(argv[i + 1]).find('='))) !=
                nullptr;
        if (i + 1 >= argc || next_is_option)
            return "option " + name + " needs a value";
        ++i;
    }
    return "";
}

std::string CheckRepeats(const CLI::App& app) {
    for (const CLI::App* a : AppAndSubcommands(app)) {
        for (const CLI::Option* option : a->get_options()) {
            if (option->count() > 1 &&
                option->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll) {
                return "option " + option->get_name() + " was given more than once";
            }
        }
    }
    return "";
}

// CLI11's text for arguments nobody takes, in our words.
std::string Unexpected(const CLI::ExtrasError& e) {
    std::string text = e.what();
    const size_t colon = text.find(": ");
    const std::string what = colon == std::string::npos ? text : text.substr(colon + 2);
    return "unknown argument " + what;
}

}  // namespace

#define QEV_TEXT(x) #x
#define QEV_VERSION_TEXT(major, minor) QEV_TEXT(major) "." QEV_TEXT(minor) ".0"

const char* ProgramVersion() {
    return QEV_VERSION_TEXT(QEV_DRIVER_VERSION_MAJOR, QEV_DRIVER_VERSION_MINOR);
}

namespace {

// Digits with an optional minus sign, nothing else (no blanks, no plus).
bool AllDigits(const std::string& text) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    return first < text.size() && text.find_first_not_of("0123456789", first) == std::string::npos;
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value) {
    if (!AllDigits(text))
        return false;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high)
        return false;
    *value = v;
    return true;
}

CLI::Validator WholeNumber(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            long long v = 0;
            if (ParseWholeNumber(text, low, high, &v))
                return "";
            // A number too large for any whole number is outside the range all the same.
            if (AllDigits(text))
                return text + " is outside the range " + RangeText(low, high);
            return text + " is not a whole number (give " + RangeText(low, high) + ")";
        },
        "");
}

CLI::Option* Repeatable(CLI::Option* option) {
    return option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void Prepare(CLI::App* app, std::string usage, std::string exit_status, std::string footer) {
    // A repeat is refused after the parse, in words of our own (see CheckRepeats).
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app->formatter(std::make_shared<HelpFormatter>(std::move(usage), std::move(exit_status)));
    app->footer(std::move(footer));
    app->set_help_flag("-h,--help", "print this text and exit");
    app->set_version_flag("--version", app->get_name() + " (qev) " + ProgramVersion(),
                          "print the version and exit");
}

ParseResult ParseWith(CLI::App& app, int argc, char** argv) {
    try {
        std::string error = CheckValues(app, argc, argv);
        if (!error.empty())
            return {Parsed::Bad, error};
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {Parsed::Help, app.help()};  // the whole program's (see HelpFormatter)
    } catch (const CLI::CallForAllHelp&) {
        return {Parsed::Help, app.help()};
    } catch (const CLI::CallForVersion& e) {
        return {Parsed::Version, std::string(e.what()) + "\n"};
    } catch (const CLI::ExtrasError& e) {
        return {Parsed::Bad, Unexpected(e)};
    } catch (const CLI::ParseError& e) {
        return {Parsed::Bad, e.what()};
    }
    std::string error = CheckRepeats(app);
    if (!error.empty())
        return {Parsed::Bad, error};
    return {Parsed::Run, ""};
}

}  // namespace qevhost

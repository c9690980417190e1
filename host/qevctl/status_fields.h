// The adapter's status text taken apart: each field named, the error site said in words (from
// the driver's own table of sites), and the same as JSON for scripts. The text itself is printed
// as the adapter gives it; this only reads it.
#pragma once

#include <optional>
#include <string>

namespace qevhost {

struct QueueFill {
    long long count = 0, high_water = 0, capacity = 0;
};

struct StatusFields {
    std::string text;  // as the adapter gave it
    bool active = false;
    bool device_ready = false;
    char power = '?';  // '0'..'3' for D0..D3, '?' when never set
    bool media_always_connected = false;
    std::string error_file;  // "(null)" before any error
    long long error_site = 0;
    long long opens = 0;
    long long tx_ok = 0, tx_errors = 0, rx_ok = 0, rx_errors = 0;
    QueueFill reads, frames, injected;
};

// Nothing when the text is not in the form this program knows.
std::optional<StatusFields> ParseStatusText(const std::string& text);

// The name and meaning of an error site; nullptr for a number the table does not hold.
struct ErrorSite {
    const char* name;
    long long number;
    const char* words;
};
const ErrorSite* FindErrorSite(long long number);

// One line per field: the field as the text has it, then what it means.
std::string ExplainStatus(const StatusFields& fields);
// One JSON object (pretty-printed), with the text as it came.
std::string StatusJson(const StatusFields& fields);

}  // namespace qevhost

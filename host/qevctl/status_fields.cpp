/*
 * Turns the adapter's one-line status text into a StatusFields and then into words or JSON.
 * ParseStatusText accepts or refuses the line as a whole, so ExplainStatus and StatusJson work
 * from fields already checked and do no checking of their own. Both look up the recorded error
 * site with FindErrorSite, in a constant table built from the list in device/error_sites.h.
 * Nothing here keeps state between calls.
 */
#include "host/qevctl/status_fields.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

#include "device/error_sites.h"

namespace qevhost {
namespace {

// Each entry of the list becomes one initialiser: the name turned into a string, the number and
// the words. A site added to the list therefore appears in the table without a change here.
#define QEV_ERROR_SITE_ENTRY(Name, number, words) {#Name, number, words},
constexpr ErrorSite kErrorSites[] = {QEV_ERROR_SITES(QEV_ERROR_SITE_ENTRY)};
#undef QEV_ERROR_SITE_ENTRY

std::string Number(long long n) {
    return std::to_string(n);
}

std::string Queue(const char* what, const QueueFill& q) {
    return std::string(what) + ": " + Number(q.count) + " now, " + Number(q.high_water) +
           " at most so far, room for " + Number(q.capacity);
}

std::string PowerWords(char power) {
    // Any value outside '0' to '3', such as the '?' that the parser also accepts, falls through to
    // the last sentence. '3' gives "the power state is D3 (asleep: ...)".
    if (power >= '0' && power <= '3')
        return std::string("the power state is D") + power +
               (power == '0' ? " (working)" : " (asleep: the adapter is not active)");
    return "no power state was set since the adapter started (it counts as working)";
}

nlohmann::json QueueJson(const QueueFill& q) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    return {{"count", q.count}, {"high_water", q.high_water}, {"capacity", q.capacity}};
}

}  // namespace

std::optional<StatusFields> ParseStatusText(const std::string& text) {
    StatusFields f;
    f.text = text;
    char state[5] = {}, file[64] = {};
    // sscanf stores the length read in `used` only if it reaches the %n at the very end. The -1
    // stays when the closing bracket is missing, even though all the numbers were read.
    int used = -1;
    const int got =
        std::sscanf(text.c_str(),
                    "State=%4s Err=[%63[^/]/%lld] #O=%lld Tx=[%lld,%lld] Rx=[%lld,%lld] "
                    "IrpQ=[%lld,%lld,%lld] PktQ=[%lld,%lld,%lld] InjQ=[%lld,%lld,%lld]%n",
                    state, file, &f.error_site, &f.opens, &f.tx_ok, &f.tx_errors, &f.rx_ok,
                    &f.rx_errors, &f.reads.count, &f.reads.high_water, &f.reads.capacity,
                    &f.frames.count, &f.frames.high_water, &f.frames.capacity, &f.injected.count,
                    &f.injected.high_water, &f.injected.capacity, &used);
    // 17 is the state, the file and the site, then opens, two Tx, two Rx and three times three
    // queue numbers; %n is not counted. Comparing `used` with the size refuses text after the last
    // bracket, even a newline. An empty file name, or one over 63 characters, stops the scan early
    // and is refused too.
    if (got != 17 || used != int(text.size()) || std::strlen(state) != 4)
        return std::nullopt;
    // The length test above has to come first: strchr also finds the terminating zero of its
    // string, so a state shorter than four letters could pass here.
    if (std::strchr("Aa", state[0]) == nullptr || std::strchr("Tt", state[1]) == nullptr ||
        std::strchr("0123?", state[2]) == nullptr || std::strchr("Cc", state[3]) == nullptr)
        return std::nullopt;
    // Upper case means yes and lower case no. "AT0c" gives an active adapter, a ready device,
    // power '0' and media that follows the process.
    f.active = state[0] == 'A';
    f.device_ready = state[1] == 'T';
    f.power = state[2];
    f.media_always_connected = state[3] == 'C';
    f.error_file = file;
    return f;
}

const ErrorSite* FindErrorSite(long long number) {
    // The first entry with the number wins. The pointer leads into the constant table, so it stays
    // valid for the whole run and the caller must not free it.
    for (const ErrorSite& site : kErrorSites) {
        if (site.number == number)
            return &site;
    }
    return nullptr;
}

std::string ExplainStatus(const StatusFields& f) {
    // The field lines are rebuilt from the parsed values, not cut out of f.text. The four letters
    // are put back in the order the parser read them, and the lines below index into them to show
    // each letter beside its meaning.
    std::string state = std::string(f.active ? "A" : "a") + (f.device_ready ? "T" : "t") + f.power +
                        (f.media_always_connected ? "C" : "c");
    std::string out = "State=" + state + "\n";
    out +=
        std::string("  ") + state[0] +
        (f.active ? "  the adapter is active" : "  the adapter is not active (halted, or asleep)") +
        "\n";
    out += std::string("  ") + state[1] +
           (f.device_ready ? "  the control device is ready"
                           : "  the control device is not ready (it is being made or torn down)") +
           "\n";
    out += std::string("  ") + state[2] + "  " + PowerWords(f.power) + "\n";
    out += std::string("  ") + state[3] +
           (f.media_always_connected
                ? "  the media is always connected (MediaStatus 1)"
                : "  the media follows the process that holds the device (CtlSetMediaState)") +
           "\n";

    out += "Err=[" + f.error_file + "/" + Number(f.error_site) + "]\n  ";
    // Site 0 stands for no error, so it is tested before the table is searched. A number missing
    // from the table still gets a line with its number and file, so a driver with newer sites can
    // be reported.
    if (f.error_site == 0) {
        out += "no error was recorded since the driver was loaded\n";
    } else if (const ErrorSite* site = FindErrorSite(f.error_site)) {
        out += "the last error, at site " + Number(f.error_site) + " (" + site->name + ") of " +
               f.error_file + ": " + site->words + "\n";
    } else {
        out += "the last error, at site " + Number(f.error_site) + " of " + f.error_file +
               ", a site this qevctl does not know (a driver of another version?)\n";
    }
    out += "#O=" + Number(f.opens) + "\n  opens of the control device since the adapter started\n";
    out += "Tx=[" + Number(f.tx_ok) + "," + Number(f.tx_errors) +
           "]\n  frames the system sent: " + Number(f.tx_ok) + " queued for the process, " +
           Number(f.tx_errors) + " dropped as the frame queue was full\n";
    out += "Rx=[" + Number(f.rx_ok) + "," + Number(f.rx_errors) +
           "]\n  frames the process wrote: " + Number(f.rx_ok) + " indicated to the system, " +
           Number(f.rx_errors) + " refused\n";
    out += "IrpQ=[" + Number(f.reads.count) + "," + Number(f.reads.high_water) + "," +
           Number(f.reads.capacity) + "]\n  " + Queue("reads waiting in the adapter", f.reads) +
           "\n";
    out += "PktQ=[" + Number(f.frames.count) + "," + Number(f.frames.high_water) + "," +
           Number(f.frames.capacity) + "]\n  " + Queue("frames waiting for a read", f.frames) +
           "\n";
    out += "InjQ=[" + Number(f.injected.count) + "," + Number(f.injected.high_water) + "," +
           Number(f.injected.capacity) + "]\n  " +
           Queue("replies the adapter made itself (ARP, DHCP, neighbour), waiting to be indicated",
                 f.injected) +
           "\n";
    return out;
}

std::string StatusJson(const StatusFields& f) {
    nlohmann::json error = {{"file", f.error_file}, {"site", f.error_site}};
    // Both keys are present in either case, with null for an unknown site, so a script can tell an
    // unknown site from a missing field.
    if (const ErrorSite* site = FindErrorSite(f.error_site)) {
        error["name"] = site->name;
        error["meaning"] = site->words;
    } else {
        error["name"] = nullptr;
        error["meaning"] = nullptr;
    }
    // '?' becomes null, while '3' becomes "D3".
    nlohmann::json power = nullptr;
    if (f.power != '?')
        power = std::string("D") + f.power;
    // For site 0 the error object built above is dropped and last_error is null. This JSON type
    // keeps its keys sorted, so the printed order is alphabetical, not the order written here.
    nlohmann::json out = {
        {"text", f.text},
        {"state",
         {{"active", f.active},
          {"device_ready", f.device_ready},
          {"power_state", power},
          {"media_always_connected", f.media_always_connected}}},
        {"last_error", f.error_site == 0 ? nlohmann::json(nullptr) : error},
        {"opens", f.opens},
        {"tx", {{"ok", f.tx_ok}, {"errors", f.tx_errors}}},
        {"rx", {{"ok", f.rx_ok}, {"errors", f.rx_errors}}},
        {"read_queue", QueueJson(f.reads)},
        {"frame_queue", QueueJson(f.frames)},
        {"inject_queue", QueueJson(f.injected)},
    };
    return out.dump(2) + "\n";
}

}  // namespace qevhost

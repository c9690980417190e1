/*
 * Routes the signals raised by faulting instructions to one handler and keeps what was installed
 * before. InstallTrapHandler fills g_previous in the order of kTrappedSignals, and ChainTrap looks
 * the earlier handler up by that same index, so installation must come before chaining.
 * StopInHandler ends the process from within a handler, so its text helpers use neither stdio nor
 * the heap. Handlers hold for the whole process, while UnblockTraps changes only the calling
 * thread's mask.
 */
#include "platform/src/image/image_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qev::image {

namespace {

constexpr int kTrappedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[4];
std::once_flag g_installed;

int IndexOf(int signal) {
    for (int i = 0; i < 4; ++i) {
        if (kTrappedSignals[i] == signal) {
            return i;
        }
    }
    return -1;
}

void WriteText(const char* text) {
    size_t length = strlen(text);
    // write may take only part of the text, so the loop continues from there; an error or zero
    // result drops the rest.
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

// As wide as the machine's addresses.
constexpr int kHexDigits = 2 * int(sizeof(uintptr_t));

// Writes the highest digit first at full width: with 32-bit addresses the shifts run from 28 to 0,
// and 0x1234 becomes 0x00001234. `out` needs 3 + kHexDigits characters.
void HexText(char* out, uintptr_t value) {
    static const char kDigits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < kHexDigits; ++i) {
        out[2 + i] = kDigits[(value >> (4 * (kHexDigits - 1 - i))) & 0xF];
    }
    out[2 + kHexDigits] = '\0';
}

}  // namespace

[[noreturn]] void StopInHandler(const char* what, uintptr_t where) {
    char hex[3 + kHexDigits];
    HexText(hex, where);
    WriteText("qev image: ");
    WriteText(what);
    WriteText(" at ");
    WriteText(hex);
    WriteText("; no call into the image to abandon: stopping\n");
    // Without this, a SIGABRT handler of the program would run before the process ends.
    signal(SIGABRT, SIG_DFL);
    abort();
}

void ChainTrap(int signal, siginfo_t* info, void* context) {
    const int index = IndexOf(signal);
    const struct sigaction& previous = g_previous[index];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // The faulting instruction runs again and meets the default action.
        struct sigaction reset {};
        reset.sa_handler = SIG_DFL;
        sigemptyset(&reset.sa_mask);
        sigaction(signal, &reset, nullptr);
        return;
    }
    previous.sa_handler(signal);
}

bool IsPrivilegedOpcode(const uint8_t* code, size_t available, bool long_mode) {
    // Gives -1 past the available bytes, which matches no case, so a truncated instruction answers
    // false.
    auto at = [&](size_t i) -> int { return i < available ? code[i] : -1; };
    size_t i = 0;
    while (i < available &&
           (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF0 || code[i] == 0xF2 ||
            code[i] == 0xF3 || code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E ||
            code[i] == 0x26 || code[i] == 0x64 || code[i] == 0x65)) {
        ++i;
    }
    // In 64-bit code 48 0F 07 is tested as 0F 07 and answers true; in 32-bit code 0x48 is itself
    // an opcode, so it is not skipped.
    if (long_mode && i < available && code[i] >= 0x40 && code[i] <= 0x4F) {
        ++i;
    }
    const int op = at(i);
    const int next = at(i + 1);
    switch (op) {
        case 0xFA:  // cli
        case 0xFB:  // sti
        case 0xF4:  // hlt
        case 0xCD:  // int n (on x64, int 0x29 is a fast fail)
        case 0xCF:  // iret
        case 0xE4:
        case 0xE5:
        case 0xE6:
        case 0xE7:  // in/out with an immediate port
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF:  // in/out through dx
        case 0x6C:
        case 0x6D:
        case 0x6E:
        case 0x6F:  // ins/outs
            return true;
        case 0x0F:
            // lldt and kin, lgdt and kin, clts, sysret (64-bit code), invd, wbinvd, control and
            // debug registers, wrmsr, rdmsr, sysexit
            return next == 0x00 || next == 0x01 || next == 0x06 || (long_mode && next == 0x07) ||
                   next == 0x08 || next == 0x09 || next == 0x20 || next == 0x21 || next == 0x22 ||
                   next == 0x23 || next == 0x30 || next == 0x32 || next == 0x35;
        default:
            return false;
    }
}

void InstallTrapHandler(void (*handler)(int, siginfo_t*, void*)) {
    // Later calls change nothing, even with another handler: a second pass would store our own
    // handler in g_previous, and ChainTrap would call it again.
    std::call_once(g_installed, [handler] {
        for (int i = 0; i < 4; ++i) {
            struct sigaction action {};
            action.sa_sigaction = handler;
            // SA_ONSTACK lets the handler run when the thread's stack is exhausted, provided the
            // thread has an alternate stack.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(kTrappedSignals[i], &action, &g_previous[i]);
        }
    });
}

void UnblockTraps() {
    static const sigset_t trapped = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kTrappedSignals) {
            sigaddset(&set, signal);
        }
        return set;
    }();
    pthread_sigmask(SIG_UNBLOCK, &trapped, nullptr);
}

}  // namespace qev::image

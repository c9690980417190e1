// qevhost's lines on stderr, each behind "qevhost: ".
#pragma once

namespace qevhost {

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qevhost

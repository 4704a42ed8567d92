#pragma once

// Names the calling thread for debuggers, `top -H` and /proc, so a stuck "decoder-reader" or
// "ovl1-192.168.1.20" can be told apart from the GUI thread.

#include <string_view>

namespace orvella::sys {

// Cut to what the system keeps (15 bytes on Linux). Failures are ignored: a name is a help,
// never a requirement.
void set_thread_name(std::string_view name);

}  // namespace orvella::sys

#pragma once

#include <string_view>

namespace screencapture::common {

// Ends the process with status 1 after one plain (non-structured) log line on stderr. Only
// for programming errors: values that the program itself made and can never be wrong.
[[noreturn]] void FatalPlainLog(std::string_view message);

}  // namespace screencapture::common

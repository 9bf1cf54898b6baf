#pragma once

#include <string>

namespace lopak::http {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
const std::string& CurrentHttpDate();

}  // namespace lopak::http

/*
 * Formats the current UTC time for the Date header once per second and thread; the returned
 * reference shows new text after a later call on that thread.
 */
#include "http/http_date.hpp"

#include <ctime>

namespace lopak::http {

const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached_text.assign(text, length);
    cached_second = now;
  }
  return cached_text;
}

}  // namespace lopak::http

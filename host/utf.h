// Conversions between UTF-8 (the proxy's text) and UTF-16 (the plug-in's program names).
#pragma once

#include <string>
#include <string_view>

namespace host {

// Malformed or overlong sequences become U+FFFD, so that any bytes convert.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace host

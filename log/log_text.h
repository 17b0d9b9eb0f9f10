// Turns posted wide text into the UTF-8 text of one log line.
#pragma once

#include <string>

namespace actors::log {

// Appends `text` to `out` as UTF-8. Control characters (U+0000-U+001F, U+007F-U+009F) become
// "\xHH", so that no text can end a line or start a forged one; values that are no Unicode code
// point (surrogates, anything above U+10FFFF) become U+FFFD. All other text is kept exactly.
void append_log_text(std::string& out, const std::wstring& text);

}  // namespace actors::log

#include "leadin/shown_name.h"

#include <cstddef>

#include "platform/platform.h"
#include "platform/wtf8.h"

namespace leadin {
namespace {

bool IsSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// What ends a line, sends a terminal a command or reorders the text for
// some reader: the C0 and C1 controls and DEL, the line and paragraph
// separators, the bidirectional marks, embeddings, overrides and isolates;
// % itself, which the shown form opens with; and an encoded surrogate
// where names are bytes, which no terminal shows as a character.
bool Hidden(char32_t code) {
    return code < 0x20 || code == 0x7F || code == '%' || (code >= 0x80 && code <= 0x9F) || code == 0x061C ||
           code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           (IsSurrogate(code) && !platform::NamesHoldSurrogates());
}

// The length of the well-formed UTF-8 (or WTF-8, which the Windows part
// holds an unpaired surrogate in) character of two bytes or more that
// starts bytes, and its code point; length 0 where none starts there.
struct Character {
    std::size_t length = 0;
    char32_t code = 0;
};

Character CharacterAt(std::string_view bytes) {
    const std::size_t length = platform::wtf8::SequenceLength(static_cast<unsigned char>(bytes.front()));
    if (length < 2 || bytes.size() < length) {
        return {};
    }
    const char32_t code = platform::wtf8::Decode(bytes.substr(0, length));
    return code == 0xFFFFFFFF ? Character{} : Character{length, code};
}

}  // namespace

// A byte 0x80 to 0x9F outside any well-formed character (a C1 control of a
// single-byte code page) is hidden too.
std::string Shown(std::string_view path) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<unsigned char>(path[i]);
        Character character{1, byte};
        bool hidden = byte <= 0x9F && Hidden(byte);
        if (byte >= 0x80) {
            const Character whole = CharacterAt(path.substr(i));
            if (whole.length != 0) {
                character = whole;
                hidden = Hidden(whole.code);
            }
        }
        for (std::size_t j = 0; j < character.length; ++j) {
            const auto each = static_cast<unsigned char>(path[i + j]);
            if (hidden) {
                shown += '%';
                shown += hex[each >> 4U];
                shown += hex[each & 0x0FU];
            } else {
                shown += static_cast<char>(each);
            }
        }
        i += character.length;
    }
    return shown;
}

}  // namespace leadin

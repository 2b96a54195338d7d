#include "platform/command_line.h"

namespace platform {
namespace {

// A unit's value: a byte of the code page, or a UTF-16 code unit.
constexpr unsigned long Value(char c) { return static_cast<unsigned char>(c); }
constexpr unsigned long Value(char16_t c) { return c; }
constexpr unsigned long Value(wchar_t c) { return static_cast<unsigned long>(c); }

// Unit by unit is character by character even in the double-byte code
// pages: no trail byte is a separator or a double quote.
template <typename Char>
bool IsSeparator(Char c) {
    return Value(c) >= 0x01 && Value(c) <= 0x20;
}

// Takes the next item off the front of rest.
template <typename Char>
std::basic_string<Char> NextItem(std::basic_string_view<Char>& rest) {
    constexpr Char Quote = '"';
    constexpr Char Pair[] = {Quote, Quote};
    for (;;) {
        while (!rest.empty() && IsSeparator(rest.front())) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with(std::basic_string_view<Char>(Pair, 2))) {
            break;
        }
        rest.remove_prefix(2);
    }
    std::basic_string<Char> item;
    while (!rest.empty() && !IsSeparator(rest.front())) {
        if (rest.front() != Quote) {
            item += rest.front();
            rest.remove_prefix(1);
            continue;
        }
        rest.remove_prefix(1);
        const std::size_t close = rest.find(Quote);
        item += rest.substr(0, close);
        rest.remove_prefix(close == std::basic_string_view<Char>::npos ? rest.size() : close + 1);
    }
    return item;
}

}  // namespace

template <typename Char>
std::vector<std::basic_string<Char>> SplitCommandLine(std::basic_string_view<Char> commandLine) {
    std::basic_string_view<Char> rest = commandLine.substr(0, commandLine.find(Char{0}));
    NextItem(rest);  // the program's name
    std::vector<std::basic_string<Char>> arguments;
    for (std::basic_string<Char> item = NextItem(rest); !item.empty(); item = NextItem(rest)) {
        arguments.push_back(std::move(item));
    }
    return arguments;
}

template std::vector<std::string> SplitCommandLine(std::string_view);
template std::vector<std::u16string> SplitCommandLine(std::u16string_view);
template std::vector<std::wstring> SplitCommandLine(std::wstring_view);

}  // namespace platform

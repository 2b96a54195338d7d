#include "platform/command_line.h"

namespace platform {
namespace {

// Byte by byte is character by character here even in the double-byte code
// pages: no trail byte is a separator or a double quote.
bool IsSeparator(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

// Takes the next item off the front of rest.
std::string NextItem(std::string_view& rest) {
    for (;;) {
        while (!rest.empty() && IsSeparator(rest.front())) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with("\"\"")) {
            break;
        }
        rest.remove_prefix(2);
    }
    std::string item;
    while (!rest.empty() && !IsSeparator(rest.front())) {
        if (rest.front() != '"') {
            item += rest.front();
            rest.remove_prefix(1);
            continue;
        }
        rest.remove_prefix(1);
        const std::size_t close = rest.find('"');
        item += rest.substr(0, close);
        rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    }
    return item;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::string_view rest = commandLine.substr(0, commandLine.find('\0'));
    NextItem(rest);  // the program's name
    std::vector<std::string> arguments;
    for (std::string item = NextItem(rest); !item.empty(); item = NextItem(rest)) {
        arguments.push_back(std::move(item));
    }
    return arguments;
}

}  // namespace platform

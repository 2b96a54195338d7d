// Fuzzes the Windows command-line splitter on any line, of bytes and of
// UTF-16 units, checking what must hold of its arguments rather than
// repeating how it splits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"

namespace {

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool IsSeparator(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

// No character escapes another, so a byte is quoted when an odd number of
// double quotes stands before it on the line. The line with each quoted
// separator made an 'X' and each other one a blank splits where the line
// itself splits.
std::string MarkQuotedSeparators(std::string_view line) {
    std::string marked;
    bool quoted = false;
    for (const char c : line.substr(0, line.find('\0'))) {
        if (c == '"') {
            quoted = !quoted;
        }
        marked += !IsSeparator(c) ? c : quoted ? 'X' : ' ';
    }
    return marked;
}

std::u16string Widened(std::string_view bytes) {
    std::u16string units;
    for (const char c : bytes) {
        units += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> arguments = platform::SplitCommandLine(line);

    // The command line as Windows holds it, in UTF-16: on text that the
    // code page holds (here each byte taken as the unit of the same value)
    // it gives the same arguments.
    std::vector<std::u16string> widened;
    widened.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        widened.push_back(Widened(argument));
    }
    Require(platform::SplitCommandLine(std::u16string_view(Widened(line))) == widened);

    std::vector<std::string> marked = arguments;
    for (std::string& argument : marked) {
        Require(!argument.empty());
        Require(argument.find('"') == std::string::npos);
        for (char& c : argument) {
            if (IsSeparator(c)) {
                c = 'X';
            }
        }
    }
    // An argument holds a separator only where the line quoted it.
    Require(platform::SplitCommandLine(std::string_view(MarkQuotedSeparators(line))) == marked);

    // Quoting each argument and joining them again gives the same list.
    std::string joined = "tsleadin.exe";
    for (const std::string& argument : arguments) {
        joined += " \"" + argument + "\"";
    }
    Require(platform::SplitCommandLine(std::string_view(joined)) == arguments);
    return 0;
}

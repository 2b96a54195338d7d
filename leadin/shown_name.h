// A name as the report shows it.
#pragma once

#include <string>
#include <string_view>

namespace leadin {

// The path as the report shows it: each byte of a character that could end
// a line, send a terminal a command or reorder what a reader sees as %HH,
// and % itself too, so that no name can forge or hide a report line and
// each name shown stands for one name only. Every other character, of any
// script, stays as it is.
std::string Shown(std::string_view path);

}  // namespace leadin

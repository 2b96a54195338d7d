#!/bin/sh
# clang-tidy and cppcheck over every source file that the builds compile:
# the host's build in $1 and, when given, the Windows build in $2, whose
# headers come from the mingw-w64 cross compiler; and every C and C++ file
# of the tree in the style of .clang-format.
set -eu
host_build=$1
windows_build=${2:-}
# The files of the file list in a build's compile_commands.json.
compiled() {
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$1/compile_commands.json" | sort -u
}
sources=$(compiled "$host_build" | grep -v "^$(cd "$host_build" && pwd)/")
# clang cannot read the headers that gcc precompiled for the suite: each
# file is analysed as it would compile without them, from its own includes.
analysed=$(mktemp -d)
trap 'rm -rf "$analysed"' EXIT
sed 's/ -Winvalid-pch -include [^ ]*cmake_pch\.hxx//' "$host_build/compile_commands.json" > "$analysed/compile_commands.json"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
(cd "$source_dir" && git ls-files -z '*.cpp' '*.h' '*.c' 2>/dev/null ||
    find . \( -path ./build -o -path ./dist \) -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0) |
    (cd "$source_dir" && xargs -0 -r clang-format --dry-run --Werror)

run-clang-tidy -quiet -p "$analysed" $sources
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
    --inline-suppr --std=c++20 --library=posix --library=googletest \
    --project="$analysed/compile_commands.json" \
    -i"$(cd "$host_build" && pwd)" --suppress=missingIncludeSystem

if [ -n "$windows_build" ]; then
    compiler=x86_64-w64-mingw32-g++-win32
    # Only the C++ library's and the Windows headers: gcc's own intrinsics
    # headers are not for clang.
    includes=$(echo | $compiler -x c++ -E -v - 2>&1 |
        sed -n '/#include <...> search starts here/,/End of search list/p' |
        sed -n 's/^ \(.*\(c++.*\|mingw32\/include\)\)$/--extra-arg=-isystem\1/p')
    windows_sources=$(compiled "$windows_build")
    run-clang-tidy -quiet -p "$windows_build" -extra-arg=--target=x86_64-w64-mingw32 \
        $(echo "$includes" | sed 's/^--extra-arg=/-extra-arg=/') $windows_sources
    cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
        --inline-suppr --std=c++20 --platform=win64 --library=windows -D_WIN32 \
        --project="$windows_build/compile_commands.json" --suppress=missingIncludeSystem
fi

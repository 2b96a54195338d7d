#!/bin/sh
# tests/flag_builds.sh [DIR]
# The tool and its host suite built as packagers build them: a plain build
# (no preset, so warnings are shown and are no errors) with each builder's
# compiler and flags. The two that differ most from the presets' builds
# (Debian's own flags; link-time optimisation with the third level of
# fortification) run the suite too; the others are built.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$source_dir/build/flags}
failures=""

# build NAME RUN [VAR=VALUE...]: configured and built in DIR/NAME with the
# settings given in its environment; with RUN "run", its suite run too.
build() {
    name=$1 run=$2
    shift 2
    dir=$work/$name
    rm -rf "$dir"
    echo "== $name: $*"
    if env "$@" cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=None > "$dir.log" 2>&1 &&
        cmake --build "$dir" -j 2 $([ "$run" = run ] || echo --target tsleadin tsleadin_test) >> "$dir.log" 2>&1 &&
        { [ "$run" != run ] || ctest --test-dir "$dir" -j 2 >> "$dir.log" 2>&1; }; then
        grep -c 'warning:' "$dir.log" | sed "s/^/$name: warnings shown: /"
    else
        tail -n 30 "$dir.log"
        failures="$failures $name"
    fi
}

mkdir -p "$work"
# As dh_auto_configure passes them: the preprocessor's flags with the
# compiler's.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build debian run CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    LDFLAGS="$(flags LDFLAGS)"
build o3 build CFLAGS=-O3 CXXFLAGS=-O3
lto="-O2 -flto=auto -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection"
build lto-fortify3 run CFLAGS="$lto" CXXFLAGS="$lto" LDFLAGS=-flto=auto
build clang build CC=clang CXX=clang++ CFLAGS=-O2 CXXFLAGS=-O2

[ -z "$failures" ] || { echo "FAIL:$failures"; exit 1; }
echo "every builder's flags built the tool and its suite"

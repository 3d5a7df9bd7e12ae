#!/bin/sh
# Installs a build tree into a temporary prefix, builds tests/installed_app.c
# against the installed headers and libraries through pkg-config alone, and
# runs it without any library search path of its own beyond its RUNPATH.
#   install_test.sh BUILD_DIR LIBDIR WITH_DEKA C_COMPILER SOURCE [C flags...]
set -eu
build=$1 libdir=$2 with_deka=$3 cc=$4 source=$5
shift 5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}

# Nothing of the test bed is installed.
if find "$prefix" -name '*fake*' -o -name '*probe*' -o -name 'simhid' -o -name '*test*' | grep .; then
  echo "test-only files were installed" >&2
  exit 1
fi

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
unset PKG_CONFIG_LIBDIR LD_LIBRARY_PATH
# shellcheck disable=SC2046 # pkg-config's output is a word list
"$cc" -std=c11 -Wall -Wextra -Werror -Wpedantic "$@" "$source" -o "$work/installed_app" \
  $(pkg-config --cflags --libs KwApi PellDll) -Wl,-rpath,"$prefix/$libdir"

# No reader service: the listing fails at once. The client folder is ours.
PCSCLITE_CSOCK_NAME=$work/no-pcscd.comm HOME=$work XDG_CONFIG_HOME=$work/config \
  "$work/installed_app" "$(cd "$prefix/$libdir" && pwd -P)" "$with_deka"

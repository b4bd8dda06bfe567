#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR CMAKE CPACK
# What a user of the installed tree and of the .deb gets:
#  1. `cmake --install` into a scratch prefix: library with its SONAME,
#     headers, programs, CMake package, pkg-config file, man page;
#  2. the example host built against that prefix through find_package and
#     through pkg-config, and run;
#  3. the .deb: its dependencies and contents, and `ambrelle demo` run from
#     the unpacked package.
set -euo pipefail
build=$1 src=$2 cmake=$3 cpack=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'liborblib.so.*.*' | head -1)
[[ -n "$lib" ]] || fail "liborblib.so not installed"
# Read to the end (no grep -q on a pipe: with pipefail, objdump killed by
# SIGPIPE once grep has its line would fail the check at random).
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == liborblib.so.0 ]] || fail "SONAME is not liborblib.so.0: $soname"
for f in include/orblib/email_verify.h include/orblib/control.h include/orblib/settings.h include/orblib/verifier.h \
         bin/ambrelle bin/mailsim share/man/man1/ambrelle.1; do
  [[ -e "$prefix/$f" ]] || fail "$f not installed"
done
libdir=$(dirname "$lib")
[[ -f "$libdir/cmake/orblib/orblibConfig.cmake" ]] || fail "CMake package not installed"
[[ -f "$libdir/pkgconfig/orblib.pc" ]] || fail "pkg-config file not installed"
# The licence travels with every way of taking the library.
cmp -s "$src/LICENSE" "$libdir/cmake/orblib/LICENSE" || fail "LICENSE not beside the CMake package"
grep -q '^License: Apache-2.0$' "$libdir/pkgconfig/orblib.pc" || fail "pkg-config file names no licence"
grep -q 'orblib_LICENSE "Apache-2.0"' "$libdir/cmake/orblib/orblibConfig.cmake" || fail "CMake package names no licence"
grep -q '^License: Apache-2.0$' "$prefix/share/doc/ambrelle/copyright" || fail "copyright file not installed"

# The Python module, from the installed tree.
if command -v python3 >/dev/null; then
  py=$(ORBLIB_CONFIG_DIR=$work/home PYTHONPATH=$prefix/lib/python3/dist-packages python3 -c \
       'import orblib; v = orblib.Verifier(); print(v.check("no address here").code_name); v.close()')
  [[ $py == bad_syntax ]] || fail "installed Python module printed: $py"
fi
if [[ -e "$prefix/bin/ambrelle" ]] && "$prefix/bin/ambrelle" serve --help >/dev/null 2>&1; then
  for kind in system user; do
    grep -q "^ExecStart=$prefix/bin/ambrelle serve" "$prefix/lib/systemd/$kind/ambrelle.service" ||
      fail "systemd $kind unit not installed or not naming $prefix/bin/ambrelle"
  done
fi

# The example, both ways. A line without "@" needs no network at all.
for way in find_package pkg-config; do
  out=$work/example-$way
  if [[ $way == find_package ]]; then
    "$cmake" -S "$src/examples" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  else
    PKG_CONFIG_PATH=$libdir/pkgconfig "$cmake" -S "$src/examples" -B "$out" -G Ninja \
      -DUSE_PKG_CONFIG=ON >/dev/null
  fi
  "$cmake" --build "$out" >/dev/null
  result=$(ORBLIB_CONFIG_DIR=$work/home LD_LIBRARY_PATH=$libdir "$out/check_addresses" "no address here")
  grep -q "Bad syntax" <<<"$result" || fail "example ($way) printed: $result"
  modern=$(ORBLIB_CONFIG_DIR=$work/home LD_LIBRARY_PATH=$libdir "$out/verify_addresses" "no address here")
  grep -q "bad_syntax" <<<"$modern" || fail "modern example ($way) printed: $modern"
  echo "example built with $way: $result"
done

# The Debian package.
(cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb | head -1)
[[ -f "$deb" ]] || fail "no .deb produced"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libsodium23 <<<"$depends" || fail "Depends lacks libsodium23: $depends"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/ambrelle ./usr/bin/mailsim ./usr/include/orblib/email_verify.h ./usr/share/man/man1/ambrelle.1 \
         ./usr/share/doc/ambrelle/copyright; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
grep -q 'usr/lib.*/liborblib.so.0' <<<"$contents" || fail "library missing from the package"
dpkg-deb -x "$deb" "$work/root"
demo=$(ORBLIB_CONFIG_DIR=$work/home "$work/root/usr/bin/ambrelle" demo 2>&1) || fail "demo from the package failed: $demo"
echo "$(basename "$deb"): Depends: $depends"
echo "packaging checks passed"

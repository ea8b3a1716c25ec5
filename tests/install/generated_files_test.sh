#!/bin/sh
# The files made for installation, checked in the build tree: the manual pages render without
# warnings, the bash completion completes what the parser accepts, the zsh and fish
# completions parse, the hand-written pages name every option that the programs' --help
# lists, and the desktop entries and the metainfo pass their validators.
#   generated_files_test.sh BUILD_DIR
set -u
build=$1
gen=$build/packaging/linux
bin=$build/bin
fail=0
bad() { echo "FAIL: $*"; fail=1; }

export HOME=$(mktemp -d)
export XDG_STATE_HOME=$HOME/state
trap 'rm -rf "$HOME"' EXIT

# Manual pages: man's own warnings (groff's included) go to standard error.
if command -v man >/dev/null; then
  for page in kestrova.1 kestrova-tray.1 kestrova-local-server.1; do
    warnings=$(MANWIDTH=80 man --warnings -l "$gen/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || bad "$page: $warnings"
  done
else
  echo "man is missing: the pages are not rendered"
fi

# Every sub-command and option of the program's own help is in its page.
for command in $("$bin/kestrova" --help | sed -n 's/^  {\(.*\)}$/\1/p' | tr , ' '); do
  grep -qF "\\fB$(echo "$command" | sed 's/-/\\-/g')\\fR" "$gen/kestrova.1" ||
    bad "kestrova.1 lacks the sub-command $command"
  for option in $("$bin/kestrova" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$(echo "$option" | sed 's/-/\\\\-/g')" "$gen/kestrova.1" ||
      bad "kestrova.1 lacks $option of $command"
  done
done
for option in $("$bin/kestrova-local-server" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$(echo "$option" | sed 's/-/\\\\-/g')" "$gen/kestrova-local-server.1" ||
    bad "kestrova-local-server.1 lacks $option"
done
for option in $("$bin/kestrova-tray" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$(echo "$option" | sed 's/-/\\\\-/g')" "$gen/kestrova-tray.1" ||
    bad "kestrova-tray.1 lacks $option"
done

# bash: the completion function on a command line; the words it offers, sorted.
complete_words() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrova
           [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
    _ "$gen/kestrova.bash" "$@"
}
check() {
  expected=$1
  shift
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || bad "bash completes '$*' to '$got', not '$expected'"
}
check "export-history " kestrova exp
check "--help --server --version " kestrova --
check "" kestrova --server ""
check "run " kestrova --server http://127.0.0.1:1 ru
check "csv txt " kestrova export-history ""
check "" kestrova export-history csv ""
check "--help --output " kestrova export-history csv --
check "browser ip manual " kestrova location ""
check "--help --latitude --longitude " kestrova location manual --
check "" kestrova location manual --latitude ""
check "de en " kestrova language ""
check "--help --once " kestrova run --
check "--limit " kestrova history --l
check "--days --help --open " kestrova stats --
check "" kestrova stats --days ""
mkdir -p "$HOME/files" && touch "$HOME/files/report.csv"
(cd "$HOME/files" && check "report.csv " kestrova export-history csv --output rep)

# zsh, fish and appstreamcli belong to the packaging tools (scripts/setup.sh deb, which CI
# installs before the suite runs); without them those three checks are left out.
if command -v zsh >/dev/null; then
  zsh -n "$gen/_kestrova" || bad "_kestrova does not parse"
else
  echo "zsh is missing: _kestrova is not parsed"
fi
if command -v fish >/dev/null; then
  fish -n "$gen/kestrova.fish" || bad "kestrova.fish does not parse"
else
  echo "fish is missing: kestrova.fish is not parsed"
fi

if command -v desktop-file-validate >/dev/null; then
  for entry in "$gen"/*.desktop; do
    out=$(desktop-file-validate "$entry" 2>&1) || bad "$entry: $out"
  done
fi
if command -v appstreamcli >/dev/null; then
  out=$(appstreamcli validate --no-net --pedantic "$gen"/*.metainfo.xml 2>&1) || bad "metainfo: $out"
else
  echo "appstreamcli is missing: the metainfo is not validated"
fi

# The PNG icons: the sizes of the hicolor theme, each a PNG of its size.
for size in 16 22 24 32 48 64 128 256; do
  png=$(ls "$gen/icons/${size}x$size/"*.png 2>/dev/null)
  [ -n "$png" ] || { bad "no ${size}x$size icon"; continue; }
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x$size" ] || bad "$png is $dims"
done

[ $fail = 0 ] && echo "ok"
exit $fail

#!/usr/bin/env bash
# Turns a staging folder filled by a Windows build into a release, laid out as the update
# server serves it:
#
#   OUT_DIR/download/windows/POS-Marlune-Server-Setup-<version>.exe
#   OUT_DIR/download/windows/manifest.json   {version_name, file, size, sha256}
#
# Usage: scripts/make-release.sh [--version-file FILE] STAGING_DIR [OUT_DIR]
#
# STAGING_DIR holds the install folder's programs exactly as they go to Windows:
#   manager/pos_marlune_server.exe (and its Qt libraries), runtime/mariadb/bin/*.exe,
#   runtime/node/node.exe, runtime/ngrok/ngrok.exe, server/ (app.js, scripts, node_modules).
# OUT_DIR defaults to dist/. The version is read from cmake/Version.cmake, the project's
# one place for it (--version-file names another file of the same form; the tests use it
# to make an older release). Needs makensis (Debian's nsis), cmake and sha256sum.
# See docs/release.md.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version_file=$repo/cmake/Version.cmake

die() {
    echo "make-release: $*" >&2
    exit 1
}

while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --version-file)
        [[ $# -ge 2 ]] || die "--version-file needs a file"
        version_file=$2
        shift 2
        ;;
    *) die "unknown option $1" ;;
    esac
done
if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 [--version-file FILE] STAGING_DIR [OUT_DIR]" >&2
    exit 2
fi
[[ -d $1 ]] || die "staging folder '$1' does not exist"
staging=$(cd "$1" && pwd)
out=${2:-$repo/dist}

for tool in makensis cmake sha256sum; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
[[ -f $version_file ]] || die "version file '$version_file' does not exist"

read -r version version_quad product_version < <(cmake -DVERSION_FILE="$version_file" -P "$repo/installer/version.cmake")
[[ $version =~ ^[0-9]+(\.[0-9]+)+$ ]] || die "version '$version' is not dotted numbers"
[[ $version_quad =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version resource value '$version_quad' is not four numbers"

# --- The staging folder -----------------------------------------------------------------

required=(
    manager/pos_marlune_server.exe
    runtime/mariadb/bin/mariadbd.exe
    runtime/mariadb/bin/mariadb.exe
    runtime/mariadb/bin/mariadb-install-db.exe
    runtime/node/node.exe
    runtime/ngrok/ngrok.exe
    server/app.js
    server/scripts/set-public-url.js
    server/scripts/cloud-sync.js
)
for f in "${required[@]}"; do
    [[ -f $staging/$f ]] || die "the staging folder lacks $f"
    if [[ $f == *.exe ]] && [[ $(head -c 2 "$staging/$f") != MZ ]]; then
        die "$f is not a Windows program"
    fi
done

while IFS= read -r -d '' entry; do
    case $entry in
    manager | runtime | server) ;;
    *) die "unexpected '$entry' at the top of the staging folder (only manager, runtime and server are installed)" ;;
    esac
done < <(find "$staging" -mindepth 1 -maxdepth 1 -printf '%P\0')

files=()
dirs=()
while IFS= read -r -d '' line; do
    type=${line%% *}
    rel=${line#* }
    name=${rel##*/}
    # What Windows cannot hold, or would read differently.
    if [[ $name =~ [\<\>:\"\|\?\*\\] || $name =~ [[:cntrl:]] || $name == *[.\ ] ]]; then
        die "'$rel' has a name Windows cannot hold"
    fi
    # makensis would read "${" in a source path as one of its own definitions.
    [[ $rel != *'${'* ]] || die "'$rel' holds \"\${\", which makensis cannot take"
    base=${name%%.*}
    case ${base^^} in
    CON | PRN | AUX | NUL | COM[1-9] | LPT[1-9]) die "'$rel' has a name Windows reserves" ;;
    esac
    case $type in
    f) files+=("$rel") ;;
    d) dirs+=("$rel") ;;
    l) die "'$rel' is a symbolic link; the staging folder must hold plain files" ;;
    *) die "'$rel' is not a plain file or folder" ;;
    esac
done < <(find "$staging" -mindepth 1 -printf '%y %P\0')

# The third-party notices travel with every release, from the repository's licenses/, beside
# the manager (manager\licenses\); the staging folder must not bring its own.
[[ ! -e $staging/manager/licenses ]] || die "the staging folder has manager/licenses; the release adds it from licenses/"
declare -A source_of=()
notices=0
for f in "$repo"/licenses/*; do
    [[ -f $f ]] || continue
    rel=manager/licenses/${f##*/}
    files+=("$rel")
    source_of[$rel]=$f
    notices=$((notices + 1))
done
((notices > 0)) || die "the repository's licenses/ folder is empty"
dirs+=(manager/licenses)

# Windows does not tell names apart by case.
clash=$(printf '%s\n' "${files[@]}" "${dirs[@]}" | sort -f | uniq -di | head -n 1)
[[ -z $clash ]] || die "'$clash' exists twice, differing only by case"

# --- The installer ----------------------------------------------------------------------

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nsis() { printf '%s' "${1//\$/\$\$}"; } # a text inside an NSIS string
# A relative path inside an NSIS string, with Windows separators, into $q: no subshell, as
# the loops below run once for each of thousands of files.
quote() {
    q=${1//\$/\$\$}
    q=${q//\//\\}
}

mapfile -t sorted_files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)
# Folders deepest first, so that each is empty by the time the uninstaller reaches it.
mapfile -t sorted_dirs < <(printf '%s\n' "${dirs[@]}" | awk -F/ '{ print NF "\t" $0 }' |
    LC_ALL=C sort -t$'\t' -k1,1nr -k2 | cut -f2-)

# The manager is written last, under a temporary name, by the installer itself
# (MARLUNE_INSTALL_MANAGER): only when every other file is in place does it replace the old one.
manager_exe=manager/pos_marlune_server.exe

# The length of $1 in UTF-16 code units, what NSIS's StrLen counts, into $n: its UTF-8 bytes
# less the continuation bytes (one per character), plus one for each four-byte character.
utf16_length() {
    local LC_ALL=C t
    t=${1//[$'\x80'-$'\xbf']/}
    n=${#t}
    t=${1//[^$'\xf0'-$'\xf7']/}
    n=$((n + ${#t}))
}

# For MARLUNE_SHIPPED: every entry of the list (folders with a trailing "\"), grouped by
# length, so that a look-up compares only the entries of its own length.
declare -A by_length=()
for entry in "${sorted_files[@]}" "${sorted_dirs[@]/%/\/}"; do # folders end in "/" here
    utf16_length "$entry"
    quote "$entry"
    by_length[$n]+=$q$'\n'
done
mapfile -t lengths < <(printf '%s\n' "${!by_length[@]}" | sort -n)

{
    echo "; Generated by scripts/make-release.sh from $(nsis "$staging"); do not edit."
    echo "!macro MARLUNE_INSTALL_FILES"
    for d in "${sorted_dirs[@]}"; do
        quote "$d"
        echo "    CreateDirectory \"\$INSTDIR\\$q\""
    done
    # From here on the error flag means a file that could not be written.
    echo "    ClearErrors"
    current=
    for f in "${sorted_files[@]}"; do
        [[ $f != "$manager_exe" ]] || continue
        dir=${f%/*} # every file is in manager/, runtime/ or server/
        if [[ $dir != "$current" ]]; then
            quote "$dir"
            echo "    SetOutPath \"\$INSTDIR\\$q\""
            current=$dir
        fi
        # The source is read by makensis as it stands (no "$" escapes there).
        quote "${f##*/}"
        echo "    File \"/oname=$q\" \"${source_of[$f]:-$staging/$f}\""
    done
    echo "!macroend"
    echo "!macro MARLUNE_INSTALL_MANAGER"
    echo "    SetOutPath \"\$INSTDIR\\manager\""
    echo "    File \"/oname=pos_marlune_server.exe.new\" \"$staging/$manager_exe\""
    echo "!macroend"
    echo "!macro MARLUNE_LIST_FILES"
    for f in "${sorted_files[@]}"; do
        quote "$f"
        echo "    FileWriteUTF16LE \$List \"$q\$\\r\$\\n\""
    done
    echo "!macroend"
    echo "!macro MARLUNE_LIST_DIRS"
    for d in "${sorted_dirs[@]}"; do
        quote "$d"
        echo "    FileWriteUTF16LE \$List \"$q\\\$\\r\$\\n\""
    done
    echo "!macroend"
    # Whether a list entry $R0 is shipped by this release: jumps to "shipped" or returns.
    # (StrCmp ignores case, as Windows does with names.)
    echo "!macro MARLUNE_SHIPPED"
    echo "    StrLen \$R3 \$R0"
    for n in "${lengths[@]}"; do
        echo "    IntCmp \$R3 $n length_$n"
    done
    echo "    Return"
    for n in "${lengths[@]}"; do
        echo "length_$n:"
        while IFS= read -r q; do
            [[ -z $q ]] || echo "    StrCmp \$R0 \"$q\" shipped"
        done <<<"${by_length[$n]}"
        echo "    Return"
    done
    echo "!macroend"
} >"$work/installer-files.nsh"

file=POS-Marlune-Server-Setup-$version.exe
target=$out/download/windows
mkdir -p "$target"

makensis -V2 -WX -INPUTCHARSET UTF8 \
    -DVERSION="$version" -DVERSION_QUAD="$version_quad" -DPRODUCT_VERSION="$product_version" \
    -DOUTFILE="$work/$file" -DICON="$repo/src/platform/win/resources/marlune.ico" \
    -DFILES="$work/installer-files.nsh" \
    "$repo/installer/marlune.nsi" >"$work/makensis.log" || {
    cat "$work/makensis.log" >&2
    die "makensis failed"
}

size=$(stat -c %s "$work/$file")
sha256=$(sha256sum "$work/$file" | cut -d' ' -f1)

# The installer first, then the manifest that announces it, each renamed into place: a
# server reading the folder meanwhile never announces a file that is not whole.
mv -f "$work/$file" "$target/$file.part"
mv -f "$target/$file.part" "$target/$file"
printf '{\n  "version_name": "%s",\n  "file": "%s",\n  "size": %s,\n  "sha256": "%s"\n}\n' \
    "$version" "$file" "$size" "$sha256" >"$target/manifest.json.part"
mv -f "$target/manifest.json.part" "$target/manifest.json"

echo "make-release: $target/$file ($size bytes, ${#files[@]} files)"
echo "make-release: $target/manifest.json (version $version, sha256 $sha256)"

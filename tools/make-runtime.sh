#!/bin/sh
# Assembles a Linux stand-in of the install folder's runtime:
#
#   INSTALL_DIR/runtime/mariadb/bin/mariadb-install-db   wrapper around Debian's tool
#   INSTALL_DIR/runtime/mariadb/bin/mariadbd             wrapper around Debian's server
#   INSTALL_DIR/runtime/mariadb/bin/mariadb              wrapper around Debian's client
#   INSTALL_DIR/runtime/mariadb/bin/aria_chk             wrapper around Debian's Aria checker
#   INSTALL_DIR/runtime/node/node                        link to the system's node
#   INSTALL_DIR/server                                   the web server, with its production
#                                                        dependencies installed (npm ci)
#
# The wrappers accept exactly what the Windows programs accept, so the manager passes the
# same arguments on both systems. Every wrapper ends in `exec`: killing it kills the real
# program, not a shell that would leave it running.
#
# Usage: tools/make-runtime.sh [--no-server] INSTALL_DIR
# Safe to run again: wrappers are rewritten, the server files are refreshed, and `npm ci`
# runs only when package-lock.json (or the node version) changed since the last run.
set -eu

usage() {
    echo "usage: $0 [--no-server] INSTALL_DIR" >&2
    exit 2
}

with_server=1
install_dir=
for arg in "$@"; do
    case $arg in
    --no-server) with_server=0 ;;
    -h | --help) usage ;;
    -*) echo "make-runtime: unknown option $arg" >&2; usage ;;
    *)
        [ -z "$install_dir" ] || usage
        install_dir=$arg
        ;;
    esac
done
[ -n "$install_dir" ] || usage

repo_dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd -P)
mkdir -p "$install_dir"
install_dir=$(CDPATH='' cd -- "$install_dir" && pwd -P)
if [ "$install_dir" = "$repo_dir" ]; then
    echo "make-runtime: INSTALL_DIR must not be the source tree" >&2
    exit 1
fi

find_program() {
    # Debian puts mariadbd in /usr/sbin, which is not on every user's PATH.
    for dir in $(printf '%s' "$PATH" | tr ':' ' ') /usr/sbin /usr/bin /sbin /bin; do
        if [ -x "$dir/$1" ] && [ ! -d "$dir/$1" ]; then
            printf '%s\n' "$dir/$1"
            return 0
        fi
    done
    echo "make-runtime: $1 not found (install the Debian packages mariadb-server mariadb-client)" >&2
    return 1
}

real_install_db=$(find_program mariadb-install-db)
real_mariadbd=$(find_program mariadbd)
real_client=$(find_program mariadb)
real_aria_chk=$(find_program aria_chk)
real_node=$(command -v node) || { echo "make-runtime: node not found" >&2; exit 1; }
real_node=$(readlink -f "$real_node")

for p in "$real_install_db" "$real_mariadbd" "$real_client" "$real_aria_chk"; do
    case $p in
    *"'"*) echo "make-runtime: unsupported path $p" >&2; exit 1 ;;
    esac
done

bin_dir=$install_dir/runtime/mariadb/bin
mkdir -p "$bin_dir" "$install_dir/runtime/node"

# write_file PATH: writes stdin to PATH through a temporary file, executable.
write_file() {
    cat >"$1.tmp.$$"
    chmod 0755 "$1.tmp.$$"
    mv -f "$1.tmp.$$" "$1"
}

# --- mariadb-install-db ----------------------------------------------------------------
write_file "$bin_dir/mariadb-install-db" <<WRAPPER
#!/bin/sh
# Stand-in for mariadb-install-db.exe: --datadir=DIR --password=ROOT_PASSWORD --port=N.
# Creates the system tables in an empty DIR and gives root (localhost, 127.0.0.1, ::1)
# the password. The password travels to the bootstrap as a hex literal (so any text works)
# in a private SQL file that is unlinked as soon as it is open: the bootstrap reads it
# through the open descriptor, and nothing with the password stays on disk, however this
# ends. Debian's tool runs in this script's process group, which the manager ends whole
# when it calls the creation off (SIGTERM first: the private folder is then removed too).
set -u
REAL='$real_install_db'
WRAPPER
cat >>"$bin_dir/mariadb-install-db" <<'WRAPPER'
fail() {
    echo "mariadb-install-db: $*" >&2
    exit 1
}
datadir=
password=
for arg in "$@"; do
    case $arg in
    --datadir=*) datadir=${arg#--datadir=} ;;
    --password=*) password=${arg#--password=} ;;
    --port=*) ;; # the server receives its port on its own command line
    *) fail "unknown option '$arg'" ;;
    esac
done
[ -n "$datadir" ] || fail "--datadir is required"
if [ -e "$datadir" ]; then
    [ -d "$datadir" ] || fail "data directory '$datadir' is not a directory"
    [ -z "$(ls -A "$datadir")" ] || fail "data directory '$datadir' is not empty"
fi

umask 077
# A private folder for the password file, the log and the bootstrap server's temporary
# tables (a server starting elsewhere empties a shared tmpdir of its "#sql" files).
work=$(mktemp -d "${TMPDIR:-/tmp}/marlune-install-db.XXXXXXXX") || fail "cannot create a temporary folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
sql=$work/password.sql
log=$work/output.log
hex=$(printf '%s' "$password" | od -An -v -tx1 | tr -d ' \n')
{
    echo "UPDATE mysql.global_priv SET priv = JSON_SET(priv, '$.plugin', 'mysql_native_password', '$.authentication_string', PASSWORD(X'$hex')) WHERE User = 'root';"
    echo "FLUSH PRIVILEGES;"
} >"$sql"
exec 3<"$sql"
rm -f "$sql"

# Debian's tool does not quote the data folder everywhere, so a path with blanks fails:
# it is given a link to the folder from the private work folder instead.
target=$datadir
case $datadir in
*[[:space:]]*)
    mkdir -p "$datadir" || fail "cannot create the data directory '$datadir'"
    ln -s "$(cd "$datadir" && pwd)" "$work/datadir" || fail "cannot link the data directory"
    target=$work/datadir
    ;;
esac

user_opt=
[ "$(id -u)" -ne 0 ] || user_opt=--user=root
TMPDIR=$work "$REAL" --no-defaults $user_opt "--datadir=$target" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve --extra-file=/dev/fd/3 >"$log" 2>&1
code=$?
if [ $code -ne 0 ]; then
    # Debian's tool explains itself at length; keep its text, then one line that says it all.
    cat "$log"
    fail "cannot create the database files in '$datadir' (exit code $code)"
fi
echo "mariadb-install-db: database files created in '$datadir'"
WRAPPER

# --- mariadbd --------------------------------------------------------------------------
write_file "$bin_dir/mariadbd" <<WRAPPER
#!/bin/sh
# Stand-in for mariadbd.exe. The arguments pass through unchanged; --no-defaults (or
# another option-file option) stays first, as the server requires. Added: --user=root
# when run as root (the server refuses root otherwise) and a private abstract socket
# named after the port, so servers never share /run/mysqld. Temporary tables go to the
# folder DATADIR.tmp beside the data folder: a server that starts empties its tmpdir of
# "#sql" files, which would break another server sharing /tmp.
REAL='$real_mariadbd'
WRAPPER
cat >>"$bin_dir/mariadbd" <<'WRAPPER'
port=3306
datadir=
for arg in "$@"; do
    case $arg in
    --port=*) port=${arg#--port=} ;;
    --datadir=*) datadir=${arg#--datadir=} ;;
    esac
done
if [ -n "$datadir" ]; then
    TMPDIR=${datadir%/}.tmp
    mkdir -p "$TMPDIR" && chmod 0700 "$TMPDIR" && export TMPDIR
fi
first=
case ${1:-} in
--no-defaults | --defaults-file=* | --defaults-extra-file=* | --print-defaults)
    first=$1
    shift
    ;;
esac
if [ "$(id -u)" -eq 0 ]; then
    exec "$REAL" ${first:+"$first"} --user=root "--socket=@marlune-mariadb-$port" "$@"
fi
exec "$REAL" ${first:+"$first"} "--socket=@marlune-mariadb-$port" "$@"
WRAPPER

# --- mariadb (client) ------------------------------------------------------------------
write_file "$bin_dir/mariadb" <<WRAPPER
#!/bin/sh
# Stand-in for mariadb.exe: no option files, everything else (MYSQL_PWD included) as given.
exec '$real_client' --no-defaults "\$@"
WRAPPER

# --- aria_chk --------------------------------------------------------------------------
write_file "$bin_dir/aria_chk" <<WRAPPER
#!/bin/sh
# Stand-in for aria_chk.exe: no option files of the machine, everything else as given.
exec '$real_aria_chk' --no-defaults "\$@"
WRAPPER

# --- node ------------------------------------------------------------------------------
ln -sfn "$real_node" "$install_dir/runtime/node/node"

echo "make-runtime: runtime ready in $install_dir/runtime"

[ "$with_server" -eq 1 ] || exit 0

# --- web server ------------------------------------------------------------------------
src=$repo_dir/server
dst=$install_dir/server
mkdir -p "$dst"
if [ "$(cd "$src" && pwd -P)" = "$(cd "$dst" && pwd -P)" ]; then
    echo "make-runtime: INSTALL_DIR/server is the source folder itself; choose another INSTALL_DIR" >&2
    exit 1
fi
# Replace everything but the installed dependencies, so removed files do not linger.
find "$dst" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} +
(cd "$src" && tar -cf - --exclude=./node_modules .) | (cd "$dst" && tar -xf -)

stamp=$dst/node_modules/.marlune-lock-stamp
want=$( (cat "$src/package-lock.json"; node --version) | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "make-runtime: server dependencies up to date"
else
    (cd "$dst" && npm ci --omit=dev --omit=peer --no-audit --no-fund --prefer-offline --loglevel=error)
    printf '%s\n' "$want" >"$stamp"
    echo "make-runtime: server dependencies installed"
fi
echo "make-runtime: web server ready in $dst"

#!/bin/sh
# The manual page's recipe for converting many files on several machines with GNU parallel,
# run as written against a real ssh server: sshd started on a free port of this machine with a
# throwaway host key and client key, reached as localhost, so that parallel transfers each
# input, runs the conversion there and returns its output (--trc; a login of ":" alone would
# transfer nothing). Every output must equal a conversion of its input alone, names with
# spaces included; the damaged file returns none and counts in the exit status, which is the
# number of files that failed; the job log lists every file.
# Arguments: the built program, the source folder.
set -u
program=$1 source_dir=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for tool in /usr/sbin/sshd ssh ssh-keygen parallel rsync python3; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool not found (scripts/deps.sh installs openssh-server openssh-client parallel rsync)" >&2; exit 1; }
done
recipe=$(awk '/^\.\\" The recipe for many machines/ { inside = 1; next }
  inside && /^\.fi/ { exit }
  inside && !/^\.nf/ { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\"); print }' "$source_dir/sgi2anymap.1")
[ -n "$recipe" ] || { echo "FAIL: no recipe for many machines in sgi2anymap.1" >&2; exit 1; }
case $recipe in *--sshloginfile\ nodes.txt*--trc*) ;; *) echo "FAIL: the recipe has no --sshloginfile nodes.txt and --trc: $recipe" >&2; exit 1 ;; esac

tmp=$(mktemp -d) || exit 1
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$tmp"' EXIT
# The server and its keys. A server run by root needs the folder it drops privileges into.
[ "$(id -u)" -ne 0 ] || [ -d /run/sshd ] || mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$tmp/id" || exit 1
cp "$tmp/id.pub" "$tmp/authorized_keys"
mkdir "$tmp/remote"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The remote side's home, where parallel keeps its work folders, is the test's own.
cat >"$tmp/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv HOME=$tmp/remote
EOF
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
server=$!
login="ssh -i $tmp/id -p $port -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR localhost"
tries=0
until $login true 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || { echo "FAIL: the ssh server does not answer:" >&2; cat "$tmp/sshd.log" >&2; exit 1; }
  sleep 0.1
done
echo "2/$login" >"$tmp/nodes.txt"

# The images: samples in a folder and a subfolder whose name has a space, and a damaged one.
real=$source_dir/tests/cases/real
mkdir -p "$tmp/images/sub folder"
cp "$real/pillow-hopper.sgi" "$real/gen-im6-gray16.sgi" "$real/kimageformats-testcard_rgba.rgb" "$tmp/images/"
cp "$real/pillow-hopper.bw" "$tmp/images/sub folder/hopper gray.bw"
cp "$real/gen-ffmpeg-hopper-rle.sgi" "$tmp/images/sub folder/RLE.SGI"
cp "$source_dir/tests/cases/bad/pillow-crash-754d9c7e.sgi" "$tmp/images/broken.sgi"
cp "$tmp/nodes.txt" "$tmp/images/"

# The recipe, with the program by its path: the remote side's PATH does not have it.
recipe=$(printf '%s\n' "$recipe" | sed "s|'sgi2anymap |'$program |")
(cd "$tmp/images" && HOME=$tmp sh -c "$recipe") >"$tmp/out" 2>"$tmp/err"
recipe_status=$?
[ "$recipe_status" -eq 1 ] || { fail "exit status $recipe_status, expected 1 (one file failed):"; cat "$tmp/err" >&2; }
[ -s "$tmp/out" ] && fail "standard output not empty: $(cat "$tmp/out")"
grep -q "RLE error" "$tmp/err" || { fail "the damaged file's message is not on standard error:"; cat "$tmp/err" >&2; }
for input in pillow-hopper.sgi gen-im6-gray16.sgi kimageformats-testcard_rgba.rgb "sub folder/hopper gray.bw" \
  "sub folder/RLE.SGI"; do
  "$program" -quiet "$tmp/images/$input" >"$tmp/expected" || fail "$input does not convert on its own"
  cmp -s "$tmp/expected" "$tmp/images/$input.pnm" || fail "$input.pnm differs from a conversion of $input alone"
  grep -qF "./$input" "$tmp/images/convert.log" || fail "$input is not in the job log"
done
[ -e "$tmp/images/broken.sgi.pnm" ] && fail "the damaged file has an output"
[ "$(find "$tmp/images" -name '*.pnm' | wc -l)" -eq 5 ] || fail "other outputs than the five: $(find "$tmp/images" -name '*.pnm')"
[ -z "$(find "$tmp/remote" -name '*.sgi' -o -name '*.pnm')" ] || fail "files left on the remote side"
exit $status

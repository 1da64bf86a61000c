#!/usr/bin/env bash
# start.sh DIR - start the test SMTP server and a private Dovecot (POP3 with
# STLS, POP3S) on loopback.  Writes DIR/smtp.ports, DIR/pop3.ports and the
# PIDs to stop into DIR/servers.pid.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bash "$here/certs.sh" "$dir"
: >"$dir/servers.pid"

# SMTP: ephemeral ports, announced by the server itself.
setsid /usr/bin/python3 "$here/smtp_server.py" "$dir" </dev/null >"$dir/smtp.out" 2>&1 &
echo $! >>"$dir/servers.pid"

# Dovecot cannot announce a port 0 listener: take two free ports from the kernel.
read -r p_plain p_ssl < <(/usr/bin/python3 - <<'PY'
import socket
s = [socket.socket() for _ in range(2)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])
PY
)
mkdir -p "$dir/dovecot/run" "$dir/dovecot/state" "$dir/dovecot/home"
chmod 777 "$dir/dovecot/home"
chmod o+x "$dir" "$dir/dovecot"
printf 'cvuser:{PLAIN}cv-secret-1\n' >"$dir/dovecot/passwd"
chmod 644 "$dir/dovecot/passwd"
# As root Dovecot drops to its own users; otherwise everything runs as us.
if [ "$(id -u)" = 0 ]; then
    internal=dovecot login=dovenull uid=dovecot gid=dovecot group=dovecot
else
    internal=$(id -un) login=$(id -un) uid=$(id -u) gid=$(id -g) group=$(id -gn)
fi
sed -e "s|@DIR@|$dir|g" -e "s|@PLAIN@|$p_plain|" -e "s|@SSL@|$p_ssl|" \
    -e "s|@INTERNAL@|$internal|" -e "s|@LOGIN@|$login|" -e "s|@UID@|$uid|" -e "s|@GID@|$gid|" -e "s|@GROUP@|$group|" \
    "$here/dovecot.conf.in" >"$dir/dovecot/dovecot.conf"
/usr/sbin/dovecot -c "$dir/dovecot/dovecot.conf" </dev/null >>"$dir/dovecot.out" 2>&1
for _ in $(seq 100); do
    [ -s "$dir/dovecot/run/master.pid" ] && [ -s "$dir/smtp.ports" ] && break
    sleep 0.1
done
cat "$dir/dovecot/run/master.pid" >>"$dir/servers.pid"
echo "$p_plain $p_ssl" >"$dir/pop3.ports"
# Wait until Dovecot listens.
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$p_plain") 2>/dev/null && break
    sleep 0.1
done
[ -s "$dir/smtp.ports" ] || { echo "SMTP server did not start" >&2; cat "$dir/smtp.out" >&2; exit 1; }

#!/usr/bin/env bash
# The platform client WyAgent: registration with the host facts, a refresh, an update, one instance only,
# and the identity reset.
set -euo pipefail
source "$DEMO_TOOLS/demo_lib.sh"

echo
echo "=== WyAgent, the platform client ==="

host="$DEMO_WORK/host"
bin="$DEMO_WORK/install/bin"
export WINHOST_DIR="$host"
mkdir -p "$bin"
cp "$DEMO_BUILD_DIR/platform_client/WyAgent" "$bin/"
# The stand-in updater: records the arguments it was started with.
cat >"$bin/Kestrune.exe" <<'UPDATER'
#!/bin/sh
printf '%s\n' "$0" "$@" > "$(dirname "$0")/updater.args.tmp"
mv "$(dirname "$0")/updater.args.tmp" "$(dirname "$0")/updater.args"
UPDATER
chmod 755 "$bin/Kestrune.exe"

# The demo host: the default machine, with a host id for this client.
"$DEMO_BUILD_DIR/tools/winhost_tool/winhost_tool" show >/dev/null
appdata="$host/drives/C/ProgramData"
mkdir -p "$appdata/marsoli"
printf 'demo-host-0001' >"$appdata/marsoli/hostid"

key=$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=' | head -c 32)
while [ ${#key} -lt 32 ]; do key="${key}0"; done
cat >"$DEMO_WORK/install/cd_agent.conf" <<CONF
ServerIP=127.0.0.1
ClientName=demo-client
UserName=demo-user
ApiKey=demo-api
ClientType=1
EnableCrypto=1
LinkKey=$key
CONF
chmod 600 "$DEMO_WORK/install/cd_agent.conf"
printf 'LinkKey=%s\n' "$key" >"$DEMO_WORK/link.key"

demo_server --platform --key-file "$DEMO_WORK/link.key"
cat >"$bin/wyagentd.conf" <<CONF
ServerIP=127.0.0.1
ServerPort=$DEMO_PORT
ConnectionType=1
HeartBeatPeriod=5
ConnectTimeout=5
ReadTimeout=5000
WriteTimeout=5000
ReadQueueSize=100
WriteQueueSize=100
WorkThreadNum=5
CONF
log="$DEMO_WORK/server.log"
addresses() { "$DEMO_BUILD_DIR/tools/winhost_tool/winhost_tool" show | grep -c '^    [0-9]' || true; }
system_log() { cat "$appdata"/velbrin-winagent/WyAgent/system_*.log 2>/dev/null; }

demo_step "1. WyAgent starts and registers the host (handshake, encrypted link)"
demo_say "host directory: $host (the default simulated machine)" \
         "installation:   $DEMO_WORK/install (bin/WyAgent, bin/wyagentd.conf, bin/Kestrune.exe, cd_agent.conf)" \
         "management platform: qov_test_server --platform on 127.0.0.1:$DEMO_PORT"
"$bin/WyAgent" >"$DEMO_WORK/wyagent.out" 2>&1 &
agent=$!
DEMO_PIDS+=($agent)
demo_wait 15 grep -q '^handshake ' "$log" || { echo "no handshake arrived"; exit 1; }
sleep 0.2
grep '^handshake ' "$log" | sed 's/^/    /'
document() { sed -n '/^handshake /,/^}/p' "$log"; }
demo_say "identity and facts in the document:"
document | grep -E '^  "(api_key|client_name|client_type|cpu_number|mem_total|mem_free|os_type|sysname|user_name|version)"' |
  sed 's/^  /      /' || true
demo_say "disks (disks_config):"
if document | grep -q '^  "disks_config" : null'; then
  demo_say "  (no disks reported)"
else
  document | sed -n '/"disks_config"/,/"finger_print"/p' |
    grep -E '"(name|disk_serial|total_size|volume_name|access_path)"' | sed 's/^ */        /' || true
fi
demo_say "adapters (net_config):"
document | sed -n '/"net_config"/,/"os_type"/p' | grep -E '"(macaddr|ip|mask|gateway|name)"' |
  sed 's/^ */        /' || true

demo_step "2. The platform asks for a refresh (packet id 1099511627783)"
demo_request "refresh 0 1099511627783"
demo_wait 15 grep -q '^reply 0 id=1099511627783' "$log" || { echo "no refresh answer"; exit 1; }
grep '^reply 0 id=1099511627783' "$log" | sed 's/^/    /'
demo_say "the answer carries the same facts, under the request's packet id"

demo_step "3. The platform tells the client to update (https on, port 8000)"
demo_request "update 0 7 1 8000"
demo_wait 15 test -f "$bin/updater.args" || { echo "the updater did not run"; exit 1; }
demo_say "the stand-in updater was started with these arguments:"
sed 's/^/      /' "$bin/updater.args"

demo_step "4. A second WyAgent on the same host ends at once"
set +e
timeout 15 "$bin/WyAgent" >"$DEMO_WORK/second.out" 2>&1
code=$?
set -e
demo_say "second instance ended with code $code, logging:"
system_log | grep 'wyclient is already running' | tr -d '\r' | sed 's/^/      /' || true

demo_step "5. A reset marker removes the identity"
kill "$agent"
wait "$agent" 2>/dev/null || true
touch "$appdata/reset.conf"
chmod 600 "$appdata/reset.conf"
demo_say "before: host id file $(test -f "$appdata/marsoli/hostid" && echo present || echo missing)," \
         "        cd_agent.conf $(test -f "$DEMO_WORK/install/cd_agent.conf" && echo present || echo missing)," \
         "        addresses: $(addresses)"
set +e
timeout 15 "$bin/WyAgent" >"$DEMO_WORK/reset.out" 2>&1
code=$?
set -e
demo_say "WyAgent ended its start-up with code $code after the reset (no identity left, so it did not start):" \
         "after:  host id file $(test -f "$appdata/marsoli/hostid" && echo present || echo removed)," \
         "        cd_agent.conf $(test -f "$DEMO_WORK/install/cd_agent.conf" && echo present || echo removed)," \
         "        reset marker $(test -f "$appdata/reset.conf" && echo present || echo removed)," \
         "        addresses: $(addresses)"
system_log | grep -E 'ResetFile is exist|Init\|_CheckResetClientInfo|Init failed' | tr -d '\r' | sed 's/^/      /' || true

demo_request "quit"
echo
echo "WyAgent part done."

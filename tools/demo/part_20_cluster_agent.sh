#!/usr/bin/env bash
# The cluster agent qov_win_agent against the test management server as a cluster server: the handshake,
# resources recorded and started, a service stopped from outside and reported, a status request, a stop,
# a quorum disk set and its counter read, one instance only.
set -euo pipefail
source "$DEMO_TOOLS/demo_lib.sh"

echo
echo "=== qov_win_agent, the cluster agent ==="

scale=10
host="$DEMO_WORK/host"
bin="$DEMO_WORK/install/bin"
export WINHOST_DIR="$host"
export BL_TIME_SCALE=$scale
mkdir -p "$bin"
cp "$DEMO_BUILD_DIR/agent/core/qov_win_agent" "$bin/"
tool() { "$DEMO_BUILD_DIR/tools/winhost_tool/winhost_tool" "$@"; }
tool show >/dev/null

key=$(head -c 24 /dev/urandom | base64 | tr -d '\n/+=' | head -c 32)
while [ ${#key} -lt 32 ]; do key="${key}0"; done
cat >"$DEMO_WORK/install/cd_agent.conf" <<CONF
ServerIP=127.0.0.1
ClientUuid=demo-cluster-node-1
ClientName=demo-node-1
EnableCrypto=1
LinkKey=$key
CONF
chmod 600 "$DEMO_WORK/install/cd_agent.conf"
printf 'LinkKey=%s\n' "$key" >"$DEMO_WORK/link.key"

demo_server --key-file "$DEMO_WORK/link.key"
cat >"$bin/qovagent.conf" <<CONF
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
HostName=demo-node-1
LogPath=unused
LogOutLevel=2
DoubleLinkFlag=0
CONF
log="$DEMO_WORK/server.log"

# One frame line of the server, shortened to what matters.
show_frames() { sed -E 's/^frame 0 (id=[0-9]+) ([a-z]+) source=1 class=7\.6 payload_size=[0-9]+ text_size=[0-9]+/    \2 \1/'; }
# ask ID JSON: sends a control request and shows its reply.
ask() {
  local id=$1
  shift
  local text="$*"
  [ ${#text} -gt 150 ] && text="${text:0:150}..."
  demo_say "request id=$id: $text"
  demo_request "request 0 $id $*"
  demo_wait 90 grep -q "^frame 0 id=$id reply" "$log" || { echo "no reply to request $id"; exit 1; }
  grep "^frame 0 id=$id reply" "$log" | show_frames | cut -c1-400
}

mysql_state() { tool show | awk '$1 == "MySQL57" { print $2 }'; }
vip_state() { tool show | grep -q '192\.0\.2\.80/' && echo present || echo absent; }
disk3_state() { tool disk list | awk '$1 == 3 { print $2 }'; }
# Its volume: mounted or not, shown or hidden, its paths.
g_state() { tool volume list | awk -F'\t' '$8 ~ /^3@/ { print "(volume " $6 ", " $7 ", paths " ($9 == "" ? "none" : $9) ")" }'; }
host_state() {
  demo_say "host now: MySQL57 $(mysql_state), virtual IP 192.0.2.80 $(vip_state), SAN disk 3 $(disk3_state) $(g_state)"
}

demo_step "1. qov_win_agent starts and sends its handshake (encrypted link)"
demo_say "host directory: $host (the default simulated machine)" \
         "installation:   $DEMO_WORK/install (bin/qov_win_agent, bin/qovagent.conf, cd_agent.conf)" \
         "cluster server: qov_test_server on 127.0.0.1:$DEMO_PORT" \
         "the clock runs $scale times faster (BL_TIME_SCALE=$scale): the check's 40 s hold-off takes about 4 s"
"$bin/qov_win_agent" >"$DEMO_WORK/agent.out" 2>&1 &
agent=$!
DEMO_PIDS+=($agent)
demo_wait 30 grep -q '^frame 0 id=0 handshake' "$log" || { echo "no handshake arrived"; exit 1; }
grep '^frame 0 id=0 handshake' "$log" | show_frames | cut -c1-400

sections='"net":[{"ip":"192.0.2.80","mask":"255.255.255.0","gateway":"","mac":"00:1a:2b:3c:4d:5e","cur_status":2,"expected_status":1}],'
sections+='"service":[{"servicename":"mysql","is_selfdefine":false,"priority":1,"subservice":[{"sub_service_name":"MySQL57","cur_status":1,"expected_status":1,"priority":1}]}],'
sections+='"storage":[{"serial_id":"600507680c808044a800000000000014","is_mirror_iscsi":0,"current_status":2,"expected_status":1,"disk_name":"\\\\?\\PhysicalDrive3","vol_list":[{"offset":"135266304","vol_name":"G","expected_status":1,"current_status":1,"access_path_list":[{"access_path":"G"}]}]}]'

demo_step "2. The server records a service, a virtual IP and a SAN disk, then starts them"
host_state
ask 11 "{\"control_type\":4,\"control_code\":5,$sections}"
ask 12 "{\"control_type\":4,\"control_code\":9,$sections}"
host_state

demo_step "3. The host tool stops MySQL57 behind the agent's back; the next report shows it (and only it)"
tool service set MySQL57 stopped
demo_say "MySQL57 is now $(mysql_state); waiting for the periodic report (every 5 s, sped up)"
demo_wait 60 grep -q '^frame 0 id=0 report.*MySQL57' "$log" || { echo "no report arrived"; exit 1; }
grep '^frame 0 id=0 report.*MySQL57' "$log" | head -1 | show_frames | cut -c1-400

demo_step "4. The server asks for the status of the resources"
ask 13 "{\"control_type\":4,\"control_code\":10,$sections}"

demo_step "5. The server stops the resources"
ask 14 "{\"control_type\":4,\"control_code\":8,$sections}"
host_state

demo_step "6. The server sets the quorum disk (disk 2) and its time-stamp counter is read from the disk"
ask 15 '{"control_type":4,"control_code":3,"serial_id":"600507680C808044A800000000000013","offset":"65536"}'
if grep -q '^frame 0 id=15 reply.*error_code=0 ' "$log"; then
  counter() { tool qdisk show 2 65536 | sed -n 's/^time stamp: //p'; }
  first=$(counter)
  demo_say "the host tool (another process) reads the disk at offset 65536: time stamp $first"
  demo_wait 20 bash -c "[ \"\$(\"$DEMO_BUILD_DIR/tools/winhost_tool/winhost_tool\" qdisk show 2 65536 | sed -n 's/^time stamp: //p')\" -gt $((first + 1)) ]" ||
    { echo "the quorum-disk counter does not advance"; exit 1; }
  demo_say "a moment later (the agent writes every 2 s of its clock, 0.2 s here): time stamp $(counter)"
  ask 16 '{"control_type":4,"control_code":4}'
  demo_say "quorum disk removed; the counter stays at $(counter)"
else
  demo_say "the quorum disk was not set (see the reply above)"
fi

demo_step "7. A second qov_win_agent on this host ends at once"
set +e
timeout 15 "$bin/qov_win_agent" >"$DEMO_WORK/second.out" 2>&1
code=$?
set -e
demo_say "second instance ended with code $code: $(grep -o 'the program:.*' "$DEMO_WORK/second.out")"

demo_request "quit"
echo
echo "qov_win_agent part done."

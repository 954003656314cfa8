#!/usr/bin/python3
"""lxcsim: a stand-in for LXD's command-line client `lxc`, for tests.

It keeps a small model of an LXD host in a JSON file and answers the calls
zarn-lxc makes with the outputs, error texts and exit statuses that LXD 5.0.2
gives (measured on the project's machines). Tests bind-mount a wrapper over
/usr/bin/lxc and put another one first in PATH, so that calls of
"/usr/bin/lxc" and of "lxc" found through PATH can be told apart in the log
(tests/support/lxcsim.h does both).

Run as "incus" (/usr/bin/incus, or "incus" through PATH) it answers as
Incus 6.0's client does, whose calls are LXD's but for snapshots: a
snapshot is "snapshot create C S" and its deletion "snapshot delete C S";
"snapshot C S" is refused (exit 1, 'Error: unknown command "C" for "incus
snapshot"'), and "delete C/S" deletes nothing (exit 1, "Error: Invalid
instance name" when the snapshot is there).

Environment
  LXCSIM_STATE    the state file (JSON, below); read and rewritten by every
                  call under an exclusive lock. Missing or empty: an empty host.
  LXCSIM_LOG      every call is appended to this file as one JSON line: the
                  list [PROGRAM, ARG, ...]. Optional.
  LXCSIM_PROGRAM  what to log as PROGRAM ("/usr/bin/lxc" or "lxc", or
                  "/usr/bin/incus" or "incus": then it answers as Incus; set
                  by the wrappers); default: this script's argv[0].

State file (every key optional; defaults in brackets)
  {
    "daemon": true,        false: every call fails as with the daemon down
                           (exit 1, the unix.socket error on stderr)
    "images": {            images "lxc init" accepts [any name, with the
      "NAME": {            default content below]
        "dirs": [...],     directories in a new container
                           ["/etc", "/etc/asterisk", "/etc/asterisk/quenta"]
        "files": {...},    files in a new container, as under "containers"
                           [/etc/hostname "C\\n" mode 0755, /etc/hosts 0644]
        "units": {...},    unit states, as under "containers" [mariadb active]
        "ifaces": {...}    interfaces its system makes, as under "containers"
      }
    },
    "next_ip": 100,        a new container's address is 10.0.3.<next_ip>
    "containers": {
      "NAME": {
        "state": "STOPPED",   RUNNING, STOPPED, FROZEN or any word
        "ipv4": [],           addresses shown while running or frozen; two or
                              more are printed CSV-quoted over several lines,
                              as LXD does
        "ip_after": 0,        status queries after each start or restart that
                              show no address yet
        "ifaces": {},         interfaces the container made itself, with their
                              addresses while it runs ("docker0":
                              ["172.17.0.1"]): listed beside eth0 in name
                              order, as LXD does, without a host side
        "stop_after": 0,      status queries after a stop that still show the
                              old state; -1: the stop never shows
        "config": {},         configuration keys ("limits.memory": "1GiB")
        "root": null,         the container's own root disk device
                              {"pool": "default", "path": "/", "size": "15GiB"}
                              ("size" may be missing); null: root disk from
                              the profile
        "dirs": [],           directories that exist inside
        "files": {            files inside; content: each byte one character
          "/etc/hosts": {"content": "...", "mode": "0644", "uid": 0, "gid": 0}
        },
        "units": {"mariadb": "active"},   what "systemctl is-active" prints
                              for the unit (active, inactive, ...); a unit not
                              listed is "inactive"
        "unit_after": {"mariadb": 0},     is-active queries after each start
                              or restart that answer "activating"
        "location": "none",   its cluster member (see "members")
        "move_ipv4": null,    the addresses it shows after a move [unchanged]
        "started": true,      false: the next start is the first after init
                              and prints LXD's "Remapping" progress text
        "starts": 0, "stops": 0, "restarts": 0    counted by the simulator
      }
    },
    "members": {           a cluster's members [none: a single host]
      "NAME": {"status": "Online", "total": 25000000000, "used": 5000000000}
    },                     (a container's "location" names its member; a
                           new one goes to --target or the first online
                           member; containers of a member whose status is
                           not Online are listed with status Error and
                           refuse every call)
    "fail": {              calls made to fail: the key is the first words of
                           the call (without the program), blank-separated
      "start t1": {"status": 1, "stdout": "", "stderr": "Error: ...\\n",
                   "times": -1}      times: how many calls fail (-1: all)
    }
  }
A call that LXD refuses changes nothing. The simulator keeps counters of its
own in each container (keys beginning with "_").

Behaviour of LXD that it copies: a CPU allowance of "0ms/..." lets a
container be created but makes its start fail; sizes and memory limits with
a fraction ("0.50GiB", "1.5GiB") are refused; unsetting a key that is not set
fails; a running container cannot be renamed or deleted; pushing into a
missing directory fails with "Not Found"; a pushed new file gets the local
file's mode and owner, an existing one keeps its own.

Calls understood (the calls of zarn-lxc and a few more for tests):
  list -c s4|n --format csv [REGEX]       list --format json [REGEX]
                                          config get C KEY
  init IMAGE C [-c KEY=VALUE]...          config set C KEY VALUE
  config unset C KEY                      config device get C root size
  config device add C root disk pool=P path=/ size=S
  config device set C root size S         start C | stop [--force] C
  restart C | delete C | rename C N       exec C -- systemctl is-active UNIT
  file push F C/PATH                      file pull C/PATH D|-
  init ... --target M                     move C --target M
  cluster list --format json              query /1.0/cluster
  query /1.0/resources?target=M           network list-leases NET --format json
  network get NET KEY                     config device override|set C eth0 K=V...
                                          snapshot C S | delete C/S
  (Incus) snapshot create C S             (Incus) snapshot delete C S
  copy C[/S] N [-c KEY=VALUE]...          export C FILE [--instance-only]
  import FILE [N] (on a cluster: to m1)
Anything else fails with exit status 1 and "Error: lxcsim: unsupported call".
"""

import fcntl
import json
import os
import re
import sys

DAEMON_DOWN = ('Error: Get "http://unix.socket/1.0": dial unix '
               '/var/lib/lxd/unix.socket: connect: no such file or directory\n')
# Whether it answers as Incus's client (main sets it from the program's name).
INCUS = False
NOT_FOUND = "Error: Instance not found\n"
MEMBER_NOT_FOUND = "Error: Cluster member not found\n"
NOT_CLUSTERED = "Error: LXD server isn't part of a cluster\n"
UNSUPPORTED = "Error: lxcsim: unsupported call\n"
REMAPPING = "\rRemapping container filesystem\r" + (" " * 31 + "\r\r") * 2 + " " * 31 + "\r"
KNOWN_KEYS = {
    "limits.memory", "limits.memory.enforce", "limits.memory.swap", "limits.cpu",
    "limits.cpu.allowance", "limits.cpu.priority", "limits.processes", "boot.autostart",
    "security.nesting", "security.privileged",
}
SIZE = re.compile(r"^-?[0-9]+(B|kB|MB|GB|TB|PB|EB|KiB|MiB|GiB|TiB|PiB|EiB)?$")
INT_MS = re.compile(r"^-?[0-9]+(ms)?$")


class Done(Exception):
    """Ends the call with this exit status and output."""

    def __init__(self, status, stdout="", stderr=""):
        super().__init__(status)
        self.status, self.stdout, self.stderr = status, stdout, stderr


def fail(stderr, stdout=""):
    raise Done(1, stdout, stderr)


def default_content(name):
    return {
        "dirs": ["/etc", "/etc/asterisk", "/etc/asterisk/quenta"],
        "files": {
            "/etc/hostname": {"content": name + "\n", "mode": "0755", "uid": 0, "gid": 0},
            "/etc/hosts": {
                "content": "127.0.0.1   localhost\n127.0.1.1   %s\n\n"
                           "# The following lines are desirable for IPv6 capable hosts\n"
                           "::1     ip6-localhost ip6-loopback\n" % name,
                "mode": "0644", "uid": 0, "gid": 0},
        },
        "units": {"mariadb": "active"},
    }


def fill(c):
    c.setdefault("state", "STOPPED")
    c.setdefault("ipv4", [])
    c.setdefault("config", {})
    c.setdefault("root", None)
    c.setdefault("dirs", [])
    c.setdefault("files", {})
    c.setdefault("units", {"mariadb": "active"})
    c.setdefault("unit_after", {})
    c.setdefault("started", True)
    for counter in ("starts", "stops", "restarts"):
        c.setdefault(counter, 0)
    return c


def container(state, name):
    found = state.setdefault("containers", {}).get(name)
    if found is None:
        fail(NOT_FOUND)
    return fill(found)


def member_offline(state, c):
    member = state.get("members", {}).get(c.get("location"))
    return member is not None and member.get("status", "Online") != "Online"


def reachable(state, name):
    """A container whose member answers."""
    c = container(state, name)
    if member_offline(state, c):
        fail("Error: Missing event connection with target cluster member\n")
    return c


def check_value(key, value):
    """LXD's check of one configuration value: the reason text, or None."""
    if key not in KNOWN_KEYS and not key.startswith("user."):
        return "Unknown configuration key: " + key
    if key == "limits.memory":
        if not (SIZE.match(value) or re.match(r"^[0-9]+%$", value)):
            return "Invalid value: " + value
    elif key == "limits.memory.enforce":
        if value not in ("soft", "hard"):
            return 'Invalid value "%s" (not one of [soft hard])' % value
    elif key == "limits.cpu.allowance":
        if value.endswith("%"):
            ok = value[:-1].isdigit()
        else:
            parts = value.split("/")
            ok = len(parts) == 2 and all(INT_MS.match(p) for p in parts)
        if not ok:
            return "Invalid allowance: " + value
    return None


def size_refused(size):
    if SIZE.match(size):
        return None
    return ('Error: Invalid devices: Device validation failed for "root": Invalid value for '
            'device option "size": Invalid value: %s\n' % size)


def begin_run(c):
    """A start or restart: the address and the units come up again; a
    device pinned to an address gets that one from LXD's DHCP server."""
    if "_unplugged" in c:
        c["ipv4"] = c.pop("_unplugged")
    pinned = c.get("devices", {}).get("eth0", {}).get("ipv4.address")
    if pinned:
        c["ipv4"] = [pinned] + [a for a in c["ipv4"][1:] if a != pinned]
    c["state"] = "RUNNING"
    c["_ip_pending"] = c.get("ip_after", 0)
    c["_stop_pending"] = 0
    c["_unit_pending"] = dict(c["unit_after"])


def status_line(c):
    state = c["state"]
    if c.get("_stop_pending", 0):
        # Stopped, but not yet shown so.
        state = c.get("_stop_shown", "RUNNING")
        if c["_stop_pending"] > 0:
            c["_stop_pending"] -= 1
    addresses = []
    if state in ("RUNNING", "FROZEN"):
        if c.get("_ip_pending", 0) > 0:
            c["_ip_pending"] -= 1
        else:
            addresses = [(a, n) for n, a in interfaces(c)]
    field = "\n".join("%s (%s)" % a for a in addresses)
    if len(addresses) > 1:
        field = '"' + field + '"'
    return "%s,%s\n" % (state, field)


def interfaces(c):
    """(interface, address) of a running container, in LXD's order: by name."""
    named = dict(c.get("ifaces", {}))
    named["eth0"] = c["ipv4"]
    return [(n, a) for n in sorted(named) for a in named[n]]


def host_side(name):
    """The host end of the container's veth pair, as LXD names it."""
    return "veth%08x" % (sum(ord(ch) * 31 ** i for i, ch in enumerate(name)) % 2 ** 32)


def instance_json(name, c, offline=False):
    """The parts of LXD's JSON listing of an instance that tools read: the
    NIC device eth0 comes from the default profile (in expanded_devices
    only); while the container runs, its host side is in the configuration
    (volatile.eth0.host_name) and in the state's interface (host_name)."""
    state = "ERROR" if offline else c["state"]
    devices = {"eth0": {"name": "eth0", "network": "lxdbr0", "type": "nic"},
               "root": {"path": "/", "pool": "default", "type": "disk"}}
    if c.get("root") is not None:
        devices["root"] = dict(c["root"], type="disk")
    network = {}
    config = dict(c["config"])
    running = state in ("RUNNING", "FROZEN")
    if running:
        config["volatile.eth0.host_name"] = host_side(name)
    pending = c.get("_ip_pending", 0) if running else 0
    if pending > 0:
        c["_ip_pending"] = pending - 1
    if running and not pending:
        for n, a in interfaces(c):
            network.setdefault(n, {"addresses": [], "host_name": ""})["addresses"].append(
                {"family": "inet", "address": a, "netmask": "24", "scope": "global"})
    if running:
        network.setdefault("eth0", {"addresses": [], "host_name": ""})
        network["eth0"]["host_name"] = host_side(name)
    network["lo"] = {"addresses": [{"family": "inet", "address": "127.0.0.1",
                                    "netmask": "8", "scope": "local"}], "host_name": ""}
    network = {n: network[n] for n in sorted(network)}
    shown = state.capitalize()
    config.setdefault("volatile.eth0.hwaddr", hwaddr(name, c))
    config.setdefault("volatile.uuid", instance_uuid(c))
    # Devices of its own beside the root disk (a backup file may bring them).
    local = dict(c.get("devices", {}))
    if c.get("root") is not None:
        local["root"] = devices["root"]
    devices.update(local)
    return {"name": name, "status": shown, "config": dict(c["config"]),
            "expanded_config": config, "expanded_devices": devices,
            "devices": local, "profiles": list(c.get("profiles", ["default"])),
            "type": "container", "location": c.get("location", "none"),
            "snapshots": ([{"name": snap} for snap in sorted(c["snapshots"])]
                          if c.get("snapshots") else None),
            "state": ({"status": shown, "network": network}
                      if state not in ("STOPPED", "ERROR") else None)}


def instance_uuid(c):
    """LXD's volatile.uuid: kept across renames and moves; a copy and an
    import get a new one."""
    if "uuid" not in c:
        import uuid
        c["uuid"] = str(uuid.uuid4())
    return c["uuid"]


def hwaddr(name, c):
    """The MAC address LXD gave the container: kept across renames."""
    if "hwaddr" not in c:
        c["hwaddr"] = "00:16:3e:%02x:%02x:%02x" % tuple(
            sum(map(ord, name)) * k % 256 for k in (7, 11, 13))
    return c["hwaddr"]


def do_profile(state, args):
    """profile device get default eth0 KEY: the default profile's NIC, as
    instance_json shows it in expanded_devices."""
    if args[:4] != ["device", "get", "default", "eth0"] or len(args) != 5:
        fail(UNSUPPORTED)
    nic = {"name": "eth0", "network": "lxdbr0", "type": "nic"}
    raise Done(0, nic.get(args[4], "") + "\n")


NETWORK_DEFAULTS = {"ipv4.address": "10.0.3.1/24", "ipv4.dhcp.ranges": "10.0.3.100-10.0.3.254",
                    "ipv6.address": "none"}


def do_network(state, args):
    """network list-leases NET --format json: a lease for every container
    with an address, running or not, as dnsmasq keeps it until it expires.
    network get NET KEY: the key of the network (state "networks", by name,
    over the defaults of lxdbr0; another network is not found)."""
    if args[:1] == ["get"] and len(args) == 3:
        networks = state.get("networks", {})
        if args[1] != "lxdbr0" and args[1] not in networks:
            fail("Error: Network not found\n")
        config = {}
        if args[1] == "lxdbr0":
            # A cluster's tenant network is a shared fabric whose one DHCP
            # server is not LXD's: LXD's bridge has no address of its own.
            config = (dict(NETWORK_DEFAULTS) if not state.get("members")
                      else {"ipv4.address": "none", "ipv6.address": "none"})
        config.update(networks.get(args[1], {}))
        raise Done(0, config.get(args[2], "") + "\n")
    if args[:1] != ["list-leases"] or args[2:] != ["--format", "json"]:
        fail(UNSUPPORTED)
    leases = [{"hostname": "lxdbr0.gw", "hwaddr": "", "address": "10.0.3.1",
               "type": "gateway", "location": ""}]
    for name in sorted(state.get("containers", {})):
        c = container(state, name)
        for address in c["ipv4"][:1]:
            leases.append({"hostname": name, "hwaddr": hwaddr(name, c), "address": address,
                           "type": "dynamic", "location": ""})
    raise Done(0, json.dumps(leases) + "\n")


def do_list(state, args):
    columns, fmt, filters = "ns46tS", None, []
    i = 0
    while i < len(args):
        if args[i] == "-c":
            columns, i = args[i + 1], i + 2
        elif args[i] == "--format":
            fmt, i = args[i + 1], i + 2
        else:
            filters.append(args[i])
            i += 1
    names = sorted(state.get("containers", {}))
    for f in filters:
        names = [n for n in names if re.search(f, n)]
    if fmt == "json" and columns == "ns46tS":
        raise Done(0, json.dumps([instance_json(n, container(state, n),
                                                member_offline(state, container(state, n)))
                                  for n in names]) + "\n")
    if fmt != "csv" or columns not in ("s4", "n"):
        fail(UNSUPPORTED)
    if columns == "n":
        raise Done(0, "".join(n + "\n" for n in names))
    raise Done(0, "".join(status_line(container(state, n)) for n in names))


def do_init(state, args):
    image, name, rest = args[0], args[1], args[2:]
    out = "Creating %s\n" % name
    config = {}
    target = None
    while rest:
        if rest[0] == "--target" and len(rest) >= 2:
            target, rest = rest[1], rest[2:]
            continue
        if rest[0] != "-c" or len(rest) < 2 or "=" not in rest[1]:
            fail(UNSUPPORTED, out)
        key, value = rest[1].split("=", 1)
        config[key] = value
        rest = rest[2:]
    containers = state.setdefault("containers", {})
    if name in containers:
        fail('Error: Failed creating instance record: Add instance info to the database: '
             'This "instances" entry already exists\n', out)
    if len(name) > 63:
        fail("Error: Invalid instance name: Name must be 1-63 characters long\n", out)
    for key, value in config.items():
        reason = check_value(key, value)
        if reason:
            fail("Error: Failed creating instance record: %s\n" % reason, out)
    images = state.get("images")
    if images is not None and image not in images:
        fail("Error: Image not found\n", out)
    members = state.get("members")
    location = "none"
    if members is not None:
        if target is not None:
            if target not in members:
                fail(MEMBER_NOT_FOUND, out)
            location = target
        else:
            online = sorted(m for m, v in members.items() if v.get("status", "Online") == "Online")
            location = online[0]
    elif target is not None:
        fail("Error: Target only allowed when clustered\n", out)
    content = default_content(name)
    content.update((images or {}).get(image, {}))
    ip = state.get("next_ip", 100)
    state["next_ip"] = ip + 1
    containers[name] = fill({
        "state": "STOPPED",
        "ipv4": ["10.0.3.%d" % ip],
        "config": config,
        "root": None,
        "dirs": list(content.get("dirs", [])),
        "files": json.loads(json.dumps(content.get("files", {}))),
        "units": dict(content.get("units", {})),
        "ifaces": dict(content.get("ifaces", {})),
        "started": False,
        "location": location,
    })
    raise Done(0, out)


def do_config(state, args):
    if args[:1] == ["device"]:
        return do_device(state, args[1:])
    verb, rest = args[0], args[1:]
    if verb == "get" and len(rest) == 2:
        c = container(state, rest[0])
        raise Done(0, c["config"].get(rest[1], "") + "\n")
    if verb == "set" and len(rest) == 3:
        for word in rest:
            if word.startswith("-") and len(word) > 1:
                fail("Error: unknown shorthand flag: '%s' in %s\n" % (word[1], word))
        c = container(state, rest[0])
        reason = check_value(rest[1], rest[2])
        if reason:
            fail("Error: Invalid config: %s\n" % reason)
        c["config"][rest[1]] = rest[2]
        raise Done(0)
    if verb == "unset" and len(rest) == 2:
        c = container(state, rest[0])
        if rest[1] not in c["config"]:
            fail("Error: Can't unset key '%s', it's not currently set\n" % rest[1])
        del c["config"][rest[1]]
        raise Done(0)
    fail(UNSUPPORTED)


def do_device(state, args):
    verb, rest = args[0], args[1:]
    if verb == "get" and rest[1:] == ["root", "size"]:
        c = container(state, rest[0])
        if c["root"] is None:
            fail("Error: Device from profile(s) cannot be retrieved for individual instance\n")
        raise Done(0, c["root"].get("size", "") + "\n")
    if verb == "add" and len(rest) >= 3 and rest[1:3] == ["root", "disk"]:
        c = container(state, rest[0])
        props = dict(p.split("=", 1) for p in rest[3:] if "=" in p)
        if c["root"] is not None:
            fail("Error: The device already exists\n")
        if "size" in props and size_refused(props["size"]):
            fail(size_refused(props["size"]))
        c["root"] = props
        raise Done(0, "Device root added to %s\n" % rest[0])
    if verb in ("override", "set") and len(rest) >= 3 and rest[1] == "eth0":
        return nic_keys(state, verb, rest[0], rest[2:])
    if verb == "set" and len(rest) == 4 and rest[1:3] == ["root", "size"]:
        c = container(state, rest[0])
        if c["root"] is None:
            fail("Error: Device from profile(s) cannot be modified for individual instance. "
                 "Override device or modify profile instead\n")
        if size_refused(rest[3]):
            fail(size_refused(rest[3]))
        c["root"]["size"] = rest[3]
        raise Done(0)
    fail(UNSUPPORTED)


NIC_KEYS = {"ipv4.address", "security.mac_filtering", "security.ipv4_filtering",
            "security.ipv6_filtering", "security.port_isolation"}


def nic_keys(state, verb, name, pairs):
    """config device override C eth0 K=V...: the profile's NIC becomes the
    container's own with these keys; config device set C eth0 K=V...
    changes the container's own. Port isolation set on a running
    container leaves eth0 without its address until the next restart (as
    LXD's replug of the NIC does)."""
    c = container(state, name)
    devices = c.setdefault("devices", {})
    if verb == "override" and "eth0" in devices:
        fail("Error: The device already exists\n")
    if verb == "set" and "eth0" not in devices:
        fail("Error: Device from profile(s) cannot be modified for individual instance. "
             "Override device or modify profile instead\n")
    keys = {}
    for pair in pairs:
        if "=" not in pair:
            fail(UNSUPPORTED)
        key, value = pair.split("=", 1)
        if key not in NIC_KEYS:
            fail('Error: Invalid devices: Device validation failed for "eth0": Invalid device '
                 'option "%s"\n' % key)
        keys[key] = value
    # Addresses that devices of other projects hold (state "foreign_addresses"):
    # this client lists none of them, and LXD refuses each.
    if keys.get("ipv4.address") in state.get("foreign_addresses", []):
        fail('Error: Failed add validation for device "eth0": IP address "%s" already defined '
             'on another NIC\n' % keys["ipv4.address"])
    device = devices.get("eth0", {"name": "eth0", "network": "lxdbr0", "type": "nic"})
    replug = (keys.get("security.port_isolation") not in (None, device.get(
        "security.port_isolation")) and c["state"] == "RUNNING")
    device.update(keys)
    devices["eth0"] = device
    if replug:
        c["_unplugged"], c["ipv4"] = c["ipv4"], []
    raise Done(0)


def do_start(state, args):
    (name,) = args
    c = reachable(state, name)
    if c["state"] == "RUNNING":
        fail("Error: The instance is already running\n")
    if c["state"] == "FROZEN":
        c["state"] = "RUNNING"
        raise Done(0)
    out = "" if c["started"] else REMAPPING
    c["started"] = True
    if c["config"].get("limits.cpu.allowance", "").startswith("0ms/"):
        fail("Error: Failed to run: /usr/bin/lxd forkstart %s /var/lib/lxd/containers "
             "/var/log/lxd/%s/lxc.conf: exit status 1\n"
             "Try `%s info --show-log %s` for more info\n"
             % (name, name, "incus" if INCUS else "lxc", name), out)
    c["starts"] += 1
    begin_run(c)
    raise Done(0, out)


def do_stop(state, args):
    force = args[:1] == ["--force"]
    (name,) = args[1:] if force else args
    c = reachable(state, name)
    if c["state"] == "STOPPED":
        fail("Error: The instance is already stopped\n")
    shown = c["state"]
    c["state"] = "STOPPED"
    c["stops"] += 1
    c["_ip_pending"] = 0
    c["_stop_pending"] = 0 if force else c.get("stop_after", 0)
    c["_stop_shown"] = shown
    raise Done(0)


def do_restart(state, args):
    (name,) = args
    c = container(state, name)
    if c["state"] != "RUNNING":
        fail("Error: The instance is already stopped\n")
    c["restarts"] += 1
    begin_run(c)
    raise Done(0)


def snapshot_missing(parent, snap):
    """Incus's text for a snapshot that is not there."""
    return ('Error: Failed to fetch snapshot "%s" of instance "%s" in project "default": '
            "Instance_snapshot not found\n" % (snap, parent))


def do_delete(state, args):
    (name,) = args
    containers = state.setdefault("containers", {})
    if "/" in name:
        parent, _, snap = name.partition("/")
        c = container(state, parent)
        if INCUS:
            # Incus's delete looks the snapshot up, then refuses it as an
            # instance name.
            if snap not in c.get("snapshots", {}):
                fail('Error: Failed checking instance snapshot exists "local:%s": %s'
                     % (name, snapshot_missing(parent, snap)[len("Error: "):]))
            fail("Error: Invalid instance name\n")
        if snap not in c.get("snapshots", {}):
            fail("Error: Instance snapshot not found\n")
        del c["snapshots"][snap]
        raise Done(0)
    if name not in containers:
        fail('Error: Failed checking instance exists "local:%s": Instance not found\n' % name)
    if fill(containers[name])["state"] != "STOPPED":
        fail("Error: The instance is currently running, stop it first or pass --force\n")
    del containers[name]
    raise Done(0)


def do_rename(state, args):
    old, new = args
    c = container(state, old)
    if new in state["containers"]:
        fail('Error: Name "%s" already in use\n' % new)
    if c["state"] != "STOPPED":
        fail("Error: Renaming of running container not allowed\n")
    state["containers"][new] = state["containers"].pop(old)
    raise Done(0)


def do_exec(state, args):
    if len(args) < 3 or args[1] != "--":
        fail(UNSUPPORTED)
    c = container(state, args[0])
    command = args[2:]
    if c["state"] != "RUNNING":
        fail("Error: Instance is not running\n")
    if command[:2] == ["systemctl", "is-active"] and len(command) == 3:
        unit = command[2]
        pending = c.setdefault("_unit_pending", {})
        if pending.get(unit, 0) > 0:
            pending[unit] -= 1
            raise Done(3, "activating\n")
        activity = c["units"].get(unit, "inactive")
        raise Done(0 if activity == "active" else 3, activity + "\n")
    fail(UNSUPPORTED)


def split_target(word):
    name, _, path = word.partition("/")
    return name, "/" + path


def parent_exists(c, path):
    parent = os.path.dirname(path)
    if parent == "/":
        return True
    return parent in c["dirs"] or any(f.startswith(parent + "/") for f in c["files"])


def progress(source, path):
    text = "Pushing %s to %s: 100%% (4.05MB/s)" % (source, path)
    return "\r%s\r%s\r" % (text, " " * len(text))


def do_file(state, args):
    if len(args) == 3 and args[0] == "push":
        source, (name, path) = args[1], split_target(args[2])
        try:
            with open(source, "rb") as f:
                data = f.read()
            info = os.stat(source)
        except OSError:
            fail("Error: open %s: no such file or directory\n" % source)
        shown = progress(source, path)
        if name not in state.setdefault("containers", {}):
            fail(NOT_FOUND, shown)
        c = container(state, name)
        if not parent_exists(c, path):
            fail("Error: Not Found\n", shown)
        entry = {"content": data.decode("latin-1"), "mode": "%04o" % (info.st_mode & 0o7777),
                 "uid": info.st_uid, "gid": info.st_gid}
        old = c["files"].get(path)
        if old is not None:  # an existing file keeps its mode and owner
            entry.update(mode=old["mode"], uid=old["uid"], gid=old["gid"])
        c["files"][path] = entry
        raise Done(0, shown)
    if len(args) == 3 and args[0] == "pull":
        (name, path), target = split_target(args[1]), args[2]
        c = container(state, name)
        entry = c["files"].get(path)
        if entry is None:
            fail("Error: Not Found\n")
        if target == "-":
            raise Done(0, entry["content"])
        if os.path.isdir(target):
            target = os.path.join(target, os.path.basename(path))
        with open(target, "wb") as f:
            f.write(entry["content"].encode("latin-1"))
        os.chmod(target, int(entry["mode"], 8))
        raise Done(0)
    fail(UNSUPPORTED)


def do_move(state, args):
    name, flag, target = args
    if flag != "--target":
        fail(UNSUPPORTED)
    c = reachable(state, name)
    members = state.get("members")
    if members is None:
        fail("Error: The source LXD server is not clustered\n")
    if c["state"] != "STOPPED":
        fail('Error: Failed stopping instance "%s": Unable to perform container live migration. '
             "CRIU isn't installed\n" % name)
    if target not in members:
        fail("Error: Migration API failure: Failed to get target node: Cluster member not "
             "found\n")
    if members[target].get("status", "Online") != "Online":
        fail("Error: Migration API failure: Target node is offline\n")
    c["location"] = target
    if c.get("move_ipv4") is not None:
        c["ipv4"] = c.pop("move_ipv4")
    raise Done(0)


def do_cluster(state, args):
    if args != ["list", "--format", "json"]:
        fail(UNSUPPORTED)
    members = state.get("members")
    if members is None:
        fail(NOT_CLUSTERED)
    raise Done(0, json.dumps([
        {"server_name": m, "url": "https://100.64.77.%d:8443" % (11 + i), "database": i == 0,
         "status": v.get("status", "Online"),
         "message": "Fully operational" if v.get("status", "Online") == "Online"
         else "No heartbeat for 30s"}
        for i, (m, v) in enumerate(sorted(members.items()))]) + "\n")


def do_query(state, args):
    (path,) = args
    members = state.get("members")
    if path == "/1.0/cluster":
        raise Done(0, json.dumps({"server_name": "m1" if members else "",
                                  "enabled": members is not None, "member_config": []}) + "\n")
    prefix = "/1.0/resources?target="
    if path.startswith(prefix):
        member = (members or {}).get(path[len(prefix):])
        if member is None:
            fail(MEMBER_NOT_FOUND)
        raise Done(0, json.dumps({"memory": {"total": member.get("total", 25000000000),
                                             "used": member.get("used", 5000000000)}}) + "\n")
    fail(UNSUPPORTED)



def do_snapshot(state, args):
    if INCUS:
        return do_incus_snapshot(state, args)
    take_snapshot(state, args)


def do_incus_snapshot(state, args):
    """incus snapshot create C S | delete C S; any other first word is no
    command of Incus's "snapshot" (an instance's name among them)."""
    if not args:
        fail(UNSUPPORTED)
    verb, rest = args[0], args[1:]
    if verb == "create":
        take_snapshot(state, rest)
    if verb in ("delete", "rm"):
        name, snap = rest
        c = reachable(state, name)
        if snap not in c.get("snapshots", {}):
            fail(snapshot_missing(name, snap))
        del c["snapshots"][snap]
        raise Done(0)
    if verb in ("list", "rename", "restore", "show"):
        fail(UNSUPPORTED)
    fail('Error: unknown command "%s" for "incus snapshot"\n' % verb)


def take_snapshot(state, args):
    name, snap = args
    c = reachable(state, name)
    snaps = c.setdefault("snapshots", {})
    if snap in snaps:
        fail("Error: Failed creating instance snapshot record \"%s\": Add instance info to the "
             "database: This \"instances_snapshots\" entry already exists\n" % snap)
    copy = json.loads(json.dumps({k: v for k, v in c.items() if k != "snapshots"}))
    snaps[snap] = copy
    raise Done(0)


def do_copy(state, args):
    words, config = [], {}
    rest = list(args)
    while rest:
        word = rest.pop(0)
        if word in ("-c", "--config"):
            key, eq, value = (rest.pop(0) if rest else "").partition("=")
            if not eq:
                fail("Error: Bad key=value pair: %s\n" % key)
            config[key] = value
        elif word.startswith("-"):
            fail("Error: unknown flag: %s\n" % word)
        else:
            words.append(word)
    source, new = words
    name, _, snap = source.partition("/")
    c = reachable(state, name)
    containers = state["containers"]
    if new in containers:
        fail("Error: Failed creating instance record: Add instance info to the database: "
             "This \"instances\" entry already exists\n")
    origin = c.get("snapshots", {}).get(snap) if snap else c
    if origin is None:
        fail("Error: Failed to fetch snapshot %s: Instance not found\n" % source)
    copy = json.loads(json.dumps({k: v for k, v in origin.items()
                                  if k not in ("snapshots", "uuid") and not k.startswith("_")}))
    ip = state.get("next_ip", 100)
    state["next_ip"] = ip + 1
    copy.update({"state": "STOPPED", "ipv4": ["10.0.3.%d" % ip], "started": False,
                 "location": c.get("location", "none")})
    copy.setdefault("config", {}).update(config)
    containers[new] = copy
    raise Done(0)


def do_export(state, args):
    """A tar as LXD writes one: backup/index.yaml, then the instance (here
    the simulator's own record of it, backup/container.json), compressed as
    --compression asks, else as the server's backups.compression_algorithm
    (state "compression", gzip by default) has it."""
    import bz2
    import gzip
    import io
    import lzma
    import tarfile
    algorithm = state.get("compression", "gzip")
    words = []
    rest = list(args)
    while rest:
        word = rest.pop(0)
        if word == "--compression":
            algorithm = rest.pop(0) if rest else fail(UNSUPPORTED)
        elif not word.startswith("--"):
            words.append(word)
    if len(words) != 2:
        fail(UNSUPPORTED)
    name, target = words
    c = reachable(state, name)
    record = {k: v for k, v in c.items() if k != "snapshots" and not k.startswith("_")}
    members = [("backup/index.yaml",
                ("name: %s\nbackend: btrfs\npool: default\noptimized: false\n"
                 "optimized_header: false\ntype: container\n" % name).encode()),
               ("backup/container.json", json.dumps(record).encode())]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for member, data in members:
            info = tarfile.TarInfo(member)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    compress = {"gzip": gzip.compress, "none": lambda data: data, "xz": lzma.compress,
                "bzip2": bz2.compress}.get(algorithm)
    if compress is None:
        fail("Error: Unsupported compression algorithm: %s\n" % algorithm)
    with open(target, "wb") as f:
        f.write(compress(raw.getvalue()))
    raise Done(0, "Backup exported successfully!\n")


def do_import(state, args):
    import io
    import tarfile
    # LXD 5.0.2's client has no --target for an import.
    for word in args:
        if word.startswith("-"):
            fail("Error: unknown flag: %s\n" % word)
    words = args
    path = words[0]
    try:
        # Read whole first: the file may be a FIFO, which cannot seek.
        with open(path, "rb") as f:
            data = io.BytesIO(f.read())
        with tarfile.open(fileobj=data, mode="r:*") as tar:
            index = tar.extractfile("backup/index.yaml").read().decode()
            record = json.loads(tar.extractfile("backup/container.json").read())
    except (OSError, KeyError, tarfile.TarError, ValueError):
        fail("Error: Failed importing backup: Failed to read backup index\n")
    name = words[1] if len(words) > 1 else re.search(r"^name: (.*)$", index, re.M).group(1)
    containers = state.setdefault("containers", {})
    if name in containers:
        fail("Error: Failed importing backup: Instance \"%s\" already exists\n" % name)
    ip = state.get("next_ip", 100)
    state["next_ip"] = ip + 1
    record.update({"state": "STOPPED", "ipv4": ["10.0.3.%d" % ip], "started": False})
    record.pop("uuid", None)
    # On a cluster it lands on the member whose API the client reaches (the
    # one /1.0/cluster names).
    if state.get("members"):
        record["location"] = "m1"
    containers[name] = record
    raise Done(0)

COMMANDS = {
    "list": do_list, "init": do_init, "config": do_config, "start": do_start,
    "stop": do_stop, "restart": do_restart, "delete": do_delete, "rename": do_rename,
    "exec": do_exec, "file": do_file, "move": do_move, "cluster": do_cluster, "query": do_query,
    "network": do_network, "profile": do_profile,
    "snapshot": do_snapshot, "copy": do_copy, "export": do_export, "import": do_import,
}


def scripted_failure(state, args):
    for key, how in state.get("fail", {}).items():
        words = key.split()
        if args[:len(words)] != words:
            continue
        times = how.get("times", -1)
        if times == 0:
            continue
        if times > 0:
            how["times"] = times - 1
        return Done(how.get("status", 1), how.get("stdout", ""), how.get("stderr", ""))
    return None


def answer(state, args):
    if state.get("daemon", True) is False:
        return Done(1, "", DAEMON_DOWN.replace("/lxd/", "/incus/") if INCUS else DAEMON_DOWN)
    failure = scripted_failure(state, args)
    if failure:
        return failure
    handler = COMMANDS.get(args[0]) if args else None
    try:
        if handler is None:
            fail(UNSUPPORTED)
        handler(state, args[1:])
    except Done as done:
        return done
    except (IndexError, ValueError):  # too few or too many words
        return Done(1, "", UNSUPPORTED)
    return Done(0)


def main():
    args = sys.argv[1:]
    program = os.environ.get("LXCSIM_PROGRAM", sys.argv[0])
    global INCUS
    INCUS = os.path.basename(program) == "incus"
    log = os.environ.get("LXCSIM_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            # Raw bytes as the characters of the same numbers, so that any
            # argument makes valid JSON.
            words = [os.fsencode(word).decode("latin-1") for word in [program] + args]
            f.write(json.dumps(words) + "\n")
    path = os.environ.get("LXCSIM_STATE")
    if not path:
        sys.stderr.write("Error: lxcsim: LXCSIM_STATE is not set\n")
        return 1
    with open(path, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read()
        state = json.loads(text) if text.strip() else {}
        done = answer(state, args)
        f.seek(0)
        f.truncate()
        json.dump(state, f, indent=1, sort_keys=True)
        f.write("\n")
    # Standard output first, then standard error, as LXD's client writes
    # its progress before its error.
    sys.stdout.write(done.stdout)
    sys.stdout.flush()
    sys.stderr.write(done.stderr)
    sys.stderr.flush()
    return done.status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs a systemd user unit's command under its sandbox options, rebuilt without systemd.

Where no user manager runs (a container, a build machine), `systemd-run --user` cannot show
that a program works under its unit's sandbox. This script reads the unit's [Service] section
and rebuilds what the options do with the kernel interfaces systemd itself uses: a user and a
mount namespace from bubblewrap (the whole tree read-only, the ReadWritePaths= writable, an
empty /tmp) and seccomp filters from libseccomp (the system call allow list of the named
groups, as `systemd-analyze syscall-filter` lists them, MemoryDenyWriteExecute=,
RestrictAddressFamilies=, RestrictNamespaces=, RestrictRealtime=, LockPersonality=,
RestrictSUIDSGID=). ExecStartPre= lines with "+" run first, outside the sandbox, as systemd
runs them. An option it cannot rebuild makes it fail, unless it is one of those that only
narrow the sandbox further (listed as "not rebuilt") or that concern the service manager.

usage: service_sandbox.py UNIT --home DIR --tmp DIR --stdout FILE --stderr FILE
                          --ready FILE [--timeout SECONDS]
The command runs in DIR with HOME=DIR (%h), and its /tmp and /var/tmp are the folder --tmp.
Once the file --ready is not empty (or after --timeout), the command gets SIGTERM, as
`systemctl stop` sends it. The exit status is 0 when the command's is 0 or one of
SuccessExitStatus=.
"""

import argparse
import errno
import json
import os
import re
import signal
import subprocess
import sys
import time

# Options for the service manager, not the sandbox: they change nothing this script rebuilds.
MANAGER = {
    "Type", "ExecStart", "ExecStartPre", "Restart", "RestartSec", "SuccessExitStatus",
    "TimeoutStopSec", "StandardOutput", "StandardError",
}
# Options that only narrow the sandbox further and that need privileges or interfaces this
# script does without; a program that works without them works with them.
NOT_REBUILT = {"KeyringMode", "ProtectKernelLogs", "ProtectKernelModules", "ProtectControlGroups",
               "ProtectKernelTunables", "PrivateMounts"}

CLONE_NEW = [0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000,
             0x40000000, 0x00000080]  # NS, CGROUP, UTS, IPC, USER, PID, NET, TIME
ADDRESS_FAMILIES = {"AF_UNIX": 1, "AF_LOCAL": 1, "AF_INET": 2, "AF_INET6": 10,
                    "AF_NETLINK": 16, "AF_PACKET": 17}


def read_service(path, home):
    """The [Service] section's assignments as (key, value) pairs, specifiers expanded."""
    options, section = [], None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")

                def specifier(match):
                    if match.group(1) == "h":
                        return home
                    if match.group(1) == "%":
                        return "%"
                    sys.exit(f"service_sandbox: the specifier %{match.group(1)} is not rebuilt")

                options.append((key.strip(), re.sub(r"%(.)", specifier, value.strip())))
    return options


def syscall_groups():
    """Every group of `systemd-analyze syscall-filter`: its name and its entries."""
    groups, current = {}, None
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                             text=True, check=True).stdout
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        if name.startswith("@"):
            calls |= expand(groups[name], groups)
        else:
            calls.add(name)
    return calls


def add_rule(seccomp_filter, action, call, *args):
    """A rule for a call this machine's architecture knows; the others are left out."""
    import seccomp
    if seccomp.resolve_syscall(seccomp.Arch.NATIVE, call) < 0:
        return
    seccomp_filter.add_rule(action, call, *args)


def load_filters(options):
    """The seccomp filters of the options, loaded into this process (for its exec)."""
    import seccomp
    from seccomp import ALLOW, ERRNO, Arg, EQ, NE, LT, GT, MASKED_EQ, SyscallFilter
    values = {}
    for key, value in options:
        values.setdefault(key, []).append(value)
    filters = []

    if "SystemCallFilter" in values:
        groups = syscall_groups()
        allowed, first = set(), True
        for value in values["SystemCallFilter"]:
            deny = value.startswith("~")
            names = value.lstrip("~").split()
            if first and not deny:
                allowed = expand(["@default"], groups)
            if deny:
                allowed -= expand(names, groups)
            else:
                allowed |= expand(names, groups)
            first = False
        number = values.get("SystemCallErrorNumber", [None])[-1]
        default = ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS
        allow_list = SyscallFilter(defaction=default)
        for call in sorted(allowed):
            add_rule(allow_list, ALLOW, call)
        filters.append(allow_list)

    def deny_filter():
        filters.append(SyscallFilter(defaction=ALLOW))
        return filters[-1]

    if values.get("MemoryDenyWriteExecute") == ["yes"]:
        mdwe = deny_filter()
        for call in ("mmap", "mmap2"):
            add_rule(mdwe, ERRNO(errno.EPERM), call, Arg(2, MASKED_EQ, 0x6, 0x6))
        for call in ("mprotect", "pkey_mprotect"):
            add_rule(mdwe, ERRNO(errno.EPERM), call, Arg(2, MASKED_EQ, 0x4, 0x4))
        add_rule(mdwe, ERRNO(errno.EPERM), "shmat", Arg(2, MASKED_EQ, 0o100000, 0o100000))

    if "RestrictAddressFamilies" in values:
        wanted = sorted({ADDRESS_FAMILIES[name] for value in values["RestrictAddressFamilies"]
                         for name in value.split()})
        families = deny_filter()
        refuse = ERRNO(errno.EAFNOSUPPORT)
        add_rule(families, refuse, "socket", Arg(0, LT, wanted[0]))
        add_rule(families, refuse, "socket", Arg(0, GT, wanted[-1]))
        for family in range(wanted[0], wanted[-1]):
            if family not in wanted:
                add_rule(families, refuse, "socket", Arg(0, EQ, family))

    if values.get("RestrictNamespaces") == ["yes"]:
        namespaces = deny_filter()
        for flag in CLONE_NEW:
            add_rule(namespaces, ERRNO(errno.EPERM), "unshare", Arg(0, MASKED_EQ, flag, flag))
            add_rule(namespaces, ERRNO(errno.EPERM), "clone", Arg(0, MASKED_EQ, flag, flag))
        add_rule(namespaces, ERRNO(errno.EPERM), "setns")
        # clone3 passes its flags in memory, where no filter can read them: its callers fall
        # back to clone.
        add_rule(namespaces, ERRNO(errno.ENOSYS), "clone3")

    if values.get("RestrictRealtime") == ["yes"]:
        realtime = deny_filter()
        for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
            add_rule(realtime, ERRNO(errno.EPERM), "sched_setscheduler", Arg(1, EQ, policy))

    if values.get("LockPersonality") == ["yes"]:
        add_rule(deny_filter(), ERRNO(errno.EPERM), "personality", Arg(0, NE, 0))

    if values.get("RestrictSUIDSGID") == ["yes"]:
        suid = deny_filter()
        for bit in (0o4000, 0o2000):
            for call, mode in (("chmod", 1), ("fchmod", 1), ("fchmodat", 2), ("mkdir", 1),
                               ("mkdirat", 2), ("mknod", 1), ("mknodat", 2), ("creat", 1)):
                add_rule(suid, ERRNO(errno.EPERM), call, Arg(mode, MASKED_EQ, bit, bit))
            add_rule(suid, ERRNO(errno.EPERM), "open", Arg(1, MASKED_EQ, os.O_CREAT, os.O_CREAT),
                     Arg(2, MASKED_EQ, bit, bit))
            add_rule(suid, ERRNO(errno.EPERM), "openat",
                     Arg(2, MASKED_EQ, os.O_CREAT, os.O_CREAT), Arg(3, MASKED_EQ, bit, bit))

    # The allow list last, as systemd does: it may forbid loading the others.
    for seccomp_filter in filters[1:] + filters[:1] if "SystemCallFilter" in values else filters:
        seccomp_filter.load()


def bubblewrap(options, tmp):
    """bwrap's arguments for the namespace options."""
    args = ["bwrap", "--die-with-parent", "--new-session"]
    values = dict(options)
    if values.get("PrivateUsers") != "yes":
        sys.exit("service_sandbox: without PrivateUsers=yes a user service has no namespaces")
    args += ["--unshare-user"]
    if values.get("ProtectSystem") != "strict" or values.get("ProtectHome") not in (
            "read-only", "yes", "tmpfs"):
        sys.exit("service_sandbox: only ProtectSystem=strict with a ProtectHome= is rebuilt")
    # Everything read-only, devices as they are (the unit has no PrivateDevices=).
    args += ["--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev"]
    for key, value in options:
        if key == "ReadWritePaths":
            for path in value.split():
                args += ["--bind", path, path]
    if values.get("PrivateTmp") == "yes":
        args += ["--bind", tmp, "/tmp", "--bind", tmp, "/var/tmp"]
    if values.get("ProtectHostname") == "yes":
        args += ["--unshare-uts"]
    if "CapabilityBoundingSet" in values:
        if values["CapabilityBoundingSet"]:
            sys.exit("service_sandbox: only an empty CapabilityBoundingSet= is rebuilt")
        args += ["--cap-drop", "ALL"]
    return args


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--exec":
        # Inside the sandbox: the filters of the options (as JSON), then the unit's command.
        load_filters(json.loads(sys.argv[2]))
        os.execv(sys.argv[3], sys.argv[3:])

    parser = argparse.ArgumentParser()
    parser.add_argument("unit")
    for option in ("--home", "--tmp", "--stdout", "--stderr", "--ready"):
        parser.add_argument(option, required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    options = read_service(args.unit, args.home)

    handled = {"PrivateUsers", "ProtectSystem", "ProtectHome", "ReadWritePaths", "PrivateTmp",
               "ProtectHostname", "CapabilityBoundingSet", "NoNewPrivileges", "UMask",
               "SystemCallFilter", "SystemCallErrorNumber", "SystemCallArchitectures",
               "MemoryDenyWriteExecute", "RestrictAddressFamilies", "RestrictNamespaces",
               "RestrictRealtime", "LockPersonality", "RestrictSUIDSGID"}
    unknown = sorted({key for key, _ in options} - handled - MANAGER - NOT_REBUILT)
    if unknown:
        sys.exit(f"service_sandbox: options not rebuilt: {' '.join(unknown)}")
    values = dict(options)
    if values.get("SystemCallArchitectures", "native") != "native":
        sys.exit("service_sandbox: only SystemCallArchitectures=native is rebuilt")
    print("service_sandbox: not rebuilt (they narrow the sandbox further): "
          + " ".join(sorted({key for key, _ in options} & NOT_REBUILT)))

    env = {"HOME": args.home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    os.umask(int(values.get("UMask", "0022"), 8))
    for key, value in options:
        if key == "ExecStartPre":
            if not value.startswith("+"):
                sys.exit("service_sandbox: only ExecStartPre= lines with '+' are rebuilt")
            subprocess.run(value[1:].split(), env=env, check=True)

    command = values["ExecStart"].split()
    # A user service starts in the user's home.
    sandbox = bubblewrap(options, args.tmp) + ["--chdir", args.home, "--", sys.executable,
                                               os.path.abspath(__file__), "--exec",
                                               json.dumps(options)] + command
    # bwrap names the command's process on --info-fd: the signal goes there, as systemd sends
    # it to the main process.
    info_read, info_write = os.pipe()
    sandbox[1:1] = ["--info-fd", str(info_write)]
    with open(args.stdout, "wb") as out, open(args.stderr, "wb") as err:
        process = subprocess.Popen(sandbox, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, pass_fds=(info_write,))
        os.close(info_write)
        with os.fdopen(info_read) as info:
            child = json.loads(info.read() or "{}").get("child-pid")
        deadline = time.monotonic() + args.timeout
        while process.poll() is None and time.monotonic() < deadline:
            if os.path.exists(args.ready) and os.path.getsize(args.ready) > 0:
                break
            time.sleep(0.1)
        if process.poll() is None and child:
            os.kill(child, signal.SIGTERM)
        status = process.wait(timeout=30)
    # bwrap passes the command's status on; a signal's death becomes 128 + its number.
    success = {0} | {int(s) for s in values.get("SuccessExitStatus", "").split() if s.isdigit()}
    print(f"service_sandbox: {' '.join(command)} ended with status {status}")
    sys.exit(0 if status in success else 1)


if __name__ == "__main__":
    main()

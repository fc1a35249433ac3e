"""What every end-to-end run of the program shares: a private home and an environment
that keeps all of its traffic on 127.0.0.1."""

import os
import socket


# Sockets that hold the ports closed_port() gave out, for the life of this process.
_held = []


def closed_port():
    """A loopback port that refuses every connection: bound but never listening, and held
    while this test runs, so that no other test's server can be given it meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held.append(s)
    return s.getsockname()[1]


def program_env(home, **extra):
    """The program's environment on `home`, with `extra` on top.

    The start page asks the updater at every load, and the update feed's address is
    compiled in (the cloud workspace). Every proxy-aware client (libcurl, the web view)
    is pointed at a closed loopback port, so that check fails at once without a name
    lookup, while 127.0.0.1 and localhost, where the fake servers are, are reached
    directly. The tests' servers are given to the program as its saved server address.
    """
    proxy = "http://127.0.0.1:%d" % closed_port()
    direct = "127.0.0.1,localhost"
    env = dict(os.environ, HOME=home,
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               http_proxy=proxy, HTTP_PROXY=proxy, https_proxy=proxy, HTTPS_PROXY=proxy,
               all_proxy=proxy, ALL_PROXY=proxy, no_proxy=direct, NO_PROXY=direct,
               # Xvfb has no GPU: software painting, so screenshots show the page.
               WEBKIT_DISABLE_DMABUF_RENDERER="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
               LIBGL_ALWAYS_SOFTWARE="1")
    env.update(extra)
    return env


def web_processes_of(pid):
    """The web engine's page processes that the program `pid` started."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if parent == pid and comm.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def web_process_of(pid):
    """The web engine's page process that the program `pid` started, or None."""
    found = web_processes_of(pid)
    return found[0] if found else None


def files_mapped_from(pid, folder):
    """The names of the files in `folder` that the process `pid` has mapped."""
    prefix = os.path.join(folder, "")
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and parts[5].startswith(prefix):
                names.add(parts[5].rstrip("\n")[len(prefix):])
    return names


def status_mib(pid, key):
    """The figure of a line of /proc/<pid>/status (VmRSS, VmHWM, RssAnon: kB) / 1024."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0

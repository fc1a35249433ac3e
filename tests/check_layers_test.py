#!/usr/bin/env python3
"""Runs scripts/check-layers on small source trees: a sound one passes, each fault fails."""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(__file__).resolve().parent.parent / "scripts" / "check-layers"

SOUND = {
    "main.cpp": '#include "gui/window.h"\n',
    "gui/window.h": '#include <gtk/gtk.h>\n#include "shell/startup.h"\n',
    "shell/startup.h": '#include "pipeline/sync_engine.h"\n#include "intake/watcher.h"\n',
    "intake/watcher.h": '#include "pipeline/sync_engine.h"\n',
    "pipeline/sync_engine.h": '#include "api/api_client.h"\n#include "db/database.h"\n',
    "api/api_client.h": '#include "config/app_config.h"\n',
    "db/database.h": '#include "platform/fd.h"\n',
    "config/app_config.h": '#include "util/result.h"\n',
    "platform/fd.h": '#include "util/result.h"\n',
    "util/result.h": "#include <string>\n",
}

# (what is wrong, files laid over the sound tree, a text the report must hold)
FAULTS = [
    ("include that climbs a layer", {"db/database.h": '#include "pipeline/sync_engine.h"\n'},
     "includes pipeline/sync_engine.h of the higher layer pipeline"),
    ("new file directly in src/", {"spool.cpp": '#include "util/result.h"\n'},
     "spool.cpp: directly in src/"),
    ("folder of no layer", {"misc/helper.h": "\n"}, "misc/helper.h: in a folder that is no layer"),
    ("window header outside src/gui/", {"shell/tray.h": "#include <webkit2/webkit2.h>\n"},
     "includes the window header <webkit2/webkit2.h> outside src/gui/"),
    ("operating-system layer includes the program", {"platform/fd.h": '#include "config/app_config.h"\n'},
     "the operating-system layer includes config/app_config.h"),
    ("include circle", {"util/result.h": '#include "util/other.h"\n', "util/other.h": '#include "util/result.h"\n'},
     "include circle"),
]


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text in files.items():
            path = Path(tmp) / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failures = []
    code, out = run(SOUND)
    if code != 0:
        failures.append(f"the sound tree fails:\n{out}")
    for what, overlay, expected in FAULTS:
        code, out = run({**SOUND, **overlay})
        if code == 0 or expected not in out:
            failures.append(f"{what}: exit {code}, expected a report holding {expected!r}:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

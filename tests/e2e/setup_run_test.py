#!/usr/bin/python3
"""The README's set-up-and-run command on a clean clone: `scripts/run` in a fresh clone of
this repository, for a user with an empty home, under Xvfb with the test's own tray host.
It must build, install for the user (link handler registered), start the
program, say so when run again while the agent runs, and end with exit code 0 when Quit
is chosen in the tray.

    setup_run_test.py --source .

Run inside xvfb-run and dbus-run-session. The pinned npm package is linked from the
source tree, so no network is needed; ccache keeps its own cache folder.

It builds the program once more, so it runs only when QUORVIK_CLEAN_CLONE_TEST=1, as
scripts/test (the README's test command, which CI runs) sets it; otherwise it reports
itself skipped (exit code 77).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from e2e_env import program_env
from tray_host import TrayHost, WAIT_LIMIT_S

BUILD_LIMIT_S = 1800  # a guard against hanging, never a measure of speed


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if os.environ.get("QUORVIK_CLEAN_CLONE_TEST") != "1":
        print("skipped: set QUORVIK_CLEAN_CLONE_TEST=1 (scripts/test does)")
        sys.exit(77)
    source = os.path.abspath(args.source)
    top = tempfile.mkdtemp(prefix="quorvik-clone-")
    try:
        clone = os.path.join(top, "quorvik-desktop")
        subprocess.run(["git", "clone", "--quiet", source, clone], check=True, timeout=WAIT_LIMIT_S)
        modules = os.path.join(source, "node_modules")
        if os.path.isdir(modules):
            os.symlink(os.path.realpath(modules), os.path.join(clone, "node_modules"))
        home = os.path.join(top, "home")
        os.makedirs(home)
        cache = subprocess.run(["ccache", "--get-config", "cache_dir"], capture_output=True, text=True).stdout.strip()
        env = program_env(home, NO_COLOR="1")
        if cache:
            env["CCACHE_DIR"] = cache
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")  # the other tests run meanwhile

        host = TrayHost()
        log_path = os.path.join(top, "run.log")
        with open(log_path, "wb") as log:
            run = subprocess.Popen(["scripts/run"], cwd=clone, env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                # Building comes first; the item registers once the program runs.
                item = host.wait_item(BUILD_LIMIT_S)
                prefix = os.path.join(home, ".local")
                check(os.access(os.path.join(prefix, "bin", "quorvik-desktop"), os.X_OK), "not installed")
                handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/quorvik-desktop"],
                                         env=env, capture_output=True, text=True).stdout.strip()
                check(handler == "com.quorvik.desktop.desktop", "link handler %r" % handler)

                # Run again while the agent runs: it says so, and the running agent goes on.
                again = subprocess.run(["scripts/run"], cwd=clone, env=env, capture_output=True, text=True,
                                       timeout=BUILD_LIMIT_S)
                check(again.returncode == 0, "the second scripts/run ended with %r" % again.returncode)
                check("Quorvik Desktop is already running" in again.stderr, again.stderr[-4000:])
                check(run.poll() is None, "the running agent ended")

                quit_id = next(i for i, props in host.menu(item) if props.get("label") == "Quit")
                host.click(item, quit_id)
                code = run.wait(timeout=WAIT_LIMIT_S)
                check(code == 0, "scripts/run ended with %r" % code)
            except Exception:
                with open(log_path, "rb") as f:
                    sys.stderr.write(f.read().decode("utf-8", "replace")[-8000:])
                raise
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
        host.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()

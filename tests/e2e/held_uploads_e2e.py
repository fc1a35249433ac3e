#!/usr/bin/python3
"""Stopping the real program while a service holds its uploads, end to end under Xvfb on
a session bus of its own (tests/e2e/CMakeLists.txt runs it in xvfb-run and
dbus-run-session):

    held_uploads_e2e.py quit --program build/quorvik_desktop
    held_uploads_e2e.py sigterm --program build/quorvik_desktop

The workspace page connects a profile to the test's service and watches a folder through
the bridge. 64 files dropped into the folder are all uploaded at once and the service
answers none of them. Quit in the tray menu (or SIGTERM) then ends the program promptly
with exit code 0. After a restart, with the service answering again, every file ends
either with its extraction recorded or as 'error' saying that its reply was lost, and
the service never receives any file twice.
"""

import argparse
import collections
import http.server
import json
import os
import shutil
import signal
import tempfile
import threading
import time

from desktop_e2e import WAIT_LIMIT_S, Program, check, wait_until
from tray_e2e import entry
from tray_host import TrayHost

FILES = 64  # the agent's files in flight
# The stop gives the held replies 1.5 s of grace; this is well under the 20 s Quit lets a file
# in progress take (and the 60 s of an upload's time-out), and above a loaded run.
STOP_LIMIT_S = 8.0
REPLY_LOST = "The upload reached the service but its reply was lost"
HEALTH = {"status": "ok", "tenant_id": "t1", "tenant_name": "Acme", "plan_tier": "pro"}
ENTITIES = [{"id": "E1", "entity_name": "Acme Ltd", "currency": "INR", "is_active": True}]
CLASSIFIED = {"document_type": "ap_invoice", "confidence": 0.95}
EXTRACTED = {"status": "draft_created", "documentId": "d1", "fields": [], "overall_confidence": 0.9,
             "vendor_name": "Acme Supplies", "amount": 1180.0, "invoice_date": "2026-03-01",
             "invoice_number": "INV-1"}

# Sets the agent up once (a later start finds the folder) and then reports the history.
WORKSPACE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Fake workspace</title></head><body><script>
const B = window.__QUORVIK_BRIDGE__;
const report = (kind, data) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, data }) });
async function main() {
  try {
    if ((await B.invoke("list_folders", {})).length === 0) {
      const connected = await B.invoke("test_connection", { url: location.origin, apiKey: "sk-e2e" });
      const profiles = await B.invoke("list_profiles", {});
      await B.invoke("add_folder", { config: { profile_id: profiles[0].id, entity_id: connected.entities[0].id,
                                               folder_path: "%INBOX%", display_name: "Inbox",
                                               watch_mode: "realtime" } });
    }
    await report("ready", await B.invoke("list_folders", {}));
  } catch (e) {
    await report("failed", String(e));
    return;
  }
  for (;;) {
    try { await report("history", await B.invoke("get_history", { perPage: 100 })); }
    catch (e) { await report("failed", String(e)); }
    await new Promise((res) => setTimeout(res, 300));
  }
}
main();
</script></body></html>
"""


class Listener(http.server.ThreadingHTTPServer):
    # The default backlog of 5 resets a burst of the agent's connections.
    request_queue_size = 256
    daemon_threads = True


class Service:
    """The workspace origin and the service in one server on 127.0.0.1. Uploads are held
    unanswered while `holding` is set; every upload's file content is counted."""

    def __init__(self, inbox):
        self.inbox = inbox
        self.cond = threading.Condition()
        self.reports = []
        self.uploads = collections.Counter()
        self.held = 0
        self.holding = True
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", ctype="application/json"):
                try:
                    self.send_response(status)
                    self.send_header("Access-Control-Allow-Origin", "*")  # the start page's probe
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the agent gave the call up

            def do_GET(self):
                if self.path == "/":
                    page = WORKSPACE_PAGE.replace("%INBOX%", outer.inbox)
                    return self.reply(200, page.encode(), "text/html")
                if self.path == "/api/health":
                    return self.reply(204)
                if self.path == "/health":
                    return self.reply(200, json.dumps(HEALTH).encode())
                if self.path == "/api/v1/entities":
                    return self.reply(200, json.dumps(ENTITIES).encode())
                return self.reply(404)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    with outer.cond:
                        outer.reports.append(json.loads(body))
                        outer.cond.notify_all()
                    return self.reply(204)
                if self.path == "/api/v1/documents/classify":
                    return self.reply(200, json.dumps(CLASSIFIED).encode())
                if self.path == "/api/v1/ap/invoices/upload-and-extract":
                    with outer.cond:
                        # The file's own bytes tell one document from another.
                        outer.uploads[body[body.find(b"%PDF"):body.find(b"\r\n--", body.find(b"%PDF"))]] += 1
                        if outer.holding:
                            outer.held += 1
                            outer.cond.notify_all()
                            outer.cond.wait_for(lambda: not outer.holding)
                            return self.reply(503)
                    return self.reply(200, json.dumps(EXTRACTED).encode())
                return self.reply(404)

        self.httpd = Listener(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def answer(self):
        with self.cond:
            self.holding = False
            self.cond.notify_all()

    def wait(self, what, done):
        deadline = time.monotonic() + WAIT_LIMIT_S
        with self.cond:
            while not done():
                left = deadline - time.monotonic()
                failed = [r["data"] for r in self.reports if r.get("kind") == "failed"]
                check(not failed, "the workspace page failed: %r" % failed)
                check(left > 0, "timed out waiting for %s" % what)
                self.cond.wait(left)

    def last(self, kind):
        found = [r["data"] for r in self.reports if r.get("kind") == kind]
        return found[-1] if found else None

    def count(self, kind):
        return sum(1 for r in self.reports if r.get("kind") == kind)


def settled(history):
    """Whether every file ended: its extraction recorded, or its reply reported lost."""
    if not history or len(history["items"]) != FILES:
        return False
    return all(item["vendor_name"] is not None or
               (item["status"] == "error" and (item["error_message"] or "").startswith(REPLY_LOST))
               for item in history["items"])


def run(program, how):
    home = tempfile.mkdtemp(prefix="quorvik-held-")
    inbox = os.path.join(home, "inbox")
    os.makedirs(inbox)
    service = Service(inbox)
    host = TrayHost()
    app = Program(program, home)
    try:
        app.save_server(service.url)
        app.start()
        service.wait("the agent to be set up", lambda: service.last("ready"))
        check(service.last("ready")[0]["is_watching"], "the folder is not watched: %r" % service.last("ready"))

        # Written beside the folder and moved in at once, so they are taken together.
        staging = os.path.join(home, "staging")
        os.makedirs(staging)
        for i in range(FILES):
            with open(os.path.join(staging, "held-%02d.pdf" % i), "w") as f:
                f.write("%%PDF-1.4 invoice %02d held by the service" % i)
        for i in range(FILES):
            os.rename(os.path.join(staging, "held-%02d.pdf" % i), os.path.join(inbox, "held-%02d.pdf" % i))
        service.wait("%d held uploads" % FILES, lambda: service.held == FILES)

        item = host.wait_item()
        quit_entry = entry(host.menu(item), "Quit")
        began = time.monotonic()
        if how == "quit":
            host.click(item, quit_entry)
        else:
            app.proc.send_signal(signal.SIGTERM)
        code = app.proc.wait(timeout=WAIT_LIMIT_S)
        took = time.monotonic() - began
        print("%s ended the program in %.2f s with %d uploads held" % (how, took, FILES))
        check(code == 0, "%s ended with exit code %r" % (how, code))
        check(took < STOP_LIMIT_S, "%s took %.2f s with %d uploads held" % (how, took, FILES))
        check("Orderly stop did not end in time" not in app.log_text(), "the grace time ran out")

        service.answer()
        reports_before = service.count("history")
        app.start()
        service.wait("every file to end after the restart",
                     lambda: service.count("history") > reports_before and settled(service.last("history")))
        twice = {doc: n for doc, n in service.uploads.items() if n > 1}
        check(not twice, "documents the service received more than once: %r" % twice)
        check(len(service.uploads) == FILES, "the service received %d of %d documents" % (len(service.uploads), FILES))
        app.proc.send_signal(signal.SIGTERM)
        check(app.proc.wait(timeout=WAIT_LIMIT_S) == 0, "the last stop failed")
    except Exception:
        print(app.log_text()[-8000:])
        raise
    finally:
        service.answer()
        app.stop()
        host.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("how", choices=["quit", "sigterm"])
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    run(args.program, args.how)
    print("ok")


if __name__ == "__main__":
    main()

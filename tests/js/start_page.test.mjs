// The start page's logic, run under node against real HTTP servers on 127.0.0.1 and a
// fake command bridge. The screens in the real web view are covered by tests/e2e.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import {
  DEFAULT_SERVER_URL,
  createStartPage,
  normalizeServerUrl,
  probeHealth,
  screenTexts,
} from "../../dist/assets/index.js";

test("server addresses are normalised or refused", () => {
  const table = [
    ["localhost:3002", null],
    ["127.0.0.1:3002", "https://127.0.0.1:3002"],
    ["http://localhost:3002/app?x=1", "http://localhost:3002"],
    ["HTTP://LOCALHOST:80/", "http://localhost"],
    ["  https://Example.COM:443/path#frag  ", "https://example.com"],
    ["example.com", "https://example.com"],
    ["https://user:pw@example.com:8443/x", "https://example.com:8443"],
    ["ftp://example.com", null],
    ["mailto:someone@example.com", null],
    ["   ", null],
    ["", null],
    ["http:example.com", null],
    ["https://[::1]:3002", null],
    ["my_host.example", null],
    ["https://bücher.example", "https://xn--bcher-kva.example"],
    ["exa mple.com", null],
  ];
  for (const [input, expected] of table) {
    assert.equal(normalizeServerUrl(input), expected, JSON.stringify(input));
  }
  assert.equal(normalizeServerUrl(undefined), null);
});

test("every screen says what it should", () => {
  assert.deepEqual(screenTexts({ name: "checking", url: "" }), {
    heading: "Quorvik",
    line: "Connecting to your workspace\u2026",
    buttons: [],
  });
  assert.equal(screenTexts({ name: "checking", url: "https://a.example" }).line, "Connecting to https://a.example\u2026");
  assert.deepEqual(screenTexts({ name: "launching", url: "https://a.example" }), {
    heading: "Quorvik",
    line: "Opening your workspace\u2026",
    buttons: [],
  });
  assert.deepEqual(screenTexts({ name: "error", url: "https://a.example", detail: "Connection failed" }), {
    heading: "Can't reach the server",
    line:
      "https://a.example is not responding (Connection failed). Check your internet connection, or point the app at a different server.",
    buttons: ["Retry", "Change server"],
  });
  const settings = screenTexts({ name: "settings", url: "", draft: "", invalid: true });
  assert.equal(settings.heading, "Server address");
  assert.equal(
    settings.line,
    "Where this app should connect. Use your organisation's Quorvik URL, or the default cloud workspace.",
  );
  assert.equal(settings.hint, "Enter a valid http(s) address, e.g. " + DEFAULT_SERVER_URL);
  assert.deepEqual(settings.buttons, ["Save & connect", "Cancel"]);
  assert.equal(screenTexts({ name: "settings", url: "", draft: "", invalid: false }).hint, "");
});

// ---- a local server whose /api/health answers as each test needs ----

async function withServer(handler, fn) {
  const sockets = new Set();
  const server = http.createServer(handler);
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    return await fn(`http://127.0.0.1:${server.address().port}`);
  } finally {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
}

// Timers under the test's control: the probe's 8000 ms time-out fires only when the test
// says so, so nothing here waits on the clock.
function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    setTimeout: (fn) => {
      pending.set(next, fn);
      return next++;
    },
    clearTimeout: (id) => pending.delete(id),
    fireAll: () => {
      for (const [id, fn] of [...pending]) {
        pending.delete(id);
        fn();
      }
    },
    get pendingCount() {
      return pending.size;
    },
  };
}

const env = (timers = manualTimers()) => ({ fetch: globalThis.fetch, ...timers });

test("the health probe reads only the status", async () => {
  const seen = [];
  let status = 200;
  await withServer(
    (req, res) => {
      seen.push([req.method, req.url]);
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(status === 200 ? "not json at all" : "");
    },
    async (origin) => {
      for (const [answer, expected] of [
        [200, { ok: true, detail: "" }],
        [204, { ok: true, detail: "" }],
        [503, { ok: false, detail: "Server answered HTTP 503" }],
        [500, { ok: false, detail: "Server answered HTTP 500" }],
        [404, { ok: false, detail: "Server answered HTTP 404" }],
      ]) {
        status = answer;
        assert.deepEqual(await probeHealth(origin, 8000, env()), expected, `HTTP ${answer}`);
      }
    },
  );
  assert.deepEqual(seen[0], ["GET", "/api/health"]);
});

test("a redirect to a page that answers 200 is a success", async () => {
  await withServer(
    (req, res) => {
      if (req.url === "/api/health") {
        res.writeHead(301, { Location: "/elsewhere" });
      } else {
        res.writeHead(200);
      }
      res.end();
    },
    async (origin) => {
      assert.deepEqual(await probeHealth(origin, 8000, env()), { ok: true, detail: "" });
    },
  );
});

test("no answer in time and no connection have their own texts", async () => {
  const timers = manualTimers();
  await withServer(
    () => timers.fireAll(), // the request arrived and is never answered: time runs out
    async (origin) => {
      assert.deepEqual(await probeHealth(origin, 8000, env(timers)), { ok: false, detail: "No response within 8s" });
      assert.equal(timers.pendingCount, 0);
    },
  );
  let port;
  await withServer(
    () => {},
    async (origin) => {
      port = new URL(origin).port;
    },
  );
  // The port is closed now.
  assert.deepEqual(await probeHealth(`http://127.0.0.1:${port}`, 8000, env()), {
    ok: false,
    detail: "Connection failed",
  });
});

// ---- the controller against a fake bridge ----

function fakeBridge({ saved, loadFails = false, getFails = false, saveFails = false, update = null, updateFails = false } = {}) {
  const calls = [];
  const store = new Map(saved === undefined ? [] : [["serverUrl", saved]]);
  const invoke = async (name, args) => {
    calls.push([name, args]);
    switch (name) {
      case "plugin:store|load":
        if (loadFails) throw new Error("Failed to load store");
        return 1;
      case "plugin:store|get":
        if (getFails) throw new Error("boom");
        return [store.get(args.key) ?? null, store.has(args.key)];
      case "plugin:store|set":
        store.set(args.key, args.value);
        return null;
      case "plugin:store|save":
        if (saveFails) throw "Failed to save store";
        return null;
      case "plugin:updater|check":
        if (updateFails) throw new Error("Update check failed");
        return update;
      case "plugin:updater|download_and_install":
        return null;
      case "plugin:process|restart":
        throw "Command plugin:process|restart not allowed by ACL";
      default:
        throw new Error(`unexpected ${name}`);
    }
  };
  return { calls, store, invoke };
}

function harness(bridge, fetchImpl) {
  const states = [];
  const navigations = [];
  const page = createStartPage({
    invoke: bridge.invoke,
    fetch: fetchImpl,
    ...manualTimers(),
    navigate: (origin) => navigations.push(origin),
    render: (s) => states.push(structuredClone(s)),
  });
  return { page, states, navigations };
}

const answering = (status) => async () => ({ status });
const refusing = async () => {
  throw new TypeError("Failed to fetch");
};

test("a first start with nothing saved checks the default workspace and opens it", async () => {
  for (const saved of [undefined, ""]) {
    const bridge = fakeBridge({ saved });
    const probed = [];
    const { page, states, navigations } = harness(bridge, async (url, init) => {
      probed.push([url, init.cache]);
      return { status: 200 };
    });
    await page.start();
    assert.deepEqual(states, [
      { name: "checking", url: "" },
      { name: "checking", url: DEFAULT_SERVER_URL },
      { name: "launching", url: DEFAULT_SERVER_URL },
    ]);
    assert.deepEqual(probed, [[DEFAULT_SERVER_URL + "/api/health", "no-store"]]);
    assert.deepEqual(navigations, [DEFAULT_SERVER_URL]);
    // The update step is asked first, the store right after.
    assert.equal(bridge.calls[0][0], "plugin:updater|check");
    assert.deepEqual(bridge.calls[1], ["plugin:store|load", { path: "shell-settings.json" }]);
  }
});

test("a store that cannot be read falls back to the default address", async () => {
  for (const fault of [{ loadFails: true }, { getFails: true }]) {
    const bridge = fakeBridge({ saved: "http://127.0.0.1:9", ...fault });
    const { page, states } = harness(bridge, refusing);
    await page.start();
    assert.deepEqual(states.at(-1), { name: "error", url: DEFAULT_SERVER_URL, detail: "Connection failed" });
  }
});

test("a failed probe shows the error screen; Retry and Change server work from it", async () => {
  const bridge = fakeBridge({ saved: "http://127.0.0.1:3002" });
  let status = 500;
  const { page, states, navigations } = harness(bridge, async () => ({ status }));
  await page.start();
  assert.deepEqual(states.at(-1), {
    name: "error",
    url: "http://127.0.0.1:3002",
    detail: "Server answered HTTP 500",
  });
  assert.deepEqual(navigations, []);

  page.changeServer();
  assert.deepEqual(states.at(-1), {
    name: "settings",
    url: "http://127.0.0.1:3002",
    draft: "http://127.0.0.1:3002",
    invalid: false,
    saveError: "",
  });

  await page.cancel(); // checks the saved address again, not the draft
  assert.deepEqual(states.at(-1).url, "http://127.0.0.1:3002");

  status = 200;
  await page.retry();
  assert.deepEqual(navigations, ["http://127.0.0.1:3002"]);
  assert.equal(bridge.calls.filter(([n]) => n === "plugin:store|load").length, 1, "one store load per page");
});

test("the form refuses bad addresses and saves good ones before probing them", async () => {
  const bridge = fakeBridge({});
  const { page, states, navigations } = harness(bridge, refusing);
  await page.start();
  page.changeServer();

  await page.submit("localhost:3002");
  assert.equal(states.at(-1).name, "settings");
  assert.equal(states.at(-1).invalid, true);
  assert.equal(bridge.store.size, 0, "nothing saved");

  await page.submit("HTTP://127.0.0.1:3002/app");
  const names = bridge.calls.map(([n]) => n);
  assert.deepEqual(names.slice(-2), ["plugin:store|set", "plugin:store|save"]);
  assert.equal(bridge.store.get("serverUrl"), "http://127.0.0.1:3002");
  // Saved even though its probe failed.
  assert.deepEqual(states.at(-1), { name: "error", url: "http://127.0.0.1:3002", detail: "Connection failed" });
  assert.deepEqual(navigations, []);
});

test("a failed save is shown and starts no probe", async () => {
  const bridge = fakeBridge({ saveFails: true });
  let probes = 0;
  const { page, states } = harness(bridge, async () => {
    probes++;
    return { status: 503 };
  });
  await page.start();
  page.changeServer();
  await page.submit("https://b.example");
  assert.equal(probes, 1, "only the first attempt probed");
  assert.equal(states.at(-1).name, "settings");
  assert.equal(states.at(-1).saveError, "Failed to save store");
  assert.equal(screenTexts(states.at(-1)).saveError, "Couldn't save the address: Failed to save store");
});

test("an offered update is installed and its failures are swallowed", async () => {
  const offered = fakeBridge({ saved: "http://127.0.0.1:3002", update: { rid: 7, version: "2.0.2" } });
  const run = harness(offered, answering(204));
  await run.page.start();
  const names = offered.calls.map(([n]) => n);
  assert.ok(names.includes("plugin:process|restart"));
  assert.deepEqual(
    offered.calls.find(([n]) => n === "plugin:updater|download_and_install")[1],
    { rid: 7 },
  );
  assert.deepEqual(run.navigations, ["http://127.0.0.1:3002"]);

  for (const bridge of [fakeBridge({ update: null }), fakeBridge({ updateFails: true })]) {
    const quiet = harness(bridge, answering(200));
    await quiet.page.start();
    const called = bridge.calls.map(([n]) => n);
    assert.ok(!called.includes("plugin:updater|download_and_install"));
    assert.equal(quiet.states.at(-1).name, "launching");
  }
});

test("a workspace that leads to another origin ends on the error screen", async () => {
  const bridge = fakeBridge({ saved: "http://127.0.0.1:3002" });
  const { page, states, navigations } = harness(bridge, answering(200));
  await page.start();
  assert.deepEqual(navigations, ["http://127.0.0.1:3002"]);
  page.navigationRefused("https://sso.example");
  assert.deepEqual(states.at(-1), {
    name: "error",
    url: "http://127.0.0.1:3002",
    detail: "Redirected to https://sso.example",
  });
  assert.deepEqual(screenTexts(states.at(-1)).buttons, ["Retry", "Change server"]);
  // Only a launch in progress is ended so.
  const count = states.length;
  page.navigationRefused("https://other.example");
  assert.equal(states.length, count);
});

// The start page: picks the workspace server, checks that it answers, then replaces
// itself with the server's web workspace. It also asks the updater once per load.
//
// Everything that touches the outside (the command bridge, fetch, timers, navigation)
// comes in through `env`, so the logic below runs unchanged in the web view and in tests.

// ---- the command bridge ----------------------------------------------------------
// The native side injects this object before the page's scripts run.
const BRIDGE_NAME = "__QUORVIK_BRIDGE__";

function bridgeInvoke(name, args) {
  const bridge = globalThis[BRIDGE_NAME];
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new Error("The command bridge is not available"));
  }
  return bridge.invoke(name, args);
}

// ---- constants -------------------------------------------------------------------
export const DEFAULT_SERVER_URL = "https://app.quorvik.com";
export const HEALTH_TIMEOUT_MS = 8000;
export const STORE_PATH = "shell-settings.json";
export const SERVER_URL_KEY = "serverUrl";

const ELLIPSIS = "\u2026";
export const FOOTER_TEXT =
  "Quorvik Desktop \u00b7 the workspace updates automatically with every web release";

// ---- pure helpers ----------------------------------------------------------------

// The origin of a typed server address, or null when it is refused.
export function normalizeServerUrl(input) {
  const text = String(input ?? "").trim();
  if (text === "") return null;
  // "localhost:3002" reads as scheme "localhost" and is refused here; "127.0.0.1:3002"
  // cannot be a scheme (it starts with a digit) and gets https:// below.
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text);
  if (scheme && !/^https?$/i.test(scheme[1])) return null;
  const withScheme = /^https?:\/\//i.test(text) ? text : "https://" + text;
  let url;
  try {
    url = new URL(withScheme);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (!/^[a-zA-Z0-9.-]+$/.test(url.hostname)) return null;
  return url.origin;
}

// What a screen says, for a state.
export function screenTexts(state) {
  switch (state.name) {
    case "checking":
      return {
        heading: "Quorvik",
        line: "Connecting to " + (state.url || "your workspace") + ELLIPSIS,
        buttons: [],
      };
    case "launching":
      return { heading: "Quorvik", line: "Opening your workspace" + ELLIPSIS, buttons: [] };
    case "error":
      return {
        heading: "Can't reach the server",
        line:
          state.url +
          " is not responding (" +
          state.detail +
          "). Check your internet connection, or point the app at a different server.",
        buttons: ["Retry", "Change server"],
      };
    case "settings":
      return {
        heading: "Server address",
        line:
          "Where this app should connect. Use your organisation's Quorvik URL, or the default cloud workspace.",
        hint: state.invalid ? "Enter a valid http(s) address, e.g. " + DEFAULT_SERVER_URL : "",
        saveError: state.saveError ? "Couldn't save the address: " + state.saveError : "",
        buttons: ["Save & connect", "Cancel"],
      };
    default:
      return { heading: "", line: "", buttons: [] };
  }
}

function errorText(e) {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

// GET origin + "/api/health"; any 2xx is a success, the body is never read.
export async function probeHealth(origin, timeoutMs, env) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = env.setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    const response = await env.fetch(origin + "/api/health", {
      cache: "no-store",
      signal: controller.signal,
    });
    if (response.status >= 200 && response.status <= 299) return { ok: true, detail: "" };
    return { ok: false, detail: "Server answered HTTP " + response.status };
  } catch {
    if (timedOut) return { ok: false, detail: "No response within " + Math.round(timeoutMs / 1000) + "s" };
    return { ok: false, detail: "Connection failed" };
  } finally {
    env.clearTimeout(timer);
  }
}

// ---- the page's controller -------------------------------------------------------

// env: { invoke(name, args) → Promise, fetch, setTimeout, clearTimeout,
//        navigate(origin), render(state) }
export function createStartPage(env) {
  let state = { name: "checking", url: "" };
  let storeHandle = null; // the promise of the store's handle, kept for the page's life

  const setState = (next) => {
    state = next;
    env.render(state);
  };

  function loadStore() {
    if (!storeHandle) {
      storeHandle = env.invoke("plugin:store|load", { path: STORE_PATH });
      // A store that failed to open is tried again at the next use.
      storeHandle.catch(() => {
        storeHandle = null;
      });
    }
    return storeHandle;
  }

  // The saved address when there is a non-empty one, else the default. A store that
  // cannot be opened or read counts as nothing saved, so the page never hangs on it.
  async function readServerUrl() {
    try {
      const rid = await loadStore();
      const answer = await env.invoke("plugin:store|get", { rid, key: SERVER_URL_KEY });
      const [value, exists] = Array.isArray(answer) ? answer : [undefined, false];
      if (exists && typeof value === "string" && value !== "") return value;
    } catch {
      // fall through to the default
    }
    return DEFAULT_SERVER_URL;
  }

  async function saveServerUrl(origin) {
    const rid = await loadStore();
    await env.invoke("plugin:store|set", { rid, key: SERVER_URL_KEY, value: origin });
    await env.invoke("plugin:store|save", { rid });
  }

  function openWorkspace(origin) {
    env.navigate(origin);
  }

  async function connect(origin) {
    const url = origin ?? (await readServerUrl());
    setState({ name: "checking", url });
    const result = await probeHealth(url, HEALTH_TIMEOUT_MS, env);
    if (result.ok) {
      setState({ name: "launching", url });
      openWorkspace(url);
    } else {
      setState({ name: "error", url, detail: result.detail });
    }
  }

  // Any failure ends the step quietly: the page goes on as if no update existed.
  async function updateStep() {
    try {
      const update = await env.invoke("plugin:updater|check", {});
      if (!update) return;
      await env.invoke("plugin:updater|download_and_install", { rid: update.rid });
      await env.invoke("plugin:process|restart", {});
    } catch {
      // nothing shown, nothing retried
    }
  }

  return {
    get state() {
      return state;
    },
    // Page load: the update step starts first, the first attempt right after it.
    start() {
      env.render(state);
      const update = updateStep();
      const attempt = connect();
      return Promise.all([update, attempt]);
    },
    retry() {
      return connect();
    },
    changeServer() {
      setState({ name: "settings", url: state.url, draft: state.url, invalid: false, saveError: "" });
    },
    async submit(value) {
      const origin = normalizeServerUrl(value ?? "");
      if (origin === null) {
        if (state.name === "settings") setState({ ...state, invalid: true, saveError: "" });
        return;
      }
      try {
        await saveServerUrl(origin);
      } catch (e) {
        // The attempt ends here, and the user is told why.
        if (state.name === "settings") setState({ ...state, invalid: false, saveError: errorText(e) });
        return;
      }
      await connect(origin);
    },
    cancel() {
      return connect();
    },
    // The window would not open the workspace here: it led to another origin, which
    // went to the browser instead. The error screen offers Retry and Change server.
    navigationRefused(target) {
      if (state.name === "launching") setState({ name: "error", url: state.url, detail: "Redirected to " + target });
    },
  };
}

// ---- rendering -------------------------------------------------------------------

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2).toLowerCase(), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function createRenderer(root, actions) {
  let shown = null; // the screen now in the DOM
  let field = null;
  let hint = null;
  let saveHint = null;

  function settingsExtras(texts) {
    hint.textContent = texts.hint;
    hint.hidden = texts.hint === "";
    saveHint.textContent = texts.saveError;
    saveHint.hidden = texts.saveError === "";
    field.classList.toggle("field-invalid", texts.hint !== "");
    field.setAttribute("aria-invalid", texts.hint !== "" ? "true" : "false");
  }

  return function render(state) {
    const texts = screenTexts(state);
    // Inside the form only the hint changes: the field keeps what the user typed.
    if (shown === "settings" && state.name === "settings") {
      settingsExtras(texts);
      return;
    }
    shown = state.name;
    const line = el("p", {
      className: state.name === "error" ? "line line-relaxed" : "line",
      text: texts.line,
    });
    const body = [el("div", { className: "badge", text: "Q" }), el("h1", { className: "heading", text: texts.heading }), line];

    if (state.name === "checking") {
      // The keyframes live beside the track, so they exist exactly while the bar does.
      body.push(
        el("style", { text: "@keyframes slide{0%{transform:translateX(-120%)}100%{transform:translateX(420%)}}" }),
        el("div", { className: "track", role: "progressbar", "aria-label": "Connecting" }, [
          el("div", { className: "bar" }),
        ]),
      );
    } else if (state.name === "error") {
      body.push(
        el("div", { className: "buttons buttons-error" }, [
          el("button", { type: "button", className: "primary", text: "Retry", onClick: () => actions.retry() }),
          el("button", {
            type: "button",
            className: "secondary",
            text: "Change server",
            onClick: () => actions.changeServer(),
          }),
        ]),
      );
    } else if (state.name === "settings") {
      field = el("input", {
        className: "field mono",
        type: "text",
        name: "server",
        placeholder: DEFAULT_SERVER_URL,
        spellcheck: "false",
        autocomplete: "off",
        autocapitalize: "off",
        "aria-label": "Server address",
      });
      field.value = state.draft ?? "";
      hint = el("p", { className: "hint", role: "alert" });
      saveHint = el("p", { className: "hint", role: "alert" });
      const form = el(
        "form",
        {
          className: "form",
          novalidate: "",
          onSubmit: (event) => {
            event.preventDefault();
            const value = new FormData(event.currentTarget).get("server");
            actions.submit(typeof value === "string" ? value : "");
          },
        },
        [
          field,
          hint,
          saveHint,
          el("div", { className: "buttons buttons-form" }, [
            el("button", { type: "submit", className: "primary", text: "Save & connect" }),
            el("button", { type: "button", className: "secondary", text: "Cancel", onClick: () => actions.cancel() }),
          ]),
        ],
      );
      body.push(form);
      settingsExtras(texts);
    }
    body.push(el("p", { className: "footer", text: FOOTER_TEXT }));

    root.replaceChildren(
      el("div", { className: "page", "data-screen": state.name }, [el("div", { className: "column" }, body)]),
    );
    if (state.name === "settings") field.focus();
  };
}

// ---- start -----------------------------------------------------------------------

function boot() {
  const root = document.getElementById("root");
  if (!root) throw new Error("Root element not found");
  let page = null;
  const actions = {
    retry: () => page.retry(),
    changeServer: () => page.changeServer(),
    submit: (value) => page.submit(value),
    cancel: () => page.cancel(),
  };
  const render = createRenderer(root, actions);
  page = createStartPage({
    invoke: bridgeInvoke,
    fetch: (url, init) => globalThis.fetch(url, init),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    // A replace: the start page leaves the history, so going back does not return to it.
    navigate: (origin) => window.location.replace(origin),
    render,
  });
  // Sent by the window when it refuses the workspace's navigation to another origin.
  window.addEventListener("quorvik-navigation-refused", (event) => page.navigationRefused(String(event.detail)));
  page.start();
}

if (typeof document !== "undefined") boot();

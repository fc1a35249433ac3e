// A start page for the window layer's own test: it asks the store for the workspace
// address as the real page does, tries what the start page must not do, reports the
// answers to the workspace server and then opens the workspace.
const bridge = globalThis.__QUORVIK_BRIDGE__;

async function attempt(name, args) {
  try {
    return { ok: true, value: await bridge.invoke(name, args) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

async function main() {
  const rid = await bridge.invoke("plugin:store|load", { path: "shell-settings.json" });
  const [url] = await bridge.invoke("plugin:store|get", { rid, key: "serverUrl" });
  const results = {
    origin: location.origin,
    program: await attempt("get_settings", {}),
    restart: await attempt("plugin:process|restart", {}),
    fs: await attempt("plugin:fs|read_text_file", { path: "/etc/hostname" }),
    event: await attempt("plugin:event|listen", { event: "x" }),
  };
  await fetch(url + "/report", { method: "POST", body: JSON.stringify({ kind: "start", data: results }) });
  location.replace(url + "/probe");
}

main();

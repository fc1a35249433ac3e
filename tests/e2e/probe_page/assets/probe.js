// A start page for the window layer's own test: it asks the store for the workspace
// address as the real page does, tries what the start page must not do, uses the
// file system, notifications and the secret vault, reports the answers to the workspace
// server and then opens the workspace.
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
  // A file that exists, with content the page must never see.
  const [secretFile] = await bridge.invoke("plugin:store|get", { rid, key: "probeFile" });
  const results = {
    origin: location.origin,
    program: await attempt("get_settings", {}),
    restart: await attempt("plugin:process|restart", {}),
    fs: await attempt("plugin:fs|read_text_file", { path: secretFile }),
    fsExists: await attempt("plugin:fs|exists", { path: secretFile }),
    event: await attempt("plugin:event|listen", { event: "x" }),
    granted: await attempt("plugin:notification|is_permission_granted", {}),
    notify: await attempt("plugin:notification|notify", { options: { title: "Probe title", body: "Probe body" } }),
  };
  const vault = await attempt("plugin:vault|initialize", { password: "probe password" });
  results.vault = vault;
  if (vault.ok) {
    results.vaultInsert = await attempt("plugin:vault|insert_record", { rid: vault.value, key: "probe", value: [7, 0, 255] });
    results.vaultSave = await attempt("plugin:vault|save", { rid: vault.value });
    const again = await attempt("plugin:vault|load", { password: "probe password" });
    results.vaultRead = again.ok ? await attempt("plugin:vault|get_store_record", { rid: again.value, key: "probe" }) : again;
    results.vaultWrong = await attempt("plugin:vault|load", { password: "not the password" });
  }
  await fetch(url + "/report", { method: "POST", body: JSON.stringify({ kind: "start", data: results }) });
  location.replace(url + "/probe");
}

main();

// The installer window's page: where the program goes, three options, the installation
// with its five-step progress view and the start of the installed copy. Page-global
// functions; the page's single thread. Without the bridge the page stays inert.
// Prefix: install, inst.
// Provides: INSTALLER_BRIDGE, markSteps, showInstallError, onInstallProgress, showInstallerInfo.

const INSTALLER_BRIDGE = window.__ORVEX__ || null;
const INSTALL_LAUNCH_DELAY_MS = 650;
// Each option switch and the option it sends.
const INSTALL_OPTION_SWITCHES = [
  ["opt-desktop", "desktop_shortcut"],
  ["opt-startmenu", "start_menu_shortcut"],
  ["opt-autostart", "auto_start"],
];

function instEl(id) {
  return document.getElementById(id);
}

function markSteps(active, allDone = false) {
  for (const item of instEl("step-list").querySelectorAll("[data-step]")) {
    const n = Number(item.dataset.step);
    item.classList.toggle("done", allDone || n < active);
    item.classList.toggle("active", !allDone && n === active);
  }
}

function showInstallError(text) {
  const box = instEl("inst-error");
  box.textContent = text;
  box.hidden = false;
}

function onInstallProgress(event) {
  const p = (event && event.payload) || {};
  instEl("prog-title").textContent = p.message ? String(p.message) : "Installing…";
  instEl("prog-detail").textContent = p.detail ? String(p.detail) : "";
  const pct = Math.min(100, Math.max(0, Number(p.percent) || 0));
  instEl("prog-bar-fill").style.width = pct + "%";
  instEl("prog-pct").textContent = pct + "%";
  markSteps(p.step || 1, p.done === true);
  if (p.done === true) instEl("prog-emblem-wrap").classList.add("done");
}

async function showInstallerInfo() {
  try {
    const info = (await INSTALLER_BRIDGE.invoke("get_installer_info", {})) || {};
    if (info.version) instEl("inst-ver-pill").textContent = "v" + info.version;
    if (info.install_dir) instEl("inst-dir-text").textContent = String(info.install_dir);
    if (info.already_installed === true) {
      instEl("inst-headline").textContent = "Update / Reinstall Orvex";
      instEl("btn-install-label").textContent = "Update Orvex";
    }
  } catch (e) {
    // the initial texts stay
  }
}

async function installNow() {
  if (!INSTALLER_BRIDGE) return;
  instEl("view-ready").hidden = true;
  instEl("view-progress").hidden = false;
  instEl("inst-error").hidden = true;
  markSteps(1);
  const options = {};
  for (const [id, key] of INSTALL_OPTION_SWITCHES) options[key] = instEl(id).checked === true;
  try {
    await INSTALLER_BRIDGE.invoke("run_orvex_installer", { options });
  } catch (e) {
    showInstallError(String(e));
    return;
  }
  setTimeout(() => {
    INSTALLER_BRIDGE.invoke("launch_installed_and_exit", {}).catch((e) => {
      showInstallError("Installed, but failed to launch: " + String(e));
    });
  }, INSTALL_LAUNCH_DELAY_MS);
}

instEl("btn-install-now").addEventListener("click", installNow);
instEl("inst-min").addEventListener("click", () => INSTALLER_BRIDGE && INSTALLER_BRIDGE.window.minimize().catch(() => {}));
instEl("inst-close").addEventListener("click", () => INSTALLER_BRIDGE && INSTALLER_BRIDGE.window.close().catch(() => {}));

document.addEventListener("DOMContentLoaded", async () => {
  instEl("inst-foot").textContent = "Automatic updates enabled via " + ORVEX_UPDATE_HOST_NAME;
  if (!INSTALLER_BRIDGE) return;
  // Listening first: progress sent while the facts are asked for is drawn too.
  await INSTALLER_BRIDGE.listen("installer://progress", onInstallProgress);
  await showInstallerInfo();
});

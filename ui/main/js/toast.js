// Transient messages, bottom right, newest last. Plain page-global functions; the
// page's single thread.

function showToast(msg, isErr = false) {
  const area = $("toast-area");
  if (!area) return;
  const toast = makeEl("div", isErr ? "toast err" : "toast", String(msg));
  area.appendChild(toast);
  setTimeout(() => {
    toast.style.opacity = "0";
    setTimeout(() => toast.remove(), 220);
  }, 2800);
}

// The text of a rejected command (the back end answers a plain error text).
function errorText(err) {
  return typeof err === "string" ? err : (err && err.message) || String(err);
}

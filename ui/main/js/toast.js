// Transient messages, bottom right, newest last. Plain page-global functions; the
// page's single thread.
// Prefix: toast.
// Provides: showToast.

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

// Awaits `send()` (a command or a push): `okText` as a toast when it works (none when
// empty), the error text when it fails. Answers whether it worked.
async function toastOutcome(send, okText) {
  try {
    await send();
    if (okText) showToast(okText);
    return true;
  } catch (err) {
    showToast(errorText(err), true);
    return false;
  }
}

// Runs `work` when the browser has nothing more urgent to do, at the latest after `within` ms.
// Safari has no idle callbacks; there a short delay lets the first frames go first.
export function whenIdle(work: () => void, within = 2000) {
  if ('requestIdleCallback' in window) window.requestIdleCallback(() => work(), { timeout: within })
  else setTimeout(work, 200)
}

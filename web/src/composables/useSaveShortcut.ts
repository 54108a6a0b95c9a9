import { useEventListener } from '@vueuse/core'

// Ctrl+S (⌘+S on a Mac) saves what the page edits instead of the browser saving the page.
export function useSaveShortcut(save: () => void) {
  useEventListener(window, 'keydown', (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
      e.preventDefault()
      save()
    }
  })
}

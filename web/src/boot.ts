import type { AppData } from '@/api'

declare global {
  interface Window {
    APP_DATA?: AppData
  }
}

// The boot data the server puts into the entry page; absent only under `vite` dev serving.
export const appData: AppData = window.APP_DATA ?? {
  templates: [],
  secretKeys: [],
  secretMetadata: {},
  secretGroups: [],
  builtinLocked: true,
  builtinKeys: [],
  installed: false,
}
